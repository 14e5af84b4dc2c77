/*
 * Turns an error code and the path it concerns into one sentence for a person. refusal_sentence
 * looks for the most specific explanation first: an entry standing where a folder belongs, then
 * the folder or dataset that refused a write, and last the path itself with the words of
 * refusal_reason. The file system is only queried, and after the failure, so the sentence
 * describes what stands there now.
 */
#include "morvane_capture/support/file_refusal.h"

#include <sys/stat.h>

#include <cerrno>
#include <initializer_list>
#include <utility>

#include "morvane_capture/support/paths.h"

namespace morvane_capture::support {

namespace {

bool any_of(const std::error_code& code, std::initializer_list<int> values) {
    // Both categories carry errno values here; in another category the same number could mean
    // something else.
    if (code.category() != std::system_category() && code.category() != std::generic_category()) return false;
    for (const int value : values) {
        if (code.value() == value) return true;
    }
    return false;
}

bool is_denied(const std::error_code& code) { return any_of(code, {EACCES, EPERM}); }
bool is_read_only_disk(const std::error_code& code) { return any_of(code, {EROFS}); }

// The first entry on `path`, from the top down, that is not a folder (nor a link to one), with
// what it is instead; nullopt when every entry that exists is a folder.
std::optional<std::pair<fs::path, std::string>> entry_in_the_way(const fs::path& path) {
    fs::path prefix;
    // For /data/a/b this checks /, /data, /data/a and /data/a/b in turn, so the topmost obstacle
    // is the one reported.
    for (const fs::path& part : fs::absolute(path).lexically_normal()) {
        if (part.empty()) continue;
        prefix /= part;
        if (std::optional<std::string> kind = what_stands_for_a_folder(prefix)) return std::pair{prefix, *kind};
    }
    return std::nullopt;
}

// The folder a write to `path` is made in: `path` when it exists, else the nearest folder above.
fs::path written_folder(const fs::path& path) {
    fs::path place = fs::absolute(path).lexically_normal();
    // Ends at the root, which has no relative part. lstat makes a dangling link count as existing,
    // so the climb stops at the link itself.
    while (place.has_relative_path()) {
        struct ::stat st {};
        if (::lstat(place.c_str(), &st) == 0) return place;
        place = place.parent_path();
    }
    return place;
}

bool same_folder(const fs::path& a, const fs::path& b) {
    return resolve_path(a).lexically_normal() == resolve_path(b).lexically_normal();
}

bool inside(const fs::path& path, const fs::path& root) {
    const fs::path relative = resolve_path(path).lexically_relative(resolve_path(root));
    // With root /data/set, /data/set/cache gives "cache" and counts as inside, /data/other gives
    // "../other" and does not. The root itself gives "." and counts as inside.
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

std::optional<std::string> what_stands_for_a_folder(const fs::path& path) {
    std::error_code ec;
    // Looks at the entry itself without following it, so that a link can be told from what it
    // points to.
    const fs::file_status own = fs::symlink_status(path, ec);
    if (ec || own.type() == fs::file_type::not_found || own.type() == fs::file_type::directory) return std::nullopt;
    if (own.type() == fs::file_type::symlink) {
        const fs::file_status target = fs::status(path, ec);
        if (!ec && target.type() == fs::file_type::directory) return std::nullopt;
        // A target that cannot be examined, as in a loop of links, is reported like a missing one.
        if (ec || target.type() == fs::file_type::not_found) return "a broken link";
        if (target.type() == fs::file_type::regular) return "a link to a file";
        return "an entry that is not a folder";
    }
    return own.type() == fs::file_type::regular ? "a file" : "an entry that is not a folder";
}

std::string refusal_reason(const std::error_code& code) {
    if (is_denied(code)) return "permission denied";
    if (is_read_only_disk(code)) return "the disk is read-only";
    if (any_of(code, {ENOENT})) return "it does not exist";
    if (any_of(code, {ENOSPC})) return "the disk is full";
    if (any_of(code, {EDQUOT})) return "the disk quota is used up";
    if (any_of(code, {EIO})) return "the disk reported an input/output error";
    if (any_of(code, {ELOOP})) return "its links form a loop";
    if (any_of(code, {ENAMETOOLONG})) return "its name is too long";
    if (any_of(code, {EISDIR})) return "it is a folder";
    std::string text = code.message();
    // "Too many open files" becomes "too many open files", while a text starting with two
    // capitals, as an abbreviation does, is kept.
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
        text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string refusal_sentence(std::string_view what, const fs::path& path, FileUse use, const std::error_code& code,
                             const std::optional<fs::path>& dataset_root) {
    // When no obstacle is found, for example because it has gone since, control falls through to
    // the general sentences below.
    if (any_of(code, {ENOTDIR, EEXIST})) {
        if (const auto entry = entry_in_the_way(path))
            return shown_path(entry->first) + " is " + entry->second + " where a folder belongs";
    }
    if (use == FileUse::write && (is_denied(code) || is_read_only_disk(code))) {
        const fs::path folder = written_folder(path);
        // Denied permission blames the dataset only when its own folder refused; a folder deeper
        // down is named by itself below. A read-only disk affects the whole dataset, so any folder
        // inside it is enough.
        if (dataset_root &&
            (same_folder(folder, *dataset_root) || (is_read_only_disk(code) && inside(folder, *dataset_root))))
            return read_only_dataset_sentence(*dataset_root);
        // The two differ when the path does not exist yet: for /data/new/a.json with only /data
        // present, the sentence names /data.
        if (folder != fs::absolute(path).lexically_normal())
            return "Folder " + shown_path(folder) + " cannot be written: " + refusal_reason(code);
    }
    const char* cannot = use == FileUse::read ? " cannot be read: " : " cannot be written: ";
    return std::string(what) + " " + shown_path(path) + cannot + refusal_reason(code);
}

std::string read_only_dataset_sentence(const fs::path& root) {
    return "Dataset folder " + shown_path(root) +
           " is read-only, and the cache and results are written inside the dataset folder, so copy the dataset to a "
           "folder you can write";
}

}  // namespace morvane_capture::support
