#pragma once
// Path rules the system relies on, where std::filesystem differs from them.
#include <cstdint>
#include <filesystem>
#include <string>

namespace morvane_capture::support {

namespace fs = std::filesystem;

/// Absolute path with links resolved, also for paths that do not exist.
fs::path resolve_path(const fs::path& p);

/// Final component ("" for "/"), its last suffix and the name without it, by Python's
/// path rules: "a.b.c" -> ".c"/"a.b"; ".hidden" -> ""/".hidden"; "name." -> ""/"name.".
std::string path_name(const fs::path& p);
std::string path_suffix(const fs::path& p);
std::string path_stem(const fs::path& p);

/// The path's text as Python's pure paths write it: repeated separators and "." components
/// dropped, no trailing separator, "." for an empty path ("data//set/./" -> "data/set").
std::string path_text(const fs::path& p);

/// A path as messages show it: path_text as valid UTF-8, U+FFFD for each byte that is not
/// (name_text); an empty path shows as nothing, not as ".".
std::string shown_path(const fs::path& p);

/// Capture order: paths compared part by part on their case-folded names (name_key), as
/// Windows compares paths, then on the raw bytes so that names differing only in case
/// (possible on Linux) still get a fixed order. "Img_1.jpg" < "img_10.jpg" < "IMG_2.jpg".
bool capture_sort_less(const fs::path& a, const fs::path& b);

/// Existence tests following links: false when the path (or a folder on it) is missing,
/// not a folder, too long, a loop of links or contains NUL; other failures throw
/// std::filesystem::filesystem_error.
bool path_exists(const fs::path& p);
bool is_regular_file(const fs::path& p);
bool is_directory(const fs::path& p);

/// Size, modification time (ns since the epoch) and which file it is (device, inode and the
/// time its inode last changed, which no tool sets back) from stat, following links.
/// Throws std::filesystem::filesystem_error.
struct FileStat {
    int64_t size = 0;
    int64_t modified_ns = 0;
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t changed_ns = 0;
};
FileStat file_stat(const fs::path& p);

}  // namespace morvane_capture::support
