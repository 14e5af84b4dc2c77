/*
 * Judges whether a dataset folder can be processed and keeps that verdict as a JSON document
 * inside the folder. An inspection first checks folder access, which fails by throwing, and then
 * gathers image, mask and output-folder problems as issue texts, while the light calibration gets
 * a verdict of its own. The writer turns a verdict, given or freshly computed, into the document;
 * the reader hands it back only when format and version match. No mutable state is shared: the
 * manifest is passed in as const and results travel by value.
 */
#include "morvane_capture/dataset_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <system_error>

#include <opencv2/core.hpp>

#include "morvane_capture/calibration.h"
#include "morvane_capture/calibration_detail.h"
#include "morvane_capture/dataset_state_detail.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/image_io_detail.h"
#include "morvane_capture/preprocessing.h"
#include "morvane_capture/support/atomic_file.h"
#include "morvane_capture/support/file_read.h"
#include "morvane_capture/support/file_refusal.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/ids.h"
#include "morvane_capture/support/json_writer.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/unicode.h"

namespace morvane_capture {

using nlohmann::ordered_json;
using support::JsonValue;

namespace {

using Size = std::pair<int64_t, int64_t>;

std::string display_name(const fs::path& p) { return support::name_text(support::path_name(p)); }

// Width comes first: {640, 480} reads "640x480".
std::string size_text(const Size& s) { return std::to_string(s.first) + "x" + std::to_string(s.second); }

// How issues name the place a file takes in the dataset; the masks as the mask table does.
const char* role_label(DatasetRole role) {
    switch (role) {
        case DatasetRole::CAPTURE: return "capture";
        case DatasetRole::CAPTURE_MASK: return "Capture Mask";
        case DatasetRole::PROBE_MASK: return "probe mask";
        case DatasetRole::FLAT_REFERENCE: return "flat reference";
        case DatasetRole::FLAT_PHOTO: return "correction";
    }
    // Reached by a role without a case above, so a message still gets a readable noun.
    return "image";
}

// `other` takes in all that is neither absent nor a folder: files, dangling links, and entries
// that cannot be examined, for instance behind a parent that denies searching.
enum class Entry { missing, folder, other };

// What stands at `path`. Following links, one that leads nowhere is "other", not "missing".
Entry entry_at(const fs::path& path, bool follow_links = true) {
    struct ::stat st {};
    // lstat looks at the entry itself, so a dangling link gets past this line and is not mistaken
    // for an absent entry. Errors besides ENOENT do not prove absence and count as "other".
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? Entry::missing : Entry::other;
    // For a link, stat overwrites `st` with the target's mode, and the last line then judges the
    // target. Without following, a link to a folder keeps its own mode and comes out as "other".
    if (follow_links && S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return Entry::other;
    return S_ISDIR(st.st_mode) ? Entry::folder : Entry::other;
}

// Compares the paths as written, without resolving them, so a mask is recognised only under the
// spelling discovery recorded.
bool is_unreadable(const DatasetManifest& manifest, const fs::path& path) {
    return std::any_of(manifest.unreadable_images.begin(), manifest.unreadable_images.end(),
                       [&](const UnreadableImage& file) { return file.path == path; });
}

// The files discovery found unreadable, each an issue of its own.
void report_unreadable_images(const DatasetManifest& manifest, std::vector<std::string>& issues) {
    for (const UnreadableImage& file : manifest.unreadable_images)
        issues.push_back(std::string("Could not read ") + role_label(file.role) + " " + display_name(file.path) + ": " +
                         file.reason);
}

// How one optional mask is checked and named. `label` is worded for the middle of a sentence,
// `title` for its start.
struct MaskRule {
    const char* label;
    const char* title;
    // A pointer to member, so that one loop can pick each mask's optional path out of the
    // manifest.
    std::optional<fs::path> MaskPaths::*field;
    // True demands the captures' exact pixel size; false accepts another size with a matching
    // aspect ratio.
    bool require_exact_size;
    // Whether the pixels are decoded too, to refuse a mask that selects nothing.
    bool check_content;
};

// The row order matters: inspect_dataset_dimensions stores its results by row and reads 0, 1 and 2
// back as material mask, probe mask and flat reference.
const MaskRule MASK_RULES[] = {
    {"Capture Mask", "Capture Mask", &MaskPaths::object_mask, true, true},
    {"probe mask", "Probe Mask", &MaskPaths::probe_mask, true, true},
    {"flat reference", "Flat Reference", &MaskPaths::flat_reference, false, false},
};

// image_dimensions with the failures an inspection reports instead of raising.
std::optional<Size> measure(const fs::path& path, std::string& message) {
    try {
        return image_dimensions(path);
    } catch (const CaptureError& e) {
        // Only CaptureError and std::system_error become a message; an exception of another type
        // leaves the function. On success `message` stays as the caller passed it.
        message = detail::image_failure_text(e);
    } catch (const std::system_error& e) {
        message = detail::image_failure_text(e);
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

bool aspect_ratios_match(Size dimensions, Size expected) {
    const auto [width, height] = dimensions;
    const auto [expected_width, expected_height] = expected;
    // Keeps zero heights out of the divisions below, and a zero expected width out of the final
    // one.
    if (std::min({width, height, expected_width, expected_height}) < 1) return false;
    const double ratio = static_cast<double>(width) / static_cast<double>(height);
    const double expected_ratio = static_cast<double>(expected_width) / static_cast<double>(expected_height);
    // The deviation is relative to the expected ratio. Against 4000x3000 (1.3333), 1000x753 gives
    // 1.3280, off by 0.0040, and passes; 1000x754 gives 1.3263, off by 0.0053, and fails.
    return std::abs(ratio - expected_ratio) / expected_ratio <= 0.005;
}

bool mask_has_selected_pixels(const fs::path& path) {
    const cv::Mat samples = read_stored_grey_samples(path);
    if (samples.empty()) return false;
    double minimum = 0.0, maximum = 0.0;
    // minMaxLoc with no position outputs still wants one channel here, so the channels are laid
    // out as plain samples; a value above 0 in any of them counts as selected.
    cv::minMaxLoc(samples.reshape(1), &minimum, &maximum);
    return maximum > 0.0;
}

// Collects every problem it meets instead of stopping at the first. An optional input that is
// absent counts as valid, so a true flag does not mean that the file exists.
DimensionsVerdict inspect_dataset_dimensions(const DatasetManifest& manifest) {
    DimensionsVerdict verdict;
    const size_t n = manifest.images.size();
    // Without captures there is no size to compare with, so nothing is measured: each optional
    // input is valid only if it is absent.
    if (n == 0) {
        verdict.issues.push_back("At least three capture images are required; found 0.");
        report_unreadable_images(manifest, verdict.issues);
        verdict.material_mask_valid = !manifest.masks.object_mask.has_value();
        verdict.flat_calibration_valid = manifest.correction_images.empty();
        verdict.probe_mask_valid = !manifest.masks.probe_mask.has_value();
        verdict.flat_reference_valid = !manifest.masks.flat_reference.has_value();
        return verdict;
    }
    auto& issues = verdict.issues;
    // One or two captures are too few, yet the checks go on, so that the user sees the other
    // problems in the same pass.
    if (n < 3) issues.push_back("At least three capture images are required; found " + std::to_string(n) + ".");
    report_unreadable_images(manifest, issues);

    std::vector<std::optional<Size>> capture_dimensions;
    for (const fs::path& capture : manifest.images) {
        std::string message;
        // A failed measurement is stored as an empty entry, not skipped: index i must keep
        // pointing at the same capture in manifest.images and at its partner in correction_images.
        capture_dimensions.push_back(measure(capture, message));
        if (!capture_dimensions.back())
            issues.push_back("Could not read dimensions for capture " + display_name(capture) + ": " + message);
    }
    // The first capture sets the reference size. If it could not be measured, captures are not
    // compared with each other, and a mask that is present ends up invalid without a size issue,
    // since the capture's own failure is already listed.
    const std::optional<Size> expected = capture_dimensions.front();
    if (expected) {
        for (size_t i = 1; i < n; ++i) {
            if (capture_dimensions[i] && *capture_dimensions[i] != *expected)
                issues.push_back("Capture " + display_name(manifest.images[i]) + " is " + size_text(*capture_dimensions[i]) +
                                 ", but " + display_name(manifest.images[0]) + " is " + size_text(*expected));
        }
    }

    bool mask_validity[3];
    for (size_t m = 0; m < 3; ++m) {
        const MaskRule& rule = MASK_RULES[m];
        const std::optional<fs::path>& mask = manifest.masks.*rule.field;
        // True for an absent mask, false for one that is present, so both `continue` paths below
        // leave a present mask invalid.
        mask_validity[m] = !mask.has_value();
        if (!mask || is_unreadable(manifest, *mask)) continue;  // an unreadable one is named above
        const std::string name = display_name(*mask);
        std::string message;
        const std::optional<Size> size = measure(*mask, message);
        if (!size) {
            issues.push_back(std::string("Could not read dimensions for ") + rule.label + " " + name + ": " + message);
            continue;
        }
        // With 4000x3000 captures, a 1000x750 flat reference passes here, while a capture mask or
        // probe mask of that size does not.
        const bool dimensions_match =
            expected && (rule.require_exact_size ? *size == *expected : aspect_ratios_match(*size, *expected));
        // Kept apart from `dimensions_match`: a content failure clears only `matches`, so the size
        // message further down is not added for a mask whose size is right.
        bool matches = dimensions_match;
        // The pixels are decoded only once the size fits, which spares the work for a mask that is
        // refused anyway and leaves it with a single issue.
        if (dimensions_match && rule.check_content) {
            try {
                if (!mask_has_selected_pixels(*mask)) {
                    matches = false;
                    issues.push_back(std::string(rule.title) + " " + name + " contains no selected pixels");
                }
            } catch (const std::system_error& e) {
                matches = false;
                issues.push_back(std::string("Could not read ") + rule.label + " contents from " + name + ": " +
                                 detail::image_failure_text(e));
            } catch (const std::invalid_argument& e) {
                matches = false;
                issues.push_back(std::string("Could not read ") + rule.label + " contents from " + name + ": " + e.what());
            }
        }
        mask_validity[m] = matches;
        if (!dimensions_match && expected) {
            if (rule.require_exact_size)
                issues.push_back(std::string(rule.title) + " " + name + " is " + size_text(*size) + "; capture images are " +
                                 size_text(*expected));
            else
                issues.push_back(std::string(rule.title) + " " + name + " aspect ratio does not match capture images (" +
                                 size_text(*size) + " vs " + size_text(*expected) + ")");
        }
    }

    verdict.flat_calibration_valid = manifest.correction_images.empty();
    if (!manifest.correction_images.empty()) {
        const size_t count = manifest.correction_images.size();
        // A wrong count makes the set invalid but does not end the check: with 5 photos for 6
        // captures, the five pairs that exist are still measured below.
        verdict.flat_calibration_valid = count == n;
        if (count != n)
            issues.push_back("flat_calibration contains " + std::to_string(count) + " images for " + std::to_string(n) +
                             " captures");
        // Bounded by both counts, because surplus photos have no capture to be compared with.
        for (size_t i = 0; i < count && i < n; ++i) {
            const fs::path& photo = manifest.correction_images[i];
            std::string message;
            const std::optional<Size> size = measure(photo, message);
            if (!size) {
                issues.push_back("Could not read dimensions for correction " + display_name(photo) + ": " + message);
                verdict.flat_calibration_valid = false;
                continue;
            }
            // Each photo is held against its own capture by position, not against the first one. A
            // capture that could not be measured raises no objection here; its failure is already
            // an issue.
            const std::optional<Size>& paired = capture_dimensions[i];
            if (paired && *size != *paired) {
                issues.push_back("Correction " + display_name(photo) + " is " + size_text(*size) + ", but paired capture " +
                                 display_name(manifest.images[i]) + " is " + size_text(*paired));
                verdict.flat_calibration_valid = false;
            }
        }
    }
    verdict.material_mask_valid = mask_validity[0];
    verdict.probe_mask_valid = mask_validity[1];
    verdict.flat_reference_valid = mask_validity[2];
    return verdict;
}

std::optional<std::string> output_directory_issue(const fs::path& directory) {
    // Absent, a folder or a link to one kept elsewhere (where the outputs have always gone), or
    // not to be examined: the run creates the folder, or reports why it cannot.
    const std::optional<std::string> taken_by = support::what_stands_for_a_folder(directory);
    if (!taken_by) return std::nullopt;
    return "Output folder " + support::shown_path(directory) + " is taken by " + *taken_by;
}

void check_dataset_access(const fs::path& dataset_root, const std::optional<fs::path>& output_directory) {
    const fs::path root = support::resolve_path(dataset_root);
    // Joins the readable sentence of a DatasetError with a filesystem_error that carries the same
    // path and code as its cause.
    const auto refused = [&root](std::string_view what, const fs::path& path, support::FileUse use,
                                 std::error_code code) {
        raise_with_cause(DatasetError(support::refusal_sentence(what, path, use, code, root)),
                         std::make_exception_ptr(fs::filesystem_error(
                             use == support::FileUse::read ? "cannot read" : "cannot write", path, code)));
    };
    // Turns a failed access check into the refusal above, keeping the system's error code.
    const auto require = [&](std::string_view what, const fs::path& path, support::FileUse use) {
        try {
            support::check_access(path, use);
        } catch (const std::system_error& e) {
            refused(what, path, use, e.code());
        }
    };
    // A disk that cannot be written at all fails every run, whatever the dataset already holds.
    std::optional<std::error_code> root_refusal;
    try {
        support::check_access(root, support::FileUse::write);
    } catch (const std::system_error& e) {
        // A read-only file system is refused at once. A plain permission refusal is only
        // remembered, because a run may still manage with folders that already exist.
        if (e.code() == std::errc::read_only_file_system)
            refused("Dataset folder", root, support::FileUse::write, e.code());
        // A folder that is not there refuses nothing here: discovery and the run name it.
        if (e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted)
            root_refusal = e.code();
    }
    // Becomes true when "lights", the cache's top folder or the output folder still has to be
    // made. Only then does a remembered `root_refusal` count: a dataset folder that denies writing
    // passes if all of them exist and allow what is asked of them.
    bool made_in_root = false;

    // "lights" is made by every run, and read for its calibration.
    const fs::path lights = root / "lights";
    switch (entry_at(lights)) {
        case Entry::missing: made_in_root = true; break;
        // Only read access is asked of an existing "lights"; a link to a folder is accepted as
        // one.
        case Entry::folder: require("Folder", lights, support::FileUse::read); break;
        case Entry::other:  // a file, or a link that leads nowhere or to no folder
            refused("Folder", lights, support::FileUse::write, std::make_error_code(std::errc::not_a_directory));
    }

    // The strip cache is read and written by every run; whatever else stands in its place the
    // run clears away, in the dataset folder.
    const fs::path cache = root / STRIP_CACHE_DIRECTORY.parent_path();
    // Links are not followed here: even a link to a folder counts as something to be cleared, and
    // replacing it means writing in the dataset folder.
    if (entry_at(cache, /*follow_links=*/false) != Entry::folder) {
        made_in_root = true;
    } else {
        // The outer folder comes first, so its write access is settled before the inner one is
        // found absent and skipped.
        for (const fs::path& folder : {cache, root / STRIP_CACHE_DIRECTORY}) {
            if (entry_at(folder, /*follow_links=*/false) != Entry::folder) continue;  // made, or cleared, in the cache
            require("Folder", folder, support::FileUse::read);
            require("Folder", folder, support::FileUse::write);
        }
    }

    // The output set is staged inside the output folder; one taken by a file is an issue of its
    // own (output_directory_issue).
    if (output_directory) {
        switch (entry_at(*output_directory)) {
            case Entry::missing: made_in_root = true; break;
            case Entry::folder:
                require("Output folder", *output_directory, support::FileUse::read);
                require("Output folder", *output_directory, support::FileUse::write);
                break;
            case Entry::other: break;
        }
    }

    // Has to come last, since each of the three checks above can set `made_in_root`.
    if (made_in_root && root_refusal) refused("Dataset folder", root, support::FileUse::write, *root_refusal);
}

// The first candidate that can be parsed decides the verdict, even if it then proves unusable; a
// later one is tried only when an earlier one is absent or fails to parse.
LightReadiness inspect_local_lights(const DatasetManifest& manifest) {
    // Why a candidate could not be parsed, kept so that a later verdict can still mention it.
    struct ReadError {
        fs::path path;
        std::string kind;
        std::string message;
    };
    std::vector<ReadError> read_errors;
    // Listed in order of preference: the JSON file is tried before "lights.txt".
    const std::pair<fs::path, std::string> candidates[] = {
        {manifest.root / "lights" / LIGHT_CALIBRATION_FILENAME, "JSON calibration"},
        {manifest.root / "lights" / "lights.txt", "legacy calibration"},
    };
    for (const auto& [path, kind] : candidates) {
        if (!support::is_regular_file(path)) continue;
        std::vector<LightVector> lights;
        try {
            lights = read_light_calibration(path);
        } catch (const CalibrationError& e) {
            // A calibration that cannot be parsed does not end the search, but its message is
            // kept.
            read_errors.push_back({path, kind, e.what()});
            continue;
        }
        const int64_t count = static_cast<int64_t>(lights.size());
        bool bound = false;
        try {
            bound = validate_calibration_capture_binding(path, manifest.images);
        } catch (const CalibrationError& e) {
            // A file that parses but fails the capture binding is final: the next candidate is not
            // tried, and the number of directions found is still reported.
            return LightReadiness{path, count, false, "Invalid " + kind, false, std::string(e.what())};
        }
        const int64_t captures = static_cast<int64_t>(manifest.images.size());
        // The counts must be equal, not merely sufficient: 9 directions for 8 captures are as
        // invalid as 7.
        const bool valid = count == captures;
        std::optional<std::string> error;
        if (!valid) {
            error = display_name(path) + " has " + std::to_string(count) + " light directions for " + std::to_string(captures) +
                    " capture images";
            // Named, so that a stray copy among them can be seen.
            if (captures > 0) *error += ": " + capture_names_text(manifest.images);
        }
        std::string verdict_kind = kind;
        // With a broken JSON file and a good "lights.txt", the kind reads "legacy calibration
        // fallback" and `error` carries the JSON failure although `valid` is true. A count
        // mismatch takes precedence over that older message.
        if (!read_errors.empty()) {
            verdict_kind += " fallback";
            if (!error) error = read_errors.front().message;
        }
        return LightReadiness{path, count, valid, verdict_kind, bound, error};
    }
    // Nothing could be parsed. If both files failed, the JSON one is named, as the preferred
    // candidate.
    if (!read_errors.empty()) {
        const ReadError& first = read_errors.front();
        return LightReadiness{first.path, 0, false, "Invalid " + first.kind, false, first.message};
    }
    // Neither file exists, which leaves `error` empty and sets this apart from a calibration that
    // is present but broken.
    return LightReadiness{std::nullopt, 0, false, "Not found", false, std::nullopt};
}

std::optional<std::string> relative_path(const fs::path& root, const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    // Both sides are resolved before they are compared, so that two spellings of one folder do not
    // look like different places.
    const fs::path resolved = support::resolve_path(*path);
    const fs::path resolved_root = support::resolve_path(root);
    // Whole components, never text prefixes: "data2" is not inside "data".
    const auto components = [](const fs::path& p) {
        std::vector<fs::path> parts;
        // A trailing slash yields an empty last component; dropping it lets "/data/set/" equal
        // "/data/set".
        for (const auto& part : p)
            if (!part.empty()) parts.push_back(part);
        return parts;
    };
    const auto inner = components(resolved);
    const auto outer = components(resolved_root);
    // The length test must come first, because std::equal reads as many components from `inner` as
    // `outer` has.
    if (inner.size() < outer.size() || !std::equal(outer.begin(), outer.end(), inner.begin()))
        return resolved.string();
    if (inner.size() == outer.size()) return std::string(".");
    std::string text;
    // For root "/data/set" and path "/data/set/masks/a.png", `outer` has 3 parts, counting the
    // leading "/", and `inner` has 5, so parts 3 and 4 are joined to "masks/a.png".
    for (size_t i = outer.size(); i < inner.size(); ++i) {
        if (!text.empty()) text += '/';
        text += inner[i].string();
    }
    return text;
}

}  // namespace detail

DatasetReadiness inspect_dataset_readiness(const DatasetManifest& manifest,
                                           const std::optional<fs::path>& output_directory) {
    // Before any image is opened: a dataset the user may not read or write is refused as a whole.
    detail::check_dataset_access(manifest.root, output_directory);
    detail::DimensionsVerdict dimensions = detail::inspect_dataset_dimensions(manifest);
    if (output_directory) {
        if (std::optional<std::string> issue = detail::output_directory_issue(*output_directory))
            dimensions.issues.push_back(std::move(*issue));
    }
    // Calibration problems stay in this verdict and are not copied into the issues; ready() looks
    // at `lights.valid` separately.
    LightReadiness lights = detail::inspect_local_lights(manifest);
    // The values are matched to the fields by position, and the four flags in a row are all bool,
    // so a swapped pair would still compile. The order must follow the struct.
    return DatasetReadiness{manifest.root,
                            static_cast<int64_t>(manifest.images.size()),
                            std::move(lights),
                            manifest.masks.object_mask,
                            static_cast<int64_t>(manifest.correction_images.size()),
                            dimensions.material_mask_valid,
                            dimensions.flat_calibration_valid,
                            dimensions.probe_mask_valid,
                            dimensions.flat_reference_valid,
                            std::move(dimensions.issues)};
}

namespace {

// An absent text is written as null, which keeps the key in the document.
JsonValue optional_text(const std::optional<std::string>& text) { return text ? JsonValue(*text) : JsonValue(nullptr); }

// The path is written even when `ready` is false, so a reader can see which file was refused.
JsonValue mask_object(bool ready, const fs::path& root, const std::optional<fs::path>& path) {
    return JsonValue::object({{"ready", ready}, {"path", optional_text(detail::relative_path(root, path))}});
}

}  // namespace

fs::path write_dataset_metadata(const DatasetManifest& manifest, const std::optional<DatasetReadiness>& given) {
    // A given verdict should stem from the same manifest: counts and flags are taken from it, but
    // the capture list and two of the mask paths from the manifest. The inspection made here knows
    // of no output folder, so it cannot report one as taken.
    const DatasetReadiness readiness = given ? *given : inspect_dataset_readiness(manifest);

    JsonValue::Array files;
    // Every capture is queried before anything is written, so a failure here leaves an existing
    // document as it was.
    for (const fs::path& capture : manifest.images) {
        support::FileStat st;
        try {
            st = support::file_stat(capture);
        } catch (const std::system_error&) {
            raise_from_current(DatasetError("Could not inspect capture image: " + support::shown_path(capture)));
        }
        files.push_back(JsonValue::object({{"name", display_name(capture)}, {"size", st.size}, {"modified_ns", st.modified_ns}}));
    }

    const fs::path& root = manifest.root;
    const LightReadiness& lights = readiness.lights;
    JsonValue::Array issues;
    for (const std::string& issue : readiness.issues) issues.emplace_back(issue);
    // The flag alone would not do, since it is also true when there are no correction photos: 0
    // photos for 6 captures is valid but not ready. The test above 0 rules out an empty dataset,
    // where both counts agree.
    const bool flat_ready = readiness.flat_calibration_count == readiness.capture_count && readiness.capture_count > 0 &&
                            readiness.flat_calibration_valid;
    const JsonValue document = JsonValue::object({
        {"format", DATASET_STATE_FORMAT},
        {"version", DATASET_STATE_VERSION},
        {"updated_utc", support::utc_iso8601(support::utc_now())},
        {"dataset_name", support::name_text(support::path_name(support::resolve_path(root)))},
        {"ready", readiness.ready()},
        {"captures", JsonValue::object({{"count", readiness.capture_count},
                                        {"ordering", "sorted filename"},
                                        {"files", JsonValue::array(std::move(files))}})},
        {"lights", JsonValue::object({{"ready", lights.valid},
                                      {"path", optional_text(detail::relative_path(root, lights.path))},
                                      {"count", lights.count},
                                      {"kind", lights.kind},
                                      {"bound_to_captures", lights.bound_to_captures},
                                      {"error", optional_text(lights.error)}})},
        {"probe_mask", mask_object(manifest.masks.probe_mask && readiness.probe_mask_valid, root, manifest.masks.probe_mask)},
        {"material_mask", mask_object(readiness.material_mask && readiness.material_mask_valid, root, readiness.material_mask)},
        {"flat_calibration", JsonValue::object({{"ready", flat_ready},
                                                {"count", readiness.flat_calibration_count},
                                                {"expected_count", readiness.capture_count},
                                                {"directory", "flat_calibration"}})},
        {"flat_reference",
         mask_object(manifest.masks.flat_reference && readiness.flat_reference_valid, root, manifest.masks.flat_reference)},
        {"issues", JsonValue::array(std::move(issues))},
    });
    const std::string text = support::to_json_text(document) + "\n";

    const fs::path destination = root / DATASET_STATE_PATH;
    // Outside the guarded write: a folder that cannot be made is the caller's OS error.
    support::create_directories(destination.parent_path());
    // Placed beside the destination, whose folder must therefore exist by now; an atomic rename
    // also needs both names on one file system.
    const fs::path temporary = support::temporary_beside(destination, "dataset.json.", ".tmp");
    try {
        support::atomic_write_bytes(destination, temporary, text, /*sync=*/false);
    } catch (const std::system_error&) {
        raise_from_current(
            DatasetError("Could not save dataset readiness metadata: " + support::shown_path(destination)));
    }
    return destination;
}

std::optional<ordered_json> read_dataset_metadata(const fs::path& root) {
    const fs::path path = root / DATASET_STATE_PATH;
    if (!support::is_regular_file(path)) return std::nullopt;
    ordered_json document;
    try {
        // A byte-order mark, bytes that are not UTF-8 and broken JSON all mean "no document".
        document = detail::parse_json_document(support::read_file_bytes(path));
    } catch (const std::system_error&) {
        return std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    if (!document.is_object()) return std::nullopt;
    const auto format = document.find("format");
    // The type is tested before get, which would throw for a value that is not a string, outside
    // the handlers above.
    if (format == document.end() || !format->is_string() || format->get<std::string>() != DATASET_STATE_FORMAT)
        return std::nullopt;
    const auto version = document.find("version");
    // Another version is treated like a missing document, so a caller needs to be able to go on
    // without one.
    if (version == document.end() || !detail::json_number_equals(*version, DATASET_STATE_VERSION)) return std::nullopt;
    return document;
}

}  // namespace morvane_capture
