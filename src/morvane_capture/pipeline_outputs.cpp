// Output names, managed output sets, encodings of the dataset job, the output transaction and
// the input snapshot.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <optional>
#include <sstream>
#include <thread>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/pipeline.h"
#include "morvane_capture/pipeline_detail.h"
#include "morvane_capture/support/atomic_file.h"
#include "morvane_capture/support/file_read.h"
#include "morvane_capture/support/file_refusal.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/numeric.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/unicode.h"

namespace morvane_capture::detail {

namespace {

// Names the outputs of a run, encodes images for them, publishes finished files as one set and
// detects inputs that changed meanwhile. Each output is written into a private staging folder
// inside the output folder; publish then journals its moves, renames the old files into "previous"
// and renames the new ones into place. A failed move is rolled back at once, while a run that was
// killed is finished or undone by the recover functions from the journal. Two locks order this:
// the folder's lock covers staging creation, publishing and recovery, and the lock on a staging
// folder's owner file shows that its run is alive.
constexpr std::pair<const char*, int64_t> LEVEL_TABLE[] = {{"broad", 2}, {"medium", 8}, {"fine", 16}, {"detail", 32}};
// Labels that occur in output names.
constexpr const char* NAME_LABELS[] = {"broad", "medium", "fine", "detail", "custom"};

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Case-insensitive (ASCII letters) prefix test; on success removes the prefix from `s`.
bool eat_prefix(std::string_view& s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
    }
    s.remove_prefix(prefix.size());
    return true;
}

// Equal sizes plus a matching prefix mean the whole strings match. `a` is passed by value, so
// consuming it here does not alter the caller's view.
bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && eat_prefix(a, b); }

// Consumes the longest run of digits and needs at least one, so "-px.tif" without a radius is not
// taken for a managed name.
bool eat_digits(std::string_view& s) {
    size_t n = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
    if (n == 0) return false;
    s.remove_prefix(n);
    return true;
}

// Whole-name match of head + label + "-" + digits + tail (letters without regard to case).
bool matches_level_form(std::string_view name, std::string_view head, std::string_view tail) {
    if (!eat_prefix(name, head)) return false;
    for (const char* label : NAME_LABELS) {
        // Each label starts from a fresh copy, since a label that matches may be followed by text
        // that does not. With the head "normal.flat-" and the tail "px.tif",
        // "normal.flat-fine-250px.tif" loses the head, "fine", "-" and "250", and what is left
        // equals the tail.
        std::string_view rest = name;
        if (eat_prefix(rest, label) && eat_prefix(rest, "-") && eat_digits(rest) && iequals(rest, tail)) return true;
    }
    return false;
}

// head + digits + tail
bool matches_digits_form(std::string_view name, std::string_view head, std::string_view tail) {
    return eat_prefix(name, head) && eat_digits(name) && iequals(name, tail);
}

// Lists the entries whose file name satisfies `matches`, in the unspecified order of the directory
// iterator. Entry types are not looked at here: publish refuses links and other non-regular files.
// A directory that cannot be opened throws.
template <class Matcher>
std::vector<fs::path> matching_managed_outputs(const fs::path& directory, Matcher&& matches) {
    std::vector<fs::path> result;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().native();
        if (matches(name)) result.push_back(directory / name);
    }
    return result;
}

// Builds eight random characters for the name of a staging folder. Uniqueness is not promised; the
// OutputTransaction constructor draws again when the name is taken.
std::string random_stage_suffix() {
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
    std::string out;
    while (out.size() < 8) {
        unsigned char bytes[16];
        const ssize_t n = ::getrandom(bytes, sizeof bytes, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            throw std::system_error(errno ? errno : EIO, std::generic_category(), "getrandom");
        }
        for (ssize_t i = 0; i < n && out.size() < 8; ++i) {
            // 37 symbols: reject the top of the byte range so every symbol is equally likely.
            if (bytes[i] < 222) out += ALPHABET[bytes[i] % 37];
        }
    }
    return out;
}

// Moves a file within one file system, keeping its inode, which the journal relies on. rename
// replaces an existing file at `to` without asking, so a caller that must not overwrite has to
// check first.
void checked_rename(const fs::path& from, const fs::path& to) {
    support::fs_checkpoint(support::FsOp::rename, from);
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw fs::filesystem_error("rename", from, to, std::error_code(errno, std::generic_category()));
    }
}

// Deletes a file; one that is already missing counts as deleted.
void checked_remove(const fs::path& p) {
    support::fs_checkpoint(support::FsOp::remove, p);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
        throw fs::filesystem_error("remove", p, std::error_code(errno, std::generic_category()));
    }
}

// Makes exactly one folder, open to its owner alone. An existing one is an error with code
// file_exists, which the OutputTransaction constructor uses to notice a taken name.
void checked_mkdir(const fs::path& p) {
    support::fs_checkpoint(support::FsOp::create_directories, p);
    if (::mkdir(p.c_str(), 0700) != 0) {
        throw fs::filesystem_error("mkdir", p, std::error_code(errno, std::generic_category()));
    }
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// Publish order: names with ASCII letters lowered, compared bytewise (non-ASCII letters are
// not folded; two names differing only there are still distinct files on Linux).
bool name_order_less(const fs::path& a, const fs::path& b) {
    const std::string ka = ascii_lowered(a.filename().native()), kb = ascii_lowered(b.filename().native());
    if (ka != kb) return ka < kb;
    return a.filename().native() < b.filename().native();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Names

std::vector<FlattenLevel> flatten_levels(const ProcessingOptions& options, int64_t rows, int64_t cols,
                                         const PipelineServices& services) {
    // Lists the label and radius of each flattened map to make. A nonzero flatradius replaces the
    // table with a single "custom" level; otherwise "all" takes every row and a label takes its
    // own. A flatten_level that matches no label gives an empty list.
    const int64_t long_edge = std::max(rows, cols);
    std::vector<FlattenLevel> raw;
    if (options.flatradius != 0) {
        raw.emplace_back("custom", options.flatradius);
    } else {
        for (const auto& [label, divisor] : LEVEL_TABLE) {
            if (options.flatten_level != "all" && options.flatten_level != label) continue;
            // A long edge of 4000 pixels gives 2000 for broad, 500 for medium, 250 for fine and
            // 125 for detail. The lower bound of 1 keeps a tiny image from getting radius 0 by
            // integer division.
            raw.emplace_back(label, std::max<int64_t>(1, long_edge / divisor));
        }
    }
    // Custom and table radii both pass through the service, so the radius returned here, and not
    // the requested one, is the one in use.
    for (auto& level : raw) level.second = services.normalize_flatten_radius(level.second, rows, cols);
    return raw;
}

// Picks the normal map from which displacement is computed: the original for "normal", otherwise
// the flattened map whose label equals depth_source. A label that was not generated is an error,
// with no fallback to the original.
fs::path depth_source_path(const ProcessingOptions& options, const fs::path& original,
                           const std::map<std::string, fs::path>& flattened_by_level) {
    if (options.depth_source == "normal") return original;
    if (auto it = flattened_by_level.find(options.depth_source); it != flattened_by_level.end()) return it->second;
    throw DatasetError("Displacement source '" + options.depth_source +
                       "' was selected but that flattened normal was not generated");
}

// Derives the displacement name beside the normal map, keeping a flattening variant at the end.
// The stem "rock_normal.flat-broad-2000px" becomes "rock_displacement.flat-broad-2000px.exr",
// "rock_normal" becomes "rock_displacement.exr", and a stem without "_normal" just gains
// "_displacement".
fs::path displacement_output_path(const fs::path& normal_path, const std::string& basename) {
    const std::string stem = support::path_stem(normal_path) + basename;
    std::string output_stem;
    // The last ".flat-" is used, so an earlier one in the user's own file name stays part of the
    // source name. The marker is 6 characters long, hence pos + 6 below.
    if (const auto pos = stem.rfind(".flat-"); pos != std::string::npos) {
        std::string source = stem.substr(0, pos);
        const std::string variant = stem.substr(pos + 6);
        if (source.ends_with("_normal")) source.resize(source.size() - 7);
        output_stem = source + "_displacement.flat-" + variant;
    } else if (stem.ends_with("_normal")) {
        output_stem = stem.substr(0, stem.size() - 7) + "_displacement";
    } else {
        output_stem = stem + "_displacement";
    }
    return normal_path.parent_path() / (output_stem + ".exr");
}

// Derives the set, folder and file names from the options; resolution 0 stands for full size. For
// the set "rock", 2048 gives the folder "Output_2048px" and the output name "rock_2048px", while 0
// gives "Output_Full_Res" and "rock". With legacy names the output names are "rock_2048" and
// "rock_0".
DatasetNames dataset_output_names(const ProcessingOptions& options, const fs::path& root) {
    DatasetNames names;
    names.set_name = options.basename.empty() ? support::path_name(root) : options.basename;
    const int64_t r = options.resolution_in_pixels;
    if (r == 0) {
        // The legacy spelling is part of the on-disk name and must stay in step with
        // is_output_folder_name, or recovery would pass over such folders.
        names.directory_name = options.legacy_output_names ? "Ouput_Full_Res" : "Output_Full_Res";
    } else {
        names.directory_name = "Output_" + std::to_string(r) + "px";
    }
    if (options.legacy_output_names) {
        names.output_name = names.set_name + "_" + std::to_string(r);
    } else {
        names.output_name = r == 0 ? names.set_name : names.set_name + "_" + std::to_string(r) + "px";
    }
    return names;
}

}  // namespace morvane_capture::detail

namespace morvane_capture {

// Only computes the path; the folder need not exist and is not created here.
fs::path dataset_output_directory(const ProcessingOptions& options) {
    const fs::path root = support::resolve_path(options.path);
    return root / detail::dataset_output_names(options, root).directory_name;
}

}  // namespace morvane_capture

namespace morvane_capture::detail {

// ---------------------------------------------------------------------------------------------
// Managed output sets

std::vector<fs::path> dataset_managed_outputs(const fs::path& directory, const std::string& output_name) {
    // The underscore ends the set name, and what follows must match one of the known forms
    // completely. For "rock", the file "rock_normal.tif" is managed but "rock_2048px_normal.tif"
    // is not, so sets of different sizes in one folder do not claim each other's files.
    const std::string head = output_name + "_";
    return matching_managed_outputs(directory, [&](std::string_view name) {
        std::string_view rest = name;
        if (!eat_prefix(rest, head)) return false;
        return iequals(rest, "normal.tif") || iequals(rest, "albedo.exr") || iequals(rest, "displacement.exr") ||
               matches_level_form(rest, "normal.flat-", "px.tif") ||
               matches_level_form(rest, "displacement.flat-", "px.exr");
    });
}

// Finds the outputs that belong to one normal map file: flattened maps named base.flat250.tif or
// base.flat-fine-250px.tif, the plain displacement, and displacement made from a flattened map.
// The source file itself has none of these forms.
std::vector<fs::path> normal_file_managed_outputs(const fs::path& path, const std::string& basename) {
    const std::string base = support::path_stem(path) + basename;
    const std::string displacement_base = base.ends_with("_normal") ? base.substr(0, base.size() - 7) : base;
    const std::string displacement_name = displacement_output_path(path, basename).filename().native();
    fs::path folder = path.parent_path();
    // A bare file name has an empty parent path, which a directory iterator cannot open.
    if (folder.empty()) folder = ".";
    return matching_managed_outputs(folder, [&](std::string_view name) {
        return matches_digits_form(name, base + ".flat", ".tif") || matches_level_form(name, base + ".flat-", "px.tif") ||
               iequals(name, displacement_name) ||
               matches_level_form(name, displacement_base + "_displacement.flat-", "px.exr");
    });
}

// ---------------------------------------------------------------------------------------------
// Encodings

cv::Mat encode_normal_map(const cv::Mat& normals) {
    // Maps each component from [-1, 1] to 16 bits: -1 becomes 0, 0 becomes 32767 and 1 becomes
    // 65534. Values outside the range, infinities included, are clipped first.
    CV_Assert(normals.type() == CV_32FC3);
    cv::Mat out(normals.rows, normals.cols, CV_16UC3);
    cv::parallel_for_(cv::Range(0, normals.rows), [&](const cv::Range& range) {
        for (int r = range.start; r < range.end; ++r) {
            const float* in = normals.ptr<float>(r);
            uint16_t* o = out.ptr<uint16_t>(r);
            for (int i = 0; i < normals.cols * 3; ++i) {
                const float v = in[i];
                // NaN has to be caught before the clipping: both comparisons are false for it, so
                // it would reach the integer conversion unchanged.
                if (std::isnan(v)) {
                    o[i] = 0;
                    continue;
                }
                const float clipped = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
                const float code = (clipped + 1.0f) * 32767.0f;
                o[i] = support::trunc_u16(static_cast<double>(code));
            }
        }
    });
    return out;
}

// Raises each channel to the power 2.2 and adds 0.002, so 0.5 becomes about 0.2196. Pixels whose
// mask byte is 0 are written as exactly 0, which keeps them distinct from unmasked black at 0.002.
// A null mask leaves every pixel unmasked.
cv::Mat encode_albedo(const cv::Mat& albedo, const cv::Mat* mask) {
    CV_Assert(albedo.type() == CV_32FC3);
    if (mask && (mask->rows != albedo.rows || mask->cols != albedo.cols)) {
        throw DatasetError("Capture Mask dimensions do not match the albedo output");
    }
    cv::Mat out(albedo.rows, albedo.cols, CV_32FC3);
    cv::parallel_for_(cv::Range(0, albedo.rows), [&](const cv::Range& range) {
        for (int r = range.start; r < range.end; ++r) {
            const float* in = albedo.ptr<float>(r);
            float* o = out.ptr<float>(r);
            const uint8_t* m = mask ? mask->ptr<uint8_t>(r) : nullptr;
            for (int c = 0; c < albedo.cols; ++c) {
                for (int k = 0; k < 3; ++k) {
                    const float a = in[c * 3 + k];
                    float v;
                    if (m && m[c] == 0) {
                        v = 0.0f;
                    } else {
                        // Negative input is raised to 0, since a negative base with a fractional
                        // exponent gives NaN. A NaN is passed on and turned into the 0.002 floor
                        // below.
                        const float base = std::isnan(a) ? a : (a < 0.0f ? 0.0f : a);
                        v = std::pow(base, 2.2f) + 0.002f;
                        if (std::isnan(v)) v = 0.002f;
                        else if (v == HUGE_VALF) v = FLT_MAX;
                    }
                    o[c * 3 + k] = v;
                }
            }
        }
    });
    return out;
}

// Counts the set bits of all unmasked pixels, where each pixel has one bit per light packed into
// 32-bit words. Bits past light_count are ignored, and no light or no words gives 0.
int64_t count_valid_observations(const WordImage& words, size_t light_count, const cv::Mat* mask) {
    if (words.empty() || light_count == 0) return 0;
    const size_t full_words = light_count / 32;
    const uint32_t last_bits = static_cast<uint32_t>(light_count % 32);
    // For 70 lights there are two full words and 6 bits left over, so the mask is 63 and three
    // words are read. When light_count is a multiple of 32 the zero mask is not used, because no
    // partial word is counted.
    const uint32_t last_mask = last_bits == 0 ? 0u : ((1u << last_bits) - 1u);
    // The bound by words.words keeps the loop inside the stored pixel even when light_count asks
    // for more words than the image has.
    const size_t used_words = std::min<size_t>(full_words + (last_bits ? 1 : 0), static_cast<size_t>(words.words));
    int64_t total = 0;
    for (int r = 0; r < words.rows; ++r) {
        const uint8_t* m = mask ? mask->ptr<uint8_t>(r) : nullptr;
        for (int c = 0; c < words.cols; ++c) {
            if (m && m[c] == 0) continue;
            const uint32_t* px = words.pixel(r, c);
            for (size_t w = 0; w < used_words; ++w) {
                const uint32_t bits = w < full_words ? px[w] : (px[w] & last_mask);
                total += std::popcount(bits);
            }
        }
    }
    return total;
}

// ---------------------------------------------------------------------------------------------
// Output transaction

std::string os_error_text(const std::system_error& error) { return error.code().message(); }

// Deletes a file or a whole folder and ignores failures, so destructors and error handlers can
// call it. A missing path is simply done.
void remove_tree_quietly(const fs::path& path) noexcept {
    try {
        struct stat st {};
        // lstat sees a symbolic link as itself, so the link is unlinked below and the tree it
        // points to is not entered.
        if (::lstat(path.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            std::error_code ec;
            // The names are collected before anything is deleted, because changing a directory
            // during iteration may make the iterator skip entries.
            std::vector<fs::path> children;
            for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
                children.push_back(it->path());
            }
            for (const auto& child : children) remove_tree_quietly(child);
            support::fs_checkpoint(support::FsOp::remove, path);
            ::rmdir(path.c_str());
        } else {
            support::fs_checkpoint(support::FsOp::remove, path);
            ::unlink(path.c_str());
        }
    } catch (...) {
        // Whatever cannot be deleted stays.
    }
}

namespace {

constexpr auto LOCK_RETRY_INTERVAL = std::chrono::milliseconds(10);
constexpr std::string_view JOURNAL_HEADER = "morvane-capture publish journal 1";

[[noreturn]] void raise_lock_error(int error, const fs::path& directory) {
    // The system error is thrown and caught here so that it is the current exception when
    // raise_from_current raises the DatasetError.
    try {
        throw std::system_error(error, std::generic_category(), "lock " + (directory / OUTPUT_LOCK_NAME).native());
    } catch (const std::system_error& e) {
        raise_from_current(DatasetError("Could not lock the output folder " + support::name_text(support::path_text(directory)) +
                                        ": " + os_error_text(e)));
    }
}

// Closes a descriptor on scope exit unless release() has handed it on. A negative value is allowed
// and closes nothing, which recover_staging_folder uses when there is no owner file.
class FdGuard {
public:
    explicit FdGuard(int fd) : fd_(fd) {}
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// One move of a publish step, by file name: a backup moves directory/name to previous/name, a
// publish moves staging/name to directory/name. The file's identity tells, after a crash,
// which of the two places holds it.
struct JournalEntry {
    std::string name;
    // Device and inode together identify the file whatever its path. A rename within the file
    // system keeps both, so one entry can be tested against the old place and the new one.
    uint64_t device = 0;
    uint64_t inode = 0;
};

// Both lists are in the order of the moves: all backups first, then all publishes. Undoing walks
// each list backwards, publishes before backups.
struct Journal {
    std::vector<JournalEntry> backups;
    std::vector<JournalEntry> publishes;
};

// Journal fields are split at spaces and lines, while a file name may contain either. In hex, "a
// b" becomes "612062", a single field.
std::string hex_bytes(std::string_view bytes) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += DIGITS[c >> 4];
        out += DIGITS[c & 15];
    }
    return out;
}

// Reverses hex_bytes and accepts only what it could have written: lower-case digits in pairs, and
// not an empty text.
std::optional<std::string> unhex_bytes(std::string_view hex) {
    auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = value(hex[i]), lo = value(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
    }
    // A name, never a path.
    if (out.find('/') != std::string::npos || out.find('\0') != std::string::npos || out == "." || out == "..") {
        return std::nullopt;
    }
    return out;
}

// Writes a header, the process id, one line per move and a closing "end". That last line is what
// lets parse_journal tell a whole journal from one that was cut short.
std::string journal_text(const Journal& journal) {
    std::string text(JOURNAL_HEADER);
    text += "\nholder " + std::to_string(::getpid()) + "\n";
    auto lines = [&](const char* kind, const std::vector<JournalEntry>& entries) {
        for (const auto& e : entries) {
            text += std::string(kind) + " " + std::to_string(e.device) + " " + std::to_string(e.inode) + " " +
                    hex_bytes(e.name) + "\n";
        }
    };
    lines("backup", journal.backups);
    lines("publish", journal.publishes);
    return text + "end\n";
}

// nullopt for anything but a whole journal of this form.
std::optional<Journal> parse_journal(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != JOURNAL_HEADER) return std::nullopt;
    Journal journal;
    while (std::getline(in, line)) {
        // Reading stops here, and this is the sole successful way out. Text that runs out before
        // "end" falls through to nullopt, even if each line so far was valid.
        if (line == "end") return journal;
        std::istringstream fields(line);
        std::string kind, hex;
        JournalEntry entry;
        if (!(fields >> kind)) return std::nullopt;
        // The process id is not used for recovery. Whether the owner lives is decided by its lock,
        // since the system may give the same id to another process.
        if (kind == "holder") continue;
        if (!(fields >> entry.device >> entry.inode >> hex)) return std::nullopt;
        const auto name = unhex_bytes(hex);
        if (!name) return std::nullopt;
        entry.name = *name;
        if (kind == "backup") {
            journal.backups.push_back(entry);
        } else if (kind == "publish") {
            journal.publishes.push_back(entry);
        } else {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The journal is in place, and on disk, before the first move of a publish step.
void write_journal(const fs::path& staging, const Journal& journal) {
    const fs::path path = staging / JOURNAL_NAME;
    support::atomic_write_bytes(path, support::temporary_beside(path, std::string(JOURNAL_NAME) + ".", ".tmp"),
                                journal_text(journal), /*sync=*/true);
    // Syncing the file does not by itself make its name in the folder durable. The folder is
    // synced as well, so that a power loss after the first move still finds the journal.
    const int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw fs::filesystem_error("open", staging, std::error_code(errno, std::generic_category()));
    const FdGuard guard(fd);
    support::sync_fd(fd, staging);
}

// Whether `path` is the very file an entry recorded (links are never followed).
bool holds(const fs::path& path, const JournalEntry& entry) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_dev) == entry.device &&
           static_cast<uint64_t>(st.st_ino) == entry.inode;
}

// Unlike a check that follows links, this reports a dangling link as existing, so recovery does
// not rename a backup over it.
bool exists_no_follow(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// The closing order of a staging folder: "previous" first, then the journal, then the rest.
// Killed in between, the folder holds either a journal whose set is complete (recovery
// finishes it) or neither journal nor backups (recovery removes it).
void remove_staging_folder(const fs::path& staging) noexcept {
    remove_tree_quietly(staging / "previous");
    remove_tree_quietly(staging / JOURNAL_NAME);
    remove_tree_quietly(staging);
}

bool is_nonempty_directory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec)) && !fs::is_empty(path, ec) && !ec;
}

// Settles one staging folder left in an output folder. It must run under that folder's OutputLock:
// the constructor holds the same lock until its owner lock is taken, so a folder without an owner
// file is not one that is just being made. In doubtful cases it returns and leaves everything in
// place.
void recover_staging_folder(const fs::path& directory, const fs::path& staging) {
    const int owner = ::open((staging / OWNER_NAME).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (owner < 0 && errno != ENOENT) return;  // cannot tell whether its owner lives
    const FdGuard owner_guard(owner);
    // If the lock is obtained, the owner is gone, and owner_guard keeps the lock until this
    // function returns.
    if (owner >= 0 && ::flock(owner, LOCK_EX | LOCK_NB) != 0) return;  // its owner is alive

    const fs::path backup_folder = staging / "previous";
    std::string text;
    try {
        text = support::read_file_bytes(staging / JOURNAL_NAME);
    } catch (const std::system_error& e) {
        // A journal that exists but cannot be read may still describe backups, so the folder is
        // left alone. Only its absence shows that no journaled move was made.
        if (e.code() != std::errc::no_such_file_or_directory) return;
        // Never reached publication. Backups without a journal come from a build that kept no
        // journal: they may be the only copy of a set, so they stay for the user to judge.
        if (!is_nonempty_directory(backup_folder)) remove_staging_folder(staging);
        return;
    }
    const std::optional<Journal> journal = parse_journal(text);
    // Without a whole journal the moves are unknown, so nothing is moved or deleted.
    if (!journal) return;

    // The set is complete when each new file is at its final name and no old file is still at its
    // own. Killed after both backups and one of two publishes, the second new file is missing
    // there, so the first is removed and both backups go back. Killed before the first move, there
    // is nothing to undo.
    bool complete = true;
    for (const auto& e : journal->publishes) complete = complete && holds(directory / e.name, e);
    for (const auto& e : journal->backups) complete = complete && !holds(directory / e.name, e);
    if (!complete) {
        std::vector<std::string> errors;
        for (auto it = journal->publishes.rbegin(); it != journal->publishes.rend(); ++it) {
            // Only the recorded file is removed. A missing file, or another one that now has the
            // name, is left as it is.
            if (!holds(directory / it->name, *it)) continue;
            try {
                checked_remove(directory / it->name);
            } catch (const std::system_error& e) {
                errors.push_back("remove " + support::name_text(it->name) + ": " + os_error_text(e));
            }
        }
        for (auto it = journal->backups.rbegin(); it != journal->backups.rend(); ++it) {
            const fs::path backup = backup_folder / it->name, final = directory / it->name;
            // A backup that is not here was never moved or has already been put back, so recovery
            // can be repeated after it was itself interrupted.
            if (!holds(backup, *it)) continue;
            if (exists_no_follow(final)) {
                // Something else took the name meanwhile: it is not ours to replace.
                errors.push_back("restore " + support::name_text(it->name) + ": " +
                                 std::error_code(EEXIST, std::generic_category()).message());
                continue;
            }
            try {
                checked_rename(backup, final);
            } catch (const std::system_error& e) {
                errors.push_back("restore " + support::name_text(it->name) + ": " + os_error_text(e));
            }
        }
        // Thrown before the staging folder is removed, so the journal and the remaining backups
        // survive for another attempt by a later run.
        if (!errors.empty()) {
            throw DatasetError("Could not restore an interrupted output set. Recovery files remain in " +
                               support::name_text(support::path_text(backup_folder)) + ": " + join(errors, "; "));
        }
    }
    // Reached when the new set was complete or the old one is fully back. In the first case this
    // deletes the backups, in the second the unpublished files.
    remove_staging_folder(staging);
}

// Returns the paths as a finished list, so the caller can delete folders while going through it.
// Symbolic links are skipped, and an unreadable directory ends the list without an error.
std::vector<fs::path> staging_folders(const fs::path& directory) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!name.starts_with(STAGE_PREFIX)) continue;
        std::error_code type_ec;
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) found.push_back(it->path());
    }
    return found;
}

bool is_output_folder_name(std::string_view name) {
    if (name == "Ouput_Full_Res" || name == "Output_Full_Res") return true;
    std::string_view rest = name;
    // The comma expression strips the 7 characters of "Output_" only once the prefix is known to
    // be there. "Output_2048px" is accepted, while "Output_px" fails for lack of digits.
    return rest.starts_with("Output_") && (rest.remove_prefix(7), eat_digits(rest)) && rest == "px";
}

}  // namespace

// Takes the lock that admits one publisher or recovery at a time to an output folder, waiting as
// long as it is held elsewhere. while_waiting runs between tries and may throw to give up; the
// guard then closes the descriptor, as the destructor does not run for an unfinished constructor.
OutputLock::OutputLock(const fs::path& directory, const PublishPoll& while_waiting) {
    const fs::path path = directory / OUTPUT_LOCK_NAME;
    // Shared with every user who may publish here: the umask decides who can write it, and
    // flock needs no more than read access.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    // The first refusal is the reason: the read-only try only finds out whether a lock file
    // was there to share.
    const int refusal = fd < 0 ? errno : 0;
    // A lock file created by another user may be readable but not writable, and that is enough for
    // flock. If this try fails too, the first error is reported.
    if (fd < 0 && refusal == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) raise_lock_error(refusal, directory);
    FdGuard guard(fd);
    for (;;) {
        // The non-blocking form keeps control here between tries, so while_waiting is called about
        // every 10 milliseconds. A blocking flock would not let it run.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) raise_lock_error(errno, directory);
        if (while_waiting) while_waiting();
        std::this_thread::sleep_for(LOCK_RETRY_INTERVAL);
    }
    fd_ = guard.release();
}

// Closing the descriptor gives up the lock. The file itself stays: if it were unlinked, one
// process could lock the old file and another a new one of the same name.
OutputLock::~OutputLock() {
    if (fd_ >= 0) ::close(fd_);
}

// Creates the output folder if needed and a staging folder inside it, so that publishing is a
// rename within one directory tree and not a copy. The object then holds the lock on its owner
// file until it is destroyed.
OutputTransaction::OutputTransaction(const fs::path& directory, const PublishPoll& while_waiting) {
    directory_ = support::resolve_path(directory);
    support::fs_checkpoint(support::FsOp::create_directories, directory_);
    fs::create_directories(directory_);
    // Under the folder's lock, so that a recovery never meets this staging folder before it
    // carries its owner's lock.
    const OutputLock lock(directory_, while_waiting);
    while (true) {
        const fs::path candidate = directory_ / (STAGE_PREFIX + random_stage_suffix());
        try {
            checked_mkdir(candidate);
        } catch (const fs::filesystem_error& e) {
            // Another folder already has this random name, so a new suffix is drawn. Other errors
            // end the construction.
            if (e.code() == std::errc::file_exists) continue;
            throw;
        }
        staging_directory_ = candidate;
        break;
    }
    // The destructor does not run when a constructor throws, so the descriptor and the new folder
    // are cleaned up here.
    try {
        owner_fd_ = support::open_exclusive(staging_directory_ / OWNER_NAME);
        if (::flock(owner_fd_, LOCK_EX | LOCK_NB) != 0) {
            throw fs::filesystem_error("flock", staging_directory_ / OWNER_NAME,
                                       std::error_code(errno, std::generic_category()));
        }
    } catch (...) {
        if (owner_fd_ >= 0) ::close(owner_fd_);
        owner_fd_ = -1;
        remove_tree_quietly(staging_directory_);
        throw;
    }
}

// Deletes the staging folder whether or not publish ran. After a successful publish this drops the
// backups of the old set; without one it drops the staged files and leaves the old outputs as they
// were.
OutputTransaction::~OutputTransaction() noexcept {
    if (!preserve_for_recovery_ && !staging_directory_.empty()) remove_staging_folder(staging_directory_);
    // Closing the owner's lock last: until here no recovery touches the folder.
    if (owner_fd_ >= 0) ::close(owner_fd_);
}

// Registers an output and returns the path in the staging folder where the caller must write it.
// The file takes its final name only in publish.
fs::path OutputTransaction::stage(const fs::path& final_path) {
    const fs::path final = fs::absolute(final_path).lexically_normal();
    const std::string name = final.filename().native();
    if (name.empty() || name == "." || name == ".." ||
        support::resolve_path(final.parent_path()).native() != directory_.native()) {
        throw DatasetError("A managed output cannot be published outside its output directory");
    }
    const fs::path staged = staging_directory_ / name;
    // Staging the same output twice keeps one entry, so publish does not try to move a single
    // staged file two times.
    for (auto& entry : staged_) {
        if (entry.first.native() == final.native()) {
            entry.second = staged;
            return staged;
        }
    }
    staged_.emplace_back(final, staged);
    return staged;
}

// Replaces the old set by the staged files. managed_paths names the outputs that belong to the
// set, including those this run did not make: a flattened map left from another radius is moved to
// the backups and has no successor.
void OutputTransaction::publish(const std::vector<fs::path>& managed_paths, const PublishPoll& poll) {
    std::vector<std::string> missing;
    for (const auto& [final, staged] : staged_) {
        std::error_code ec;
        // Checked before the lock is taken or any old file is touched, so an unfinished run leaves
        // the previous set alone.
        if (!fs::is_regular_file(fs::status(staged, ec))) missing.push_back(final.filename().native());
    }
    if (!missing.empty()) throw DatasetError("Processing did not finish every requested output: " + join(missing, ", "));

    std::vector<fs::path> previous;
    auto add_previous = [&](const fs::path& p) {
        for (const auto& q : previous) {
            if (q.native() == p.native()) return;
        }
        previous.push_back(p);
    };
    for (const auto& p : managed_paths) add_previous(p);
    // A staged file may also be in managed_paths. add_previous drops the repeat, since a second
    // backup of the same path would fail when the file has already been moved.
    for (const auto& entry : staged_) add_previous(entry.first);
    std::stable_sort(previous.begin(), previous.end(), name_order_less);
    std::vector<std::pair<fs::path, fs::path>> order = staged_;
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return name_order_less(a.first, b.first); });

    // Held to the end of the publish step: no other run's moves interleave with these.
    const OutputLock lock(directory_, poll);
    const fs::path backup_folder = staging_directory_ / "previous";
    // An existing folder is refused, so a transaction does not mix the backups of two publish
    // attempts.
    checked_mkdir(backup_folder);

    std::vector<std::pair<fs::path, fs::path>> backed_up;
    std::vector<fs::path> published;
    try {
        // Every member is examined, and every move journaled, before the first move.
        Journal journal;
        std::vector<fs::path> to_back_up;
        for (const auto& path : previous) {
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0) {
                // Nothing has this name yet, so there is nothing to back up. A first run therefore
                // journals only its publishes.
                if (errno == ENOENT) continue;
                throw fs::filesystem_error("stat", path, std::error_code(errno, std::generic_category()));
            }
            if (S_ISLNK(st.st_mode)) {
                throw DatasetError("Managed output path is a symbolic link and was not changed: " + support::path_text(path));
            }
            if (!S_ISREG(st.st_mode)) {
                throw DatasetError("Managed output path is not a regular file and was not changed: " +
                                   support::path_text(path));
            }
            journal.backups.push_back({path.filename().native(), static_cast<uint64_t>(st.st_dev),
                                       static_cast<uint64_t>(st.st_ino)});
            // Filled together with journal.backups, so the renames below are exactly those that
            // were recorded.
            to_back_up.push_back(path);
        }
        for (const auto& [final, staged] : order) {
            struct stat st {};
            if (::lstat(staged.c_str(), &st) != 0) {
                throw fs::filesystem_error("stat", staged, std::error_code(errno, std::generic_category()));
            }
            journal.publishes.push_back({final.filename().native(), static_cast<uint64_t>(st.st_dev),
                                         static_cast<uint64_t>(st.st_ino)});
        }
        write_journal(staging_directory_, journal);

        for (const auto& path : to_back_up) {
            // poll may throw to cancel between moves; the handler below then restores the old set
            // just as for a failed rename.
            if (poll) poll();
            const fs::path backup = backup_folder / path.filename();
            checked_rename(path, backup);
            // Recorded only after the rename has succeeded, so a rollback touches only moves that
            // took place. The same holds for `published`.
            backed_up.emplace_back(path, backup);
        }
        for (const auto& [final, staged] : order) {
            if (poll) poll();
            checked_rename(staged, final);
            published.push_back(final);
        }
    } catch (...) {
        // Kept in a variable because the handlers inside the rollback have exceptions of their
        // own, and the original one must still be reported.
        const std::exception_ptr interrupting = std::current_exception();
        std::vector<std::string> rollback_errors;
        // New files are removed before the backups return, since both use the same names. One
        // failure is noted and the rest still tried, so that as much as possible is restored.
        for (auto it = published.rbegin(); it != published.rend(); ++it) {
            try {
                checked_remove(*it);
            } catch (const std::system_error& e) {
                rollback_errors.push_back("remove " + it->filename().native() + ": " + os_error_text(e));
            }
        }
        for (auto it = backed_up.rbegin(); it != backed_up.rend(); ++it) {
            try {
                checked_rename(it->second, it->first);
            } catch (const std::system_error& e) {
                rollback_errors.push_back("restore " + it->first.filename().native() + ": " + os_error_text(e));
            }
        }
        if (!rollback_errors.empty()) {
            // The journal stays with the backups: a later run's recovery retries the restores.
            preserve_for_recovery_ = true;
            // Reports the failed rollback steps and where the backups are, with the original
            // exception attached as the cause.
            raise_with_cause(DatasetError("Could not publish or fully restore the previous output set. Recovery files "
                                          "remain in " +
                                          support::path_text(backup_folder) + ": " + join(rollback_errors, "; ")),
                             interrupting);
        }
        remove_tree_quietly(staging_directory_ / JOURNAL_NAME);
        // A system error becomes a DatasetError with its reason. An exception of another type,
        // such as a cancellation thrown by poll, passes through unchanged.
        try {
            std::rethrow_exception(interrupting);
        } catch (const std::system_error& e) {
            raise_from_current(DatasetError("Could not publish the completed output set: " + os_error_text(e)));
        }
    }
}

void recover_output_folder(const fs::path& directory, const PublishPoll& while_waiting) {
    const fs::path resolved = support::resolve_path(directory);
    // Without staging folders there is nothing to do, and no lock file is made.
    if (staging_folders(resolved).empty()) return;
    const OutputLock lock(resolved, while_waiting);
    // The list is read again under the lock, because the first look was made without it and
    // another run may have removed or recovered folders while this one waited.
    for (const auto& staging : staging_folders(resolved)) recover_staging_folder(resolved, staging);
}

// Recovers the output folders directly under `root`, in path order. A folder whose old set cannot
// be restored throws, and the folders after it are not visited in this call.
void recover_dataset_outputs(const fs::path& root, const PublishPoll& while_waiting) {
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (is_output_folder_name(it->path().filename().native()) && it->is_directory(type_ec)) {
            folders.push_back(it->path());
        }
    }
    std::sort(folders.begin(), folders.end());
    for (const auto& folder : folders) recover_output_folder(folder, while_waiting);
}

void write_output(const fs::path& target, const std::function<void()>& write) {
    fs::path folder = target.parent_path();
    // A staged target lies one level below the output folder. Stepping up hands write_in_folder
    // the folder the user knows instead of the temporary one.
    if (support::path_name(folder).starts_with(STAGE_PREFIX)) folder = folder.parent_path();
    write_in_folder(target, folder, write);
}

// ---------------------------------------------------------------------------------------------
// Input snapshot

InputSignature snapshot_input_files(const std::vector<fs::path>& paths) {
    // Records size and modification time under the resolved path. Contents are not read, so a
    // later check notices a change only if it alters one of the two.
    InputSignature signature;
    for (const auto& p : paths) {
        const fs::path resolved = support::resolve_path(p);
        std::pair<int64_t, int64_t> value;
        try {
            const support::FileStat st = support::file_stat(resolved);
            value = {st.size, st.modified_ns};
        } catch (const std::system_error&) {
            raise_from_current(DatasetError("Could not inspect processing input: " + support::path_text(resolved)));
        }
        bool replaced = false;
        // Two spellings of one file resolve to the same path and share one entry, which holds the
        // latest values.
        for (auto& entry : signature.entries) {
            if (entry.first.native() == resolved.native()) {
                entry.second = value;
                replaced = true;
                break;
            }
        }
        if (!replaced) signature.entries.emplace_back(resolved, value);
    }
    return signature;
}

// Compares each input with its recorded size and time and throws at the first difference. The
// error text says that no new output was published, so this has to be called before publish.
void verify_input_snapshot(const InputSignature& signatures) {
    for (const auto& [path, expected] : signatures.entries) {
        const std::string name = support::path_name(path);
        std::pair<int64_t, int64_t> actual;
        try {
            const support::FileStat st = support::file_stat(path);
            actual = {st.size, st.modified_ns};
        } catch (const std::system_error&) {
            raise_from_current(DatasetError("Processing input disappeared during the job: " + name));
        }
        if (actual != expected) {
            throw DatasetError("Processing input " + name +
                               " changed during the job. No new output was published; run the dataset again.");
        }
    }
}

// Checks whether the inputs explain a failure: first a changed or vanished file, then one that can
// no longer be read. It returns normally if neither applies, and the caller still has the original
// failure to report.
void verify_inputs_after_failure(const InputSignature& signatures) {
    verify_input_snapshot(signatures);
    for (const auto& entry : signatures.entries) {
        try {
            support::check_access(entry.first, support::FileUse::read);
        } catch (const std::system_error& e) {
            raise_from_current(DatasetError(
                support::refusal_sentence("Processing input", entry.first, support::FileUse::read, e.code())));
        }
    }
}

// Turns a system error from creating the folder into a DatasetError worded for the user; `root` is
// passed along for the wording only.
void create_dataset_folder(const fs::path& root, const fs::path& folder) {
    try {
        support::create_directories(folder);
    } catch (const std::system_error& e) {
        raise_from_current(
            DatasetError(support::refusal_sentence("Folder", folder, support::FileUse::write, e.code(), root)));
    }
}

}  // namespace morvane_capture::detail
