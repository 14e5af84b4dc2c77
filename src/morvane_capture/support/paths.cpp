/*
 * Takes paths apart as text and asks the file system about them. parse_pure splits a path into
 * root and parts without a system call, and the text form, sort order, name, suffix and stem are
 * built on its result. The existence and type queries go through stat_if_present, which turns "not
 * there" into nullopt and throws for other failures. file_stat throws for a missing file too,
 * since its caller needs the numbers.
 */
#include "morvane_capture/support/paths.h"

#include "morvane_capture/support/unicode.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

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
    // c_str() would end at the NUL, so stat would answer for a different, shorter path.
    if (text.find('\0') != std::string::npos) return std::nullopt;  // cannot be handed to the OS
    struct ::stat st{};
    if (::stat(text.c_str(), &st) == 0) return st;
    // Saved at once, because later library calls may overwrite errno.
    const int err = errno;
    if (is_not_found_errno(err)) return std::nullopt;
    throw fs::filesystem_error(what, p, std::error_code(err, std::system_category()));
}

// The views point into the parsed text, which must outlive this struct.
struct ParsedPath {
    std::string_view root;  // "", "/" or "//" (exactly two leading separators are kept)
    std::vector<std::string_view> parts;
};

// "/a//./b/" gives root "/" and parts "a", "b". A ".." stays a part, because dropping it with its
// parent would be wrong where the parent is a link.
ParsedPath parse_pure(std::string_view text) {
    ParsedPath out;
    size_t leading = 0;
    while (leading < text.size() && text[leading] == '/') ++leading;
    if (leading == 2) out.root = "//";
    else if (leading > 0) out.root = "/";
    size_t pos = leading;
    while (pos < text.size()) {
        size_t end = text.find('/', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(pos, end - pos);
        if (!part.empty() && part != ".") out.parts.push_back(part);
        pos = end + 1;
    }
    return out;
}

}  // namespace

std::string path_text(const fs::path& p) {
    const ParsedPath parsed = parse_pure(p.native());
    std::string out(parsed.root);
    for (size_t i = 0; i < parsed.parts.size(); ++i) {
        // No separator before the first part: a root already ends in one.
        if (i > 0) out += '/';
        out += parsed.parts[i];
    }
    return out.empty() ? std::string(".") : out;
}

// An empty path stays empty here, where path_text would give ".".
std::string shown_path(const fs::path& p) { return p.empty() ? std::string() : name_text(path_text(p)); }

bool capture_sort_less(const fs::path& a, const fs::path& b) {
    const ParsedPath pa = parse_pure(a.native());
    const ParsedPath pb = parse_pure(b.native());
    std::vector<std::string> ka{std::string(pa.root)}, kb{std::string(pb.root)};
    for (std::string_view part : pa.parts) ka.push_back(name_key(part));
    for (std::string_view part : pb.parts) kb.push_back(name_key(part));
    // UTF-8 byte order of the keys is code-point order.
    if (ka != kb) return ka < kb;
    // Keys can tie, as for "a//b" and "a/b"; the raw text then decides, so the order stays fixed.
    return a.native() < b.native();
}

// The path need not exist: links are resolved in the leading part that does, and the rest is
// normalized as text.
fs::path resolve_path(const fs::path& p) {
    return fs::weakly_canonical(fs::absolute(p));
}

std::string path_name(const fs::path& p) {
    const ParsedPath parsed = parse_pure(p.native());
    return parsed.parts.empty() ? std::string() : std::string(parsed.parts.back());
}

std::string path_suffix(const fs::path& p) {
    const std::string name = path_name(p);
    const size_t dot = name.rfind('.');
    // "a.tar.gz" gives ".gz"; ".profile" and "name." give nothing. path_stem uses the same test,
    // so stem plus suffix is always the name.
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) return name.substr(dot);
    return {};
}

std::string path_stem(const fs::path& p) {
    const std::string name = path_name(p);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && dot + 1 < name.size()) return name.substr(0, dot);
    return name;
}

// A dangling link counts as absent, since stat follows it.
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
    out.device = static_cast<uint64_t>(st.st_dev);
    out.inode = static_cast<uint64_t>(st.st_ino);
    // Unlike the modification time, this also moves when mode or owner changes.
    out.changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 +
                     static_cast<int64_t>(st.st_ctim.tv_nsec);
    return out;
}

}  // namespace morvane_capture::support
