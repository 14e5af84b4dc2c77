#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace morvane_capture::testing {

/// A fresh empty folder under the system temporary folder (or under `parent` when given),
/// removed by the destructor.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "morvane-test", const std::filesystem::path& parent = {});
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

/// The whole file as bytes ("" when it cannot be opened).
std::string read_file(const std::filesystem::path& path);
/// Replaces the file with `bytes`; throws std::runtime_error when that fails.
void write_file(const std::filesystem::path& path, const std::string& bytes);
/// The names of a folder's entries, sorted bytewise.
std::vector<std::string> sorted_names(const std::filesystem::path& dir);

/// Every entry below `dir`, recursively, by relative path: file bytes and modification time
/// (seconds.nanoseconds), "dir" for folders, "link:" and the target for links; empty when
/// `dir` does not exist. Two equal listings mean nothing below `dir` was touched.
std::map<std::string, std::string> tree_listing(const std::filesystem::path& dir);

/// The message of the `Error` that `f` raised, or "" when it raised nothing.
template <class Error>
std::string error_message(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

}  // namespace morvane_capture::testing
