/*
 * Gives tests throw-away folders, whole-file reads and writes, and two views of a folder: the
 * sorted names of one level, or a recursive map to take before and after an action and compare.
 * The map reads its files through the same reader the tests use, so a change of content shows as
 * well as a change of time.
 */
#include "support/test_paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace morvane_capture::testing {

TempDir::TempDir(const std::string& prefix, const std::filesystem::path& parent) {
    const std::filesystem::path place = parent.empty() ? std::filesystem::temp_directory_path() : parent;
    std::string templ = (place / (prefix + "-XXXXXX")).string();
    // mkdtemp overwrites the six X characters in place, so it gets a writable, null-terminated
    // copy.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through `ec`; an exception leaving a
    // destructor would end the program.
    std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<std::string> sorted_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::map<std::string, std::string> tree_listing(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(dir))) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).native();
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        const std::string mtime = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        // Links are tested first because is_directory follows them: a link to a folder would
        // otherwise be listed as "dir".
        if (e.is_symlink()) out[rel] = "link:" + fs::read_symlink(e.path()).native();
        else if (e.is_directory()) out[rel] = "dir";
        else out[rel] = read_file(e.path()) + "@" + mtime;
    }
    return out;
}

}  // namespace morvane_capture::testing
