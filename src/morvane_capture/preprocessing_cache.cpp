// Strip cache entries: keys, the two files of an entry, reading one strip, validity, listing,
// writing, and removal of what cannot be an entry. Nothing here follows a link inside a cache.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include <fcntl.h>
#include <mntent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/image_io_detail.h"
#include "morvane_capture/preprocessing_detail.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/hashing.h"
#include "morvane_capture/support/ids.h"
#include "morvane_capture/support/json_writer.h"
#include "morvane_capture/support/mapped_file.h"
#include "morvane_capture/support/npy.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/text.h"

namespace morvane_capture::detail {

// ---------------------------------------------------------------- items of a cache folder

namespace {

// lstat: the status of the item itself, never of what a link points to.
bool lstat_item(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

std::optional<int64_t> modified_ns_of(const fs::path& p) {
    struct stat st {};
    if (!lstat_item(p, st)) return std::nullopt;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + static_cast<int64_t>(st.st_mtim.tv_nsec);
}

// The two-digit folder and the entry folder are real folders (never links).
bool entry_is_real(const fs::path& entry) {
    return is_real_directory(entry.parent_path()) && is_real_directory(entry);
}

}  // namespace

fs::path strip_trailing_separators(fs::path p) {
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

bool is_real_directory(const fs::path& p) {
    struct stat st {};
    return lstat_item(p, st) && S_ISDIR(st.st_mode);
}

bool is_real_file(const fs::path& p) {
    struct stat st {};
    return lstat_item(p, st) && S_ISREG(st.st_mode);
}

namespace {

// The names of the files an entry is made of.
bool is_entry_file_name(const std::string& name) {
    if (name == "processed.npy" || name == "metadata.json") return true;
    // A writer's temporary files: "processed." or "metadata.", its own unique part, ".tmp".
    for (const std::string_view start : {std::string_view("processed."), std::string_view("metadata.")}) {
        if (name.size() > start.size() + 4 && name.starts_with(start) && name.ends_with(".tmp")) return true;
    }
    return false;
}

}  // namespace

bool remove_entry_folder(const fs::path& entry) {
    try {
        support::fs_checkpoint(support::FsOp::remove, entry);
    } catch (const std::system_error&) {
        return false;
    }
    if (!is_real_directory(entry)) return false;
    // Only what a writer puts there goes; the folder follows when that leaves it empty. Whatever
    // else it holds is not the cache's to delete, and keeps the folder.
    std::vector<fs::path> own;
    std::error_code ec;
    for (fs::directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec)) {
        if (is_entry_file_name(it->path().filename().native())) own.push_back(it->path());
    }
    if (ec) return false;
    bool removed = true;
    for (const fs::path& item : own) {
        if (is_real_directory(item)) {
            // A folder under a file's name: the write of that file could never succeed.
            std::error_code tree;
            fs::remove_all(item, tree);  // never follows a link inside
            removed = removed && !tree;
        } else {
            removed = support::remove_file_quietly(item) && removed;  // a link goes, not its target
        }
    }
    ::rmdir(entry.c_str());
    return removed;
}

bool cache_folder_is_real(const fs::path& cache_directory) {
    const fs::path cache = strip_trailing_separators(cache_directory);
    if (!is_real_directory(cache)) return false;
    return !is_dataset_cache_folder(cache) || is_real_directory(strip_trailing_separators(cache.parent_path()));
}

bool is_dataset_cache_folder(const fs::path& cache_directory) {
    const fs::path cache = strip_trailing_separators(cache_directory);
    return cache.filename() == "processed-v" + std::to_string(STRIP_CACHE_VERSION) &&
           strip_trailing_separators(cache.parent_path()).filename() == ".morvane-cache";
}

void clear_place_of_cache_folder(const fs::path& folder) {
    struct stat st {};
    // Nothing there, or a folder above it that is not one (cleared by its own caller first).
    if (!lstat_item(folder, st) || S_ISDIR(st.st_mode)) return;
    // A link, even to a folder, would put the cache, and everything it deletes, elsewhere.
    support::remove_file_quietly(folder);
}

void remove_entry_path(const fs::path& entry) {
    struct stat st {};
    const fs::path bucket = entry.parent_path();
    if (lstat_item(bucket, st) && !S_ISDIR(st.st_mode)) {
        // No entry can live under it; unlink never follows a link.
        support::remove_file_quietly(bucket);
        return;
    }
    if (!lstat_item(entry, st)) return;
    if (S_ISDIR(st.st_mode)) {
        remove_entry_folder(entry);
    } else {
        support::remove_file_quietly(entry);
    }
}

uint64_t entry_disk_bytes(const fs::path& entry) {
    uint64_t total = 0;
    std::error_code ec;
    for (fs::directory_iterator it(entry, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (is_entry_file_name(it->path().filename().native()) && lstat_item(it->path(), st) &&
            S_ISREG(st.st_mode) && st.st_nlink == 1) {
            total += static_cast<uint64_t>(st.st_blocks) * 512u;
        }
    }
    return total;
}

bool entry_in_use(const fs::path& entry) {
    const int fd = ::open((entry / "processed.npy").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return false;  // no image file: nobody can have it mapped
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    const bool busy = r != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return busy;
}

std::optional<fs::path> mount_point_of(const fs::path& path) {
    const fs::path resolved = fs::weakly_canonical(fs::absolute(path));
    FILE* table = ::setmntent("/proc/self/mounts", "r");
    if (!table) return std::nullopt;
    std::optional<fs::path> best;
    size_t best_parts = 0;
    struct mntent item {};
    char buffer[4096];
    while (::getmntent_r(table, &item, buffer, sizeof buffer)) {
        const fs::path mount(item.mnt_dir);
        // Component-wise prefix: /data is not a prefix of /database.
        auto m = mount.begin();
        auto r = resolved.begin();
        size_t parts = 0;
        for (; m != mount.end() && r != resolved.end() && *m == *r; ++m, ++r) ++parts;
        const bool prefix = m == mount.end() || (std::next(m) == mount.end() && m->empty());
        // Later lines mount over earlier ones at the same point: keep the last of equal length.
        if (prefix && (!best || parts >= best_parts)) {
            best = strip_trailing_separators(mount);
            best_parts = parts;
        }
    }
    ::endmntent(table);
    return best;
}

// ---------------------------------------------------------------- keys

namespace {

struct SignedPath {
    PathSignature signature;
    FileIdentity identity;
};

SignedPath signed_path(const fs::path& path) {
    fs::path resolved = support::resolve_path(path);
    support::FileStat st = support::file_stat(resolved);
    return SignedPath{PathSignature{resolved.native(), st.size, st.modified_ns},
                      FileIdentity{st.device, st.inode, st.changed_ns}};
}

}  // namespace

std::optional<PathSignature> path_signature(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    return signed_path(*path).signature;
}

std::string cache_key_text(const PathSignature& source, const std::optional<PathSignature>& correction,
                           int64_t resolution, double gamma) {
    using support::JsonValue;
    auto signature = [](const PathSignature& s) {
        return JsonValue::object({{"modified_ns", JsonValue(s.modified_ns)},
                                  {"path", JsonValue(s.path)},
                                  {"size", JsonValue(s.size)}});
    };
    JsonValue spec = JsonValue::object({
        {"correction", correction ? signature(*correction) : JsonValue(nullptr)},
        {"gamma", JsonValue(support::py_float_hex(gamma))},
        {"resolution", JsonValue(resolution)},
        {"source", signature(source)},
        {"version", JsonValue(STRIP_CACHE_VERSION)},
    });
    return support::to_json_text(spec, support::compact_ascii_json());
}

CacheAddress cache_address(const fs::path& filename, const std::optional<fs::path>& correction_filename,
                           int64_t resolution, double gamma) {
    const SignedPath source = signed_path(filename);
    std::optional<SignedPath> correction;
    if (correction_filename) correction = signed_path(*correction_filename);
    std::optional<PathSignature> correction_signature;
    std::optional<FileIdentity> correction_identity;
    if (correction) {
        correction_signature = correction->signature;
        correction_identity = correction->identity;
    }
    return CacheAddress{
        support::sha256_hex(cache_key_text(source.signature, correction_signature, resolution, gamma)),
        EntrySources{source.identity, correction_identity}};
}

std::string cache_key(const fs::path& filename, const std::optional<fs::path>& correction_filename,
                      int64_t resolution, double gamma) {
    return cache_address(filename, correction_filename, resolution, gamma).key;
}

fs::path cache_entry(const fs::path& cache_directory, const std::string& cache_key) {
    return cache_directory / cache_key.substr(0, 2) / cache_key.substr(2);
}

std::string cache_identity(const fs::path& cache_directory) {
    return strip_trailing_separators(fs::weakly_canonical(fs::absolute(cache_directory))).native();
}

EntryShape processed_shape(const fs::path& filename, int64_t resolution) {
    auto [width, height] = image_dimensions(filename);
    if (resolution > 0) std::tie(width, height) = scaled_dimensions(width, height, resolution);
    return {height, width, 3};
}

int64_t estimated_cache_bytes(const fs::path& filename, int64_t resolution) {
    return estimated_cache_bytes(processed_shape(filename, resolution));
}

int64_t estimated_cache_bytes(const EntryShape& shape) { return shape[0] * shape[1] * shape[2] * 4 + 4096; }

namespace {

// The float working image and every float image derived from it: three 32-bit channels.
constexpr uint64_t FLOAT_BYTES_PER_PIXEL = 12;

struct DecodeFigures {
    uint64_t pixel_bytes;  // the decoded RGB image, per source pixel
    uint64_t peak_bytes;   // what decoding the file holds at its peak
};

bool has_jpeg_suffix(const fs::path& path) {
    std::string suffix = support::path_suffix(path);
    for (char& c : suffix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return suffix == ".jpg" || suffix == ".jpeg";
}

DecodeFigures decode_figures(const fs::path& path, uint64_t pixels) {
    // PNG and TIFF keep their depth (up to 16 bits), JPEG is 8-bit. The whole encoded file is
    // held while it decodes; a recorded orientation turns a copy of the image once the file's
    // bytes are freed.
    const bool depth_preserving = has_depth_preserving_suffix(path);
    if (depth_preserving || has_jpeg_suffix(path)) {
        const uint64_t pixel_bytes = depth_preserving ? 6 : 3;
        const uint64_t image = pixels * pixel_bytes;
        std::error_code ec;
        const uintmax_t size = fs::file_size(path, ec);
        const uint64_t file_bytes = ec ? 0 : static_cast<uint64_t>(size);
        return {pixel_bytes, image + std::max(file_bytes, image)};
    }
    // Everything else is offered to LibRaw, which holds the raw plane and its own four-channel
    // 16-bit image beside the result.
    constexpr uint64_t RAW_DECODE_BYTES_PER_PIXEL = 16;
    return {6, pixels * RAW_DECODE_BYTES_PER_PIXEL};
}

uint64_t pixel_count(std::pair<int64_t, int64_t> size) {
    return static_cast<uint64_t>(size.first) * static_cast<uint64_t>(size.second);
}

}  // namespace

uint64_t estimated_working_bytes(const fs::path& filename, const std::optional<fs::path>& correction_filename,
                                 int64_t resolution) {
    const auto source_size = image_dimensions(filename);
    const uint64_t source = pixel_count(source_size);
    const uint64_t processed =
        resolution > 0 ? pixel_count(scaled_dimensions(source_size.first, source_size.second, resolution)) : source;
    const DecodeFigures capture = decode_figures(filename, source);
    // The phases of a build, each holding what the next one needs: decoding; the resample, in
    // the decoded type; the float working image beside the integer image it comes from (an
    // integer capture maps straight into it, so nothing else of full size is held).
    uint64_t peak = capture.peak_bytes;
    if (resolution > 0) peak = std::max(peak, (source + processed) * capture.pixel_bytes);
    peak = std::max(peak, processed * (capture.pixel_bytes + FLOAT_BYTES_PER_PIXEL));
    if (correction_filename) {
        // The flat-surface photo is decoded, blurred (the blur's output beside its input),
        // resampled and applied beside the working image. It is sized as its capture, which it
        // must match, so that a photo that cannot be read fails where its preparation reads it.
        const uint64_t flat_source = source;
        const DecodeFigures flat = decode_figures(*correction_filename, flat_source);
        uint64_t flat_peak = std::max(flat.peak_bytes, 2 * flat_source * flat.pixel_bytes);
        if (resolution > 0) flat_peak = std::max(flat_peak, (flat_source + processed) * flat.pixel_bytes);
        peak = std::max(peak, processed * FLOAT_BYTES_PER_PIXEL + flat_peak);
    }
    return peak;
}

// ---------------------------------------------------------------- reading

namespace {

// Reads a small text file without following a link; nullopt on any failure.
std::optional<std::string> read_small_file(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[4096];
    bool ok = true;
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > (1u << 20)) {  // metadata is a few hundred bytes
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok) return std::nullopt;
    return out;
}

std::optional<nlohmann::json> read_metadata(const fs::path& entry) {
    auto text = read_small_file(entry / "metadata.json");
    if (!text) return std::nullopt;
    // The file is UTF-8 without a byte-order mark.
    if (text->size() >= 3 && text->compare(0, 3, "\xEF\xBB\xBF") == 0) return std::nullopt;
    nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    return doc;
}

bool metadata_names(const nlohmann::json& doc, const std::string& cache_key) {
    auto version = doc.find("version");
    if (version == doc.end() || !version->is_number() || version->get<double>() != STRIP_CACHE_VERSION) return false;
    auto key = doc.find("cache_key");
    return key != doc.end() && key->is_string() && key->get_ref<const std::string&>() == cache_key;
}

// Identities are written as signed 64-bit integers (the bits of device and inode numbers kept).
int64_t as_written(uint64_t v) { return static_cast<int64_t>(v); }

bool integer_member_is(const nlohmann::json& object, const char* name, int64_t expected) {
    auto it = object.find(name);
    if (it == object.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
        return expected >= 0 && it->get<uint64_t>() == static_cast<uint64_t>(expected);
    }
    return it->get<int64_t>() == expected;
}

bool identity_matches(const nlohmann::json& doc, const char* member, const std::optional<FileIdentity>& expected) {
    auto it = doc.find(member);
    if (it == doc.end()) return false;  // written before identities were recorded
    if (!expected) return it->is_null();
    return it->is_object() && integer_member_is(*it, "ctime_ns", expected->ctime_ns) &&
           integer_member_is(*it, "device", as_written(expected->device)) &&
           integer_member_is(*it, "inode", as_written(expected->inode));
}

bool sources_match(const nlohmann::json& doc, const EntrySources& sources) {
    return identity_matches(doc, "source_file", sources.source) &&
           identity_matches(doc, "correction_file", sources.correction);
}

bool shape_matches(const nlohmann::json& doc, const std::vector<int64_t>& shape) {
    auto it = doc.find("shape");
    if (it == doc.end() || !it->is_array() || it->size() != shape.size()) return false;
    for (size_t k = 0; k < shape.size(); ++k) {
        const auto& v = (*it)[k];
        if (!v.is_number()) return false;
        if (v.is_number_float() ? v.get<double>() != static_cast<double>(shape[k])
            : v.is_number_unsigned() ? v.get<uint64_t>() != static_cast<uint64_t>(shape[k])
                                     : v.get<int64_t>() != shape[k]) {
            return false;
        }
    }
    return true;
}

struct OpenedEntry {
    std::shared_ptr<const support::MappedFile> file;
    support::NpyHeader header;
};

// Opens an entry the way a reader needs it: both files regular, metadata naming this version,
// this key and these source files, a little-endian 32-bit float row-major array of the shape
// the capture gives, which the metadata's shape equals too, its data aligned as our writer
// aligns it and nothing after it.
// nullopt for every failure of what the entry holds, and while the entry is being removed.
std::optional<OpenedEntry> open_entry(const fs::path& cache_directory, const std::string& cache_key,
                                      const EntrySources& sources, const EntryShape& shape,
                                      support::MappedFile::Hold hold) {
    const fs::path entry = cache_entry(cache_directory, cache_key);
    // Reached through a linked folder, even a sound entry lies outside the cache.
    if (!entry_is_real(entry)) return std::nullopt;
    if (!is_real_file(entry / "metadata.json") || !is_real_file(entry / "processed.npy")) return std::nullopt;
    auto doc = read_metadata(entry);
    if (!doc || !metadata_names(*doc, cache_key) || !sources_match(*doc, sources)) return std::nullopt;
    // Header and metadata may agree on another shape (an entry edited, or copied in from another
    // dataset): the key and the sources cannot tell, and its pixels would be read as this
    // capture's.
    const std::vector<int64_t> expected(shape.begin(), shape.end());
    if (!shape_matches(*doc, expected)) return std::nullopt;
    std::shared_ptr<const support::MappedFile> file;
    try {
        file = support::MappedFile::open(entry / "processed.npy", hold);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    auto header = support::parse_npy(file->bytes());
    if (!header || header->descr != "<f4" || header->fortran_order || header->shape.size() != 3) return std::nullopt;
    // Exactly the header and the data it announces: bytes put in after the header would shift
    // every pixel read through it.
    if (file->size() != header->data_offset + header->data_bytes) return std::nullopt;
    // Floats read through the view must be aligned; a file we wrote always is.
    if (header->data_offset % support::NPY_DATA_ALIGNMENT != 0) return std::nullopt;
    if (header->shape != expected) return std::nullopt;
    for (int64_t d : header->shape) {
        if (d > std::numeric_limits<int>::max()) return std::nullopt;
    }
    if (header->shape[2] < 1 || header->shape[2] > CV_CN_MAX) return std::nullopt;
    return OpenedEntry{std::move(file), std::move(*header)};
}

}  // namespace

std::vector<std::pair<fs::path, int64_t>> cache_entries(const fs::path& cache_directory) {
    std::vector<std::pair<fs::path, int64_t>> out;
    // A link is never a folder here, the cache's own included, so nothing outside the cache is
    // listed or removed.
    if (!cache_folder_is_real(cache_directory)) return out;
    for (const auto& bucket : fs::directory_iterator(cache_directory)) {
        if (!is_real_directory(bucket.path())) continue;
        for (const auto& item : fs::directory_iterator(bucket.path())) {
            const fs::path entry = item.path();
            if (!is_real_directory(entry)) continue;
            if (!is_real_file(entry / "processed.npy") || !is_real_file(entry / "metadata.json")) {
                remove_entry_folder(entry);
                continue;
            }
            auto image_time = modified_ns_of(entry / "processed.npy");
            auto metadata_time = modified_ns_of(entry / "metadata.json");
            if (!image_time || !metadata_time) continue;
            out.emplace_back(entry, std::max(*image_time, *metadata_time));
        }
    }
    return out;
}

bool valid_cache_entry(const fs::path& cache_directory, const std::string& cache_key, const EntrySources& sources,
                       const EntryShape& shape) {
    return open_entry(cache_directory, cache_key, sources, shape, support::MappedFile::Hold::mapping_only).has_value();
}

namespace {

// Another version's folder goes entry by entry, then the folders that leaves empty; whatever
// else it holds stays where it is, and links in it are never walked.
void remove_version_folder(const fs::path& folder) {
    try {
        support::fs_checkpoint(support::FsOp::remove, folder);
    } catch (const std::system_error&) {
        return;
    }
    std::error_code ec;
    for (fs::directory_iterator bucket(folder, ec), end; !ec && bucket != end; bucket.increment(ec)) {
        if (!is_real_directory(bucket->path())) continue;
        std::error_code inner;
        for (fs::directory_iterator entry(bucket->path(), inner); !inner && entry != end; entry.increment(inner)) {
            if (is_real_directory(entry->path())) remove_entry_folder(entry->path());
        }
        ::rmdir(bucket->path().c_str());
    }
    ::rmdir(folder.c_str());
}

}  // namespace

void remove_obsolete_cache_versions(const fs::path& cache_directory) {
    if (!is_dataset_cache_folder(cache_directory)) return;
    const fs::path cache = strip_trailing_separators(cache_directory);
    const std::string own_name = cache.filename().native();
    const fs::path parent = cache.parent_path();
    // Reached through a link, the folders beside the cache are somebody else's.
    if (!is_real_directory(strip_trailing_separators(parent))) return;
    for (const auto& item : fs::directory_iterator(parent)) {
        const std::string name = item.path().filename().native();
        if (name.rfind("processed-v", 0) != 0 || name == own_name) continue;
        const std::string suffix = name.substr(std::strlen("processed-v"));
        bool digits = !suffix.empty() &&
                      std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits && is_real_directory(item.path())) remove_version_folder(item.path());
    }
}

cv::Mat crop_region(const cv::Mat& image, const std::optional<CropBox>& crop_box) {
    if (!crop_box) return image;
    const auto [left, top, right, bottom] = *crop_box;
    const int64_t height = image.rows, width = image.cols;
    if (left < 0 || top < 0 || right > width || bottom > height || left >= right || top >= bottom) {
        throw DatasetError("Capture mask crop " + crop_box_text(*crop_box) + " is outside the processed image size " +
                           std::to_string(width) + "x" + std::to_string(height));
    }
    return image(cv::Range(static_cast<int>(top), static_cast<int>(bottom)),
                 cv::Range(static_cast<int>(left), static_cast<int>(right)));
}

std::optional<Strip> load_cached_strip(const fs::path& cache_directory, const std::string& cache_key,
                                       const EntrySources& sources, const EntryShape& shape, int64_t read_position,
                                       int64_t strip_height, const std::optional<CropBox>& crop_box) {
    auto opened = open_entry(cache_directory, cache_key, sources, shape, support::MappedFile::Hold::shared_lock);
    if (!opened) return std::nullopt;
    // The mapping is read-only: the view must never be written through.
    void* first = const_cast<unsigned char*>(opened->file->data()) + opened->header.data_offset;
    cv::Mat whole(static_cast<int>(shape[0]), static_cast<int>(shape[1]),
                  CV_MAKETYPE(CV_32F, static_cast<int>(shape[2])), first);
    cv::Mat region = crop_region(whole, crop_box);
    cv::Mat strip = crop_strip(region, read_position, strip_height);
    const fs::path metadata = cache_entry(cache_directory, cache_key) / "metadata.json";
    ::utimensat(AT_FDCWD, metadata.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
    return Strip{strip, opened->file};
}

// ---------------------------------------------------------------- writing

std::string metadata_text(const std::string& cache_key, const EntrySources& sources,
                          const std::vector<int64_t>& shape) {
    using support::JsonValue;
    auto identity = [](const std::optional<FileIdentity>& id) {
        if (!id) return JsonValue(nullptr);
        return JsonValue::object({{"ctime_ns", JsonValue(id->ctime_ns)},
                                  {"device", JsonValue(as_written(id->device))},
                                  {"inode", JsonValue(as_written(id->inode))}});
    };
    JsonValue::Array dims;
    for (int64_t d : shape) dims.emplace_back(d);
    JsonValue doc = JsonValue::object({
        {"cache_key", JsonValue(cache_key)},
        {"correction_file", identity(sources.correction)},
        {"dtype", JsonValue("float32")},
        {"shape", JsonValue::array(std::move(dims))},
        {"source_file", identity(sources.source)},
        {"version", JsonValue(STRIP_CACHE_VERSION)},
    });
    return support::to_json_text(doc) + "\n";
}

namespace {

// Called while `e` is being handled, which becomes the refusal's cause.
[[noreturn]] void raise_cache_write_failure(const fs::path& cache_directory, const std::system_error& e) {
    raise_from_current(
        DatasetError("Could not write the strip cache under " + cache_directory.string() + ": " + e.code().message()));
}

}  // namespace

void write_cached_image(const fs::path& cache_directory, const std::string& cache_key, const EntrySources& sources,
                        const cv::Mat& image) {
    if (image.depth() != STRIP_CACHE_DTYPE || image.dims != 2) {
        throw std::invalid_argument("The strip cache stores 32-bit float images only");
    }
    const fs::path entry = cache_entry(cache_directory, cache_key);
    try {
        // Never write through (or create folders behind) a link planted in the cache.
        for (const fs::path& item : {entry.parent_path(), entry}) {
            struct stat st {};
            if (lstat_item(item, st) && !S_ISDIR(st.st_mode))
                throw std::system_error(ELOOP, std::generic_category(), item.string());
        }
        // A bucket folder another user made, or one made read-only, refuses the entry like any
        // other write.
        support::create_directories(entry);
    } catch (const std::system_error& e) {
        raise_cache_write_failure(cache_directory, e);
    }

    const std::string unique = std::to_string(::getpid()) + "-" + support::random_uuid_hex();
    const fs::path temporary_image = entry / ("processed." + unique + ".tmp");
    const fs::path temporary_metadata = entry / ("metadata." + unique + ".tmp");
    const std::vector<int64_t> shape{image.rows, image.cols, image.channels()};
    const std::string metadata = metadata_text(cache_key, sources, shape);
    const int64_t image_bytes = static_cast<int64_t>(image.total() * image.elemSize());

    struct Cleanup {
        const fs::path& a;
        const fs::path& b;
        ~Cleanup() {
            support::remove_file_quietly(a);
            support::remove_file_quietly(b);
        }
    } cleanup{temporary_image, temporary_metadata};

    auto write_file = [](const fs::path& path, auto&& write_body) {
        int fd = support::open_exclusive(path);
        try {
            write_body(fd);
        } catch (...) {
            ::close(fd);
            throw;
        }
        support::close_fd(fd, path);
    };

    try {
        const uint64_t free_bytes = support::available_space(cache_directory);
        const uint64_t needed_free =
            static_cast<uint64_t>(image_bytes) + static_cast<uint64_t>(STRIP_CACHE_FREE_SPACE_RESERVE);
        if (free_bytes < needed_free) {
            throw DatasetError(
                "Free disk space changed while preparing the processing cache. About " +
                support::format_fixed(static_cast<double>(image_bytes) / BYTES_PER_GIB, 1) +
                " GiB is still needed; free space and retry.");
        }
        if (!entry_is_real(entry)) throw std::system_error(ELOOP, std::generic_category(), entry.string());
        write_file(temporary_image, [&](int fd) {
            const std::string header = support::npy_header("<f4", shape);
            support::write_all(fd, header.data(), header.size(), temporary_image);
            if (image.isContinuous()) {
                support::write_all(fd, image.data, static_cast<size_t>(image_bytes), temporary_image);
            } else {
                const size_t row_bytes = static_cast<size_t>(image.cols) * image.elemSize();
                for (int r = 0; r < image.rows; ++r) support::write_all(fd, image.ptr(r), row_bytes, temporary_image);
            }
        });
        support::rename_replace(temporary_image, entry / "processed.npy");
        write_file(temporary_metadata,
                   [&](int fd) { support::write_all(fd, metadata.data(), metadata.size(), temporary_metadata); });
        support::rename_replace(temporary_metadata, entry / "metadata.json");
    } catch (const std::system_error& e) {
        raise_cache_write_failure(cache_directory, e);
    }
}

}  // namespace morvane_capture::detail
