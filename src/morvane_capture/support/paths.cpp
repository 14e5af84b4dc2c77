#include "morvane_capture/support/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

namespace morvane_capture::support {

namespace {

// The question "does it exist?" has the answer "no" for these failures; anything else
// (access denied, I/O error) is a real problem the caller must hear about.
bool is_not_found_errno(int err) {
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG || err == EBADF;
}

// stat() following links; nullopt when the path does not exist in the sense above.
std::optional<struct ::stat> stat_if_present(const fs::path& p, const char* what) {
    const std::string& text = p.native();
    if (text.find('\0') != std::string::npos) return std::nullopt;  // cannot be handed to the OS
    struct ::stat st{};
    if (::stat(text.c_str(), &st) == 0) return st;
    const int err = errno;
    if (is_not_found_errno(err)) return std::nullopt;
    throw fs::filesystem_error(what, p, std::error_code(err, std::system_category()));
}

}  // namespace

fs::path resolve_path(const fs::path& p) {
    return fs::weakly_canonical(fs::absolute(p));
}

std::string path_name(const fs::path& p) {
    // Trailing separators and "." components carry no name, as in Python's pure paths.
    std::string_view text = p.native();
    while (!text.empty()) {
        while (!text.empty() && text.back() == '/') text.remove_suffix(1);
        const size_t slash = text.rfind('/');
        std::string_view last = slash == std::string_view::npos ? text : text.substr(slash + 1);
        if (last == ".") {
            text.remove_suffix(last.size());
            continue;
        }
        return std::string(last);
    }
    return {};
}

std::string path_suffix(const fs::path& p) {
    const std::string name = path_name(p);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) return name.substr(dot);
    return {};
}

std::string path_stem(const fs::path& p) {
    const std::string name = path_name(p);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) return name.substr(0, dot);
    return name;
}

bool path_exists(const fs::path& p) {
    return stat_if_present(p, "cannot query path").has_value();
}

bool is_regular_file(const fs::path& p) {
    const auto st = stat_if_present(p, "cannot query path");
    return st && S_ISREG(st->st_mode);
}

bool is_directory(const fs::path& p) {
    const auto st = stat_if_present(p, "cannot query path");
    return st && S_ISDIR(st->st_mode);
}

FileStat file_stat(const fs::path& p) {
    const std::string& text = p.native();
    if (text.find('\0') != std::string::npos)
        throw fs::filesystem_error("cannot stat", p, std::make_error_code(std::errc::invalid_argument));
    struct ::stat st{};
    if (::stat(text.c_str(), &st) != 0)
        throw fs::filesystem_error("cannot stat", p, std::error_code(errno, std::system_category()));
    FileStat out;
    out.size = static_cast<int64_t>(st.st_size);
    // Integer arithmetic only: a double would lose the low digits of the nanoseconds.
    out.modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 +
                      static_cast<int64_t>(st.st_mtim.tv_nsec);
    return out;
}

}  // namespace morvane_capture::support
