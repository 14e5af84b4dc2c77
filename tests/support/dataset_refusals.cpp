/*
 * Holds a table of ways in which a dataset folder or its output folder refuses access, and puts
 * one of them into effect. A case arranges real files, may answer access queries with an error,
 * and gives the sentence expected from them. The table is built before any dataset exists, so its
 * functions take the root and output paths when called. The scoped object installs a hook that
 * turns a case's answer into a thrown filesystem_error, then arranges the folder.
 */
#include "support/dataset_refusals.h"

#include "morvane_capture/support/paths.h"
#include "support/test_paths.h"

namespace morvane_capture::testing {

namespace {

using support::FsOp;

// Both sides go through resolve_path, so spellings that it resolves alike count as one folder.
bool same(const fs::path& a, const fs::path& b) { return support::resolve_path(a) == support::resolve_path(b); }

bool inside(const fs::path& path, const fs::path& root) {
    // Works on path components, not on text: /data2 seen from /data is "../data2" and so outside,
    // though the strings share a prefix. The root itself gives "." and counts as inside. An empty
    // result means no relative path exists, and has to be ruled out before its first component is
    // read.
    const fs::path relative = support::resolve_path(path).lexically_relative(support::resolve_path(root));
    return !relative.empty() && *relative.begin() != "..";
}

// The system's answer when `op` asks about `target`.
auto refusing(FsOp op, std::function<fs::path(const fs::path& root, const fs::path& output)> target, std::errc error) {
    // The captures are copies because the returned function lives on in the table after this call.
    // Only the one operation on exactly the target is refused; another operation, or a folder
    // below the target, gets nullopt and so no injected error.
    return [op, target, error](FsOp asked, const fs::path& path, const fs::path& root,
                               const fs::path& output) -> std::optional<std::errc> {
        if (asked == op && same(path, target(root, output))) return error;
        return std::nullopt;
    };
}

fs::path the_root(const fs::path& root, const fs::path&) { return root; }
fs::path the_output(const fs::path&, const fs::path& output) { return output; }

void make_cache(const fs::path& root) { fs::create_directories(root / ".morvane-cache" / "processed-v2"); }

// Begins with a space because it follows the folder's path. The table's functions read it when a
// sentence is asked for, not while the table is being built.
const std::string READ_ONLY =
    " is read-only, and the cache and results are written inside the dataset folder, so copy the dataset to a folder "
    "you can write";

}  // namespace

const std::vector<DatasetRefusal>& dataset_refusals() {
    // Built at the first call and never changed, so references to its elements hold until the
    // program ends. ScopedDatasetRefusal keeps such a reference.
    static const std::vector<DatasetRefusal> cases = {
        {"dataset folder that may not be read", [](const fs::path&, const fs::path&) {},
         refusing(FsOp::read_access, the_root, std::errc::permission_denied),
         [](const fs::path& root, const fs::path&) {
             // native() gives the path's characters as they are; writing the path to a stream
             // would add quotes.
             return "Dataset folder " + root.native() + " cannot be read: permission denied";
         }},
        {"flat_calibration that may not be read",
         [](const fs::path& root, const fs::path&) { fs::create_directory(root / "flat_calibration"); },
         refusing(FsOp::read_access, [](const fs::path& root, const fs::path&) { return root / "flat_calibration"; },
                  std::errc::permission_denied),
         [](const fs::path& root, const fs::path&) {
             return "Folder " + (root / "flat_calibration").native() + " cannot be read: permission denied";
         }},
        {"lights that is a file",
         [](const fs::path& root, const fs::path&) {
             // The accepted dataset's folder has to go first, since a file cannot take the name of
             // an existing folder. This case needs no injected refusal: the layout alone is wrong.
             fs::remove_all(root / "lights");
             write_file(root / "lights", "0 0 1\n");
         },
         {},
         [](const fs::path& root, const fs::path&) {
             return (root / "lights").native() + " is a file where a folder belongs";
         },
         std::errc::not_a_directory},
        {"lights that is a broken link",
         [](const fs::path& root, const fs::path&) {
             fs::remove_all(root / "lights");
             // Nothing is created at the target; making a symbolic link does not check that its
             // target exists.
             fs::create_symlink(root / "nowhere", root / "lights");
         },
         {},
         [](const fs::path& root, const fs::path&) {
             return (root / "lights").native() + " is a broken link where a folder belongs";
         },
         std::errc::not_a_directory},
        {"lights that may not be read", [](const fs::path&, const fs::path&) {},
         refusing(FsOp::read_access, [](const fs::path& root, const fs::path&) { return root / "lights"; },
                  std::errc::permission_denied),
         [](const fs::path& root, const fs::path&) {
             return "Folder " + (root / "lights").native() + " cannot be read: permission denied";
         }},
        {"cache that may not be read", [](const fs::path& root, const fs::path&) { make_cache(root); },
         refusing(FsOp::read_access, [](const fs::path& root, const fs::path&) { return root / ".morvane-cache"; },
                  std::errc::permission_denied),
         [](const fs::path& root, const fs::path&) {
             return "Folder " + (root / ".morvane-cache").native() + " cannot be read: permission denied";
         }},
        {"read-only dataset folder without a cache", [](const fs::path&, const fs::path&) {},
         refusing(FsOp::write_access, the_root, std::errc::permission_denied),
         [](const fs::path& root, const fs::path&) { return "Dataset folder " + root.native() + READ_ONLY; }},
        {"read-only dataset folder with a cache and no output folder",
         [](const fs::path& root, const fs::path&) { make_cache(root); },
         refusing(FsOp::write_access, the_root, std::errc::permission_denied),
         [](const fs::path& root, const fs::path&) { return "Dataset folder " + root.native() + READ_ONLY; }},
        {"read-only dataset folder that holds every folder a run writes into",
         [](const fs::path& root, const fs::path& output) {
             // With the cache and output folders already there, a root that refuses writing does
             // not stop the run, which the empty sentence below states. The refusal covers the
             // root alone and not the folders under it.
             make_cache(root);
             fs::create_directories(output);
         },
         refusing(FsOp::write_access, the_root, std::errc::permission_denied),
         [](const fs::path&, const fs::path&) { return std::string(); }},
        {"dataset on a read-only disk",
         [](const fs::path& root, const fs::path& output) {
             make_cache(root);
             fs::create_directories(output);
         },
         [](FsOp op, const fs::path& path, const fs::path& root, const fs::path&) -> std::optional<std::errc> {
             // Unlike the cases that refuse one folder, this one refuses writing for the root and
             // all paths below it, so folders that exist already are of no help. The sentence is
             // the same as for a read-only root, but the cause differs.
             if (op == FsOp::write_access && (same(path, root) || inside(path, root)))
                 return std::errc::read_only_file_system;
             return std::nullopt;
         },
         [](const fs::path& root, const fs::path&) { return "Dataset folder " + root.native() + READ_ONLY; },
         std::errc::read_only_file_system},
        {"output folder that may not be written",
         [](const fs::path&, const fs::path& output) { fs::create_directories(output); },
         refusing(FsOp::write_access, the_output, std::errc::permission_denied),
         [](const fs::path&, const fs::path& output) {
             return "Output folder " + output.native() + " cannot be written: permission denied";
         }},
    };
    return cases;
}

// The hook holds the case by reference, so the case must outlive this object, as the table's
// elements do. The two paths are copied and may be temporaries.
ScopedDatasetRefusal::ScopedDatasetRefusal(const DatasetRefusal& refusal, const fs::path& root, const fs::path& output)
    : hook_([&refusal, root, output](FsOp op, const fs::path& path) {
          // Cases that are wrong by layout alone have no refuse function, and calling an empty
          // std::function would throw bad_function_call.
          if (!refusal.refuse) return;
          if (const std::optional<std::errc> error = refusal.refuse(op, path, root, output))
              throw fs::filesystem_error("injected", path, std::make_error_code(*error));
      }) {
    // Members are initialised before the body, so the hook is already in place here. If arranging
    // throws, hook_ is destroyed again.
    refusal.arrange(root, output);
}

}  // namespace morvane_capture::testing
