// Output names, managed output sets, encodings of the dataset job, the output transaction and
// the input snapshot.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>

#include "morvane_capture/errors.h"
#include "morvane_capture/pipeline_detail.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/numeric.h"
#include "morvane_capture/support/paths.h"

namespace morvane_capture::detail {

namespace {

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

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && eat_prefix(a, b); }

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
        std::string_view rest = name;
        if (eat_prefix(rest, label) && eat_prefix(rest, "-") && eat_digits(rest) && iequals(rest, tail)) return true;
    }
    return false;
}

// head + digits + tail
bool matches_digits_form(std::string_view name, std::string_view head, std::string_view tail) {
    return eat_prefix(name, head) && eat_digits(name) && iequals(name, tail);
}

template <class Matcher>
std::vector<fs::path> matching_managed_outputs(const fs::path& directory, Matcher&& matches) {
    std::vector<fs::path> result;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().native();
        if (matches(name)) result.push_back(directory / name);
    }
    return result;
}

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
    const int64_t long_edge = std::max(rows, cols);
    std::vector<FlattenLevel> raw;
    if (options.flatradius != 0) {
        raw.emplace_back("custom", options.flatradius);
    } else {
        for (const auto& [label, divisor] : LEVEL_TABLE) {
            if (options.flatten_level != "all" && options.flatten_level != label) continue;
            raw.emplace_back(label, std::max<int64_t>(1, long_edge / divisor));
        }
    }
    for (auto& level : raw) level.second = services.normalize_flatten_radius(level.second, rows, cols);
    return raw;
}

fs::path depth_source_path(const ProcessingOptions& options, const fs::path& original,
                           const std::map<std::string, fs::path>& flattened_by_level) {
    if (options.depth_source == "normal") return original;
    if (auto it = flattened_by_level.find(options.depth_source); it != flattened_by_level.end()) return it->second;
    throw DatasetError("Displacement source '" + options.depth_source +
                       "' was selected but that flattened normal was not generated");
}

fs::path displacement_output_path(const fs::path& normal_path, const std::string& basename) {
    const std::string stem = support::path_stem(normal_path) + basename;
    std::string output_stem;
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

DatasetNames dataset_output_names(const ProcessingOptions& options, const fs::path& root) {
    DatasetNames names;
    names.set_name = options.basename.empty() ? support::path_name(root) : options.basename;
    const int64_t r = options.resolution_in_pixels;
    if (r == 0) {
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

// ---------------------------------------------------------------------------------------------
// Managed output sets

std::vector<fs::path> dataset_managed_outputs(const fs::path& directory, const std::string& output_name) {
    const std::string head = output_name + "_";
    return matching_managed_outputs(directory, [&](std::string_view name) {
        std::string_view rest = name;
        if (!eat_prefix(rest, head)) return false;
        return iequals(rest, "normal.tif") || iequals(rest, "albedo.exr") || iequals(rest, "displacement.exr") ||
               matches_level_form(rest, "normal.flat-", "px.tif") ||
               matches_level_form(rest, "displacement.flat-", "px.exr");
    });
}

std::vector<fs::path> normal_file_managed_outputs(const fs::path& path, const std::string& basename) {
    const std::string base = support::path_stem(path) + basename;
    const std::string displacement_base = base.ends_with("_normal") ? base.substr(0, base.size() - 7) : base;
    const std::string displacement_name = displacement_output_path(path, basename).filename().native();
    fs::path folder = path.parent_path();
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
    CV_Assert(normals.type() == CV_32FC3);
    cv::Mat out(normals.rows, normals.cols, CV_16UC3);
    cv::parallel_for_(cv::Range(0, normals.rows), [&](const cv::Range& range) {
        for (int r = range.start; r < range.end; ++r) {
            const float* in = normals.ptr<float>(r);
            uint16_t* o = out.ptr<uint16_t>(r);
            for (int i = 0; i < normals.cols * 3; ++i) {
                const float v = in[i];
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

int64_t count_valid_observations(const WordImage& words, size_t light_count, const cv::Mat* mask) {
    if (words.empty() || light_count == 0) return 0;
    const size_t full_words = light_count / 32;
    const uint32_t last_bits = static_cast<uint32_t>(light_count % 32);
    const uint32_t last_mask = last_bits == 0 ? 0u : ((1u << last_bits) - 1u);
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

void remove_tree_quietly(const fs::path& path) noexcept {
    try {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            std::error_code ec;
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

OutputTransaction::OutputTransaction(const fs::path& directory) {
    directory_ = support::resolve_path(directory);
    support::fs_checkpoint(support::FsOp::create_directories, directory_);
    fs::create_directories(directory_);
    while (true) {
        const fs::path candidate = directory_ / (".morvane-stage-" + random_stage_suffix());
        try {
            checked_mkdir(candidate);
        } catch (const fs::filesystem_error& e) {
            if (e.code() == std::errc::file_exists) continue;
            throw;
        }
        staging_directory_ = candidate;
        break;
    }
}

OutputTransaction::~OutputTransaction() noexcept {
    if (!preserve_for_recovery_ && !staging_directory_.empty()) remove_tree_quietly(staging_directory_);
}

fs::path OutputTransaction::stage(const fs::path& final_path) {
    const fs::path final = fs::absolute(final_path).lexically_normal();
    const std::string name = final.filename().native();
    if (name.empty() || name == "." || name == ".." ||
        support::resolve_path(final.parent_path()).native() != directory_.native()) {
        throw DatasetError("A managed output cannot be published outside its output directory");
    }
    const fs::path staged = staging_directory_ / name;
    for (auto& entry : staged_) {
        if (entry.first.native() == final.native()) {
            entry.second = staged;
            return staged;
        }
    }
    staged_.emplace_back(final, staged);
    return staged;
}

void OutputTransaction::publish(const std::vector<fs::path>& managed_paths) {
    std::vector<std::string> missing;
    for (const auto& [final, staged] : staged_) {
        std::error_code ec;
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
    for (const auto& entry : staged_) add_previous(entry.first);
    std::stable_sort(previous.begin(), previous.end(), name_order_less);

    const fs::path backup_folder = staging_directory_ / "previous";
    checked_mkdir(backup_folder);

    std::vector<std::pair<fs::path, fs::path>> backed_up;
    std::vector<fs::path> published;
    try {
        for (const auto& path : previous) {
            const fs::file_status st = fs::symlink_status(path);  // OS errors throw
            if (fs::is_symlink(st)) {
                throw DatasetError("Managed output path is a symbolic link and was not changed: " + support::path_text(path));
            }
            if (!fs::exists(st)) continue;
            if (!fs::is_regular_file(st)) {
                throw DatasetError("Managed output path is not a regular file and was not changed: " +
                                   support::path_text(path));
            }
            const fs::path backup = backup_folder / path.filename();
            checked_rename(path, backup);
            backed_up.emplace_back(path, backup);
        }
        std::vector<std::pair<fs::path, fs::path>> order = staged_;
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return name_order_less(a.first, b.first); });
        for (const auto& [final, staged] : order) {
            checked_rename(staged, final);
            published.push_back(final);
        }
    } catch (...) {
        const std::exception_ptr interrupting = std::current_exception();
        std::vector<std::string> rollback_errors;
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
            preserve_for_recovery_ = true;
            raise_with_cause(DatasetError("Could not publish or fully restore the previous output set. Recovery files "
                                          "remain in " +
                                          support::path_text(backup_folder) + ": " + join(rollback_errors, "; ")),
                             interrupting);
        }
        try {
            std::rethrow_exception(interrupting);
        } catch (const std::system_error& e) {
            raise_from_current(DatasetError("Could not publish the completed output set: " + os_error_text(e)));
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Input snapshot

InputSignature snapshot_input_files(const std::vector<fs::path>& paths) {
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

}  // namespace morvane_capture::detail
