#include "morvane_capture/preprocessing.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/preprocessing_detail.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/hashing.h"
#include "morvane_capture/support/ids.h"
#include "morvane_capture/support/json_writer.h"
#include "morvane_capture/support/mapped_file.h"
#include "morvane_capture/support/npy.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/text.h"

namespace morvane_capture {

namespace {

constexpr double GIB = 1073741824.0;

std::string crop_box_text(const CropBox& box) { return support::tuple_text({box[0], box[1], box[2], box[3]}); }

int64_t ceil_div_double(int64_t rows, int64_t strip_height) {
    return static_cast<int64_t>(std::ceil(static_cast<double>(rows) / static_cast<double>(strip_height)));
}

}  // namespace

// ---------------------------------------------------------------- scaling and strips

std::pair<int64_t, int64_t> scaled_dimensions(int64_t width, int64_t height, int64_t resolution) {
    if (width < 1 || height < 1) {
        throw DatasetError("Cannot scale an empty image (" + std::to_string(width) + "x" + std::to_string(height) +
                           ")");
    }
    if (resolution < 1) throw DatasetError("Processing resolution must be greater than zero when scaling");
    if (height > width) {
        auto q = static_cast<int64_t>(static_cast<double>(width * resolution) / static_cast<double>(height));
        return {std::max<int64_t>(1, q), resolution};
    }
    auto q = static_cast<int64_t>(static_cast<double>(height * resolution) / static_cast<double>(width));
    return {resolution, std::max<int64_t>(1, q)};
}

void check_processing_size(int64_t width, int64_t height, int64_t resolution) {
    // Compare without overflowing: either side alone may already exceed the limit.
    bool too_large = width > MAX_PROCESSING_PIXELS || height > MAX_PROCESSING_PIXELS ||
                     width * height > MAX_PROCESSING_PIXELS;
    if (!too_large) return;
    throw DatasetError("Processing resolution " + support::group_thousands(resolution) + " gives an image of " +
                       support::group_thousands(width) + " \u00d7 " + support::group_thousands(height) +
                       " pixels; Capture supports up to " + support::group_thousands(MAX_PROCESSING_PIXELS) +
                       " pixels per image. Choose a lower processing resolution.");
}

cv::Mat scale_image(const cv::Mat& image, int64_t resolution) {
    auto [w, h] = scaled_dimensions(image.cols, image.rows, resolution);
    cv::Mat out;
    cv::resize(image, out, cv::Size(static_cast<int>(w), static_cast<int>(h)), 0, 0, cv::INTER_LANCZOS4);
    return out;
}

cv::Mat scale_to_shape(const cv::Mat& image, const std::vector<int64_t>& shape) {
    if (shape.size() < 2) throw std::invalid_argument("scale_to_shape needs a shape of at least two entries");
    cv::Mat out;
    cv::resize(image, out, cv::Size(static_cast<int>(shape[1]), static_cast<int>(shape[0])), 0, 0,
               cv::INTER_LANCZOS4);
    return out;
}

cv::Mat crop_strip(const cv::Mat& image, int64_t read_position, int64_t strip_height) {
    const int64_t rows = image.rows;
    const int64_t start = std::min(read_position * strip_height, rows);
    const int64_t end = std::min(start + strip_height, rows);
    // OpenCV drops the width of an empty view; an empty strip keeps its columns and type.
    if (end <= start) return cv::Mat(0, image.cols, image.type());
    return image.rowRange(static_cast<int>(start), static_cast<int>(end));
}

int64_t count_strips(const fs::path& path, int64_t resolution, int64_t strip_height,
                     const std::optional<CropBox>& crop_box) {
    if (strip_height < 1) throw DatasetError("Strip height must be greater than zero");
    if (crop_box) {
        int64_t rows = (*crop_box)[3] - (*crop_box)[1];
        if (rows < 1) throw DatasetError("Capture mask crop has no usable height: " + crop_box_text(*crop_box));
        return ceil_div_double(rows, strip_height);
    }
    auto [width, height] = image_dimensions(path);
    if (resolution > 0) height = scaled_dimensions(width, height, resolution).second;
    return ceil_div_double(height, strip_height);
}

namespace detail {

// ---------------------------------------------------------------- preprocessing

namespace {

std::mutex& decoder_mutex() {
    static std::mutex m;
    return m;
}
ImageDecoder& decoder_slot() {
    static ImageDecoder d;
    return d;
}

std::pair<cv::Mat, ImageMode> decode(const fs::path& path) {
    ImageDecoder d;
    {
        std::lock_guard lk(decoder_mutex());
        d = decoder_slot();
    }
    return d ? d(path) : read_image(path);
}

std::atomic<int> g_threads{0};
std::atomic<int> g_chunk_rows{0};

// Runs body(row_begin, row_end) over [0, rows) on several threads. Only for passes whose
// result per element does not depend on how the rows are split.
template <class Body>
void parallel_rows(int rows, Body&& body) {
    int threads = g_threads.load();
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    int chunk = g_chunk_rows.load();
    if (chunk <= 0) chunk = std::max(1, std::min(64, rows / (threads * 4) + 1));
    const int chunks = (rows + chunk - 1) / chunk;
    threads = std::min(threads, chunks);
    if (threads <= 1) {
        if (rows > 0) body(0, rows);
        return;
    }
    std::atomic<int> next{0};
    std::exception_ptr error;
    std::mutex error_mutex;
    auto worker = [&] {
        try {
            for (int c = next.fetch_add(1); c < chunks; c = next.fetch_add(1)) {
                body(c * chunk, std::min(rows, (c + 1) * chunk));
            }
        } catch (...) {
            std::lock_guard lk(error_mutex);
            if (!error) error = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> pool;
        pool.reserve(static_cast<size_t>(threads - 1));
        for (int t = 1; t < threads; ++t) pool.emplace_back(worker);
        worker();
    }
    if (error) std::rethrow_exception(error);
}

// out = powf((float)in, p), element by element (in: any depth, three channels).
template <class T>
void convert_pow_rows(const cv::Mat& in, cv::Mat& out, float p, int r0, int r1) {
    const int n = in.cols * in.channels();
    for (int r = r0; r < r1; ++r) {
        const T* s = in.ptr<T>(r);
        float* d = out.ptr<float>(r);
        for (int k = 0; k < n; ++k) d[k] = std::pow(static_cast<float>(s[k]), p);
    }
}

cv::Mat convert_pow(const cv::Mat& in, float p) {
    cv::Mat out(in.rows, in.cols, CV_MAKETYPE(CV_32F, in.channels()));
    parallel_rows(in.rows, [&](int r0, int r1) {
        switch (in.depth()) {
            case CV_8U: convert_pow_rows<uint8_t>(in, out, p, r0, r1); break;
            case CV_8S: convert_pow_rows<int8_t>(in, out, p, r0, r1); break;
            case CV_16U: convert_pow_rows<uint16_t>(in, out, p, r0, r1); break;
            case CV_16S: convert_pow_rows<int16_t>(in, out, p, r0, r1); break;
            case CV_32S: convert_pow_rows<int32_t>(in, out, p, r0, r1); break;
            case CV_32F: convert_pow_rows<float>(in, out, p, r0, r1); break;
            case CV_64F: convert_pow_rows<double>(in, out, p, r0, r1); break;
            default: throw std::invalid_argument("Unsupported image element type");
        }
    });
    return out;
}

// The flat-surface correction of A, in place, from the scaled flat F (three channels):
// C = F as float, [C = C^p for an 8-bit photo], C = 1 - C^p, the in-place channel mix, then
// A = (A + C) / 1.25.
template <class T>
void apply_flat_rows(const cv::Mat& flat, cv::Mat& a, float p, bool eight_bit, int r0, int r1) {
    const float one = 1.0f, wr = 0.2989f, wg = 0.587f, wb = 0.114f, div = 1.25f;
    for (int r = r0; r < r1; ++r) {
        const T* f = flat.ptr<T>(r);
        float* d = a.ptr<float>(r);
        for (int x = 0; x < a.cols; ++x) {
            float c[3];
            for (int k = 0; k < 3; ++k) {
                float v = static_cast<float>(f[3 * x + k]);
                if (eight_bit) v = std::pow(v, p);
                c[k] = one - std::pow(v, p);
            }
            c[0] = ((wr * c[0]) + (wg * c[1])) + (wb * c[2]);
            c[1] = ((wr * c[0]) + (wg * c[1])) + (wb * c[2]);
            c[2] = ((wr * c[0]) + (wg * c[1])) + (wb * c[2]);
            for (int k = 0; k < 3; ++k) d[3 * x + k] = (d[3 * x + k] + c[k]) / div;
        }
    }
}

void apply_flat(const cv::Mat& flat, cv::Mat& a, float p, bool eight_bit) {
    parallel_rows(a.rows, [&](int r0, int r1) {
        switch (flat.depth()) {
            case CV_8U: apply_flat_rows<uint8_t>(flat, a, p, eight_bit, r0, r1); break;
            case CV_8S: apply_flat_rows<int8_t>(flat, a, p, eight_bit, r0, r1); break;
            case CV_16U: apply_flat_rows<uint16_t>(flat, a, p, eight_bit, r0, r1); break;
            case CV_16S: apply_flat_rows<int16_t>(flat, a, p, eight_bit, r0, r1); break;
            case CV_32S: apply_flat_rows<int32_t>(flat, a, p, eight_bit, r0, r1); break;
            case CV_32F: apply_flat_rows<float>(flat, a, p, eight_bit, r0, r1); break;
            case CV_64F: apply_flat_rows<double>(flat, a, p, eight_bit, r0, r1); break;
            default: throw std::invalid_argument("Unsupported image element type");
        }
    });
}

// NaN-propagating minimum and maximum over every element. Both are independent of the order in
// which the elements are visited, as far as the result after the remaining steps goes (only the
// sign of a zero could differ, and adding 0.0001 erases it).
std::pair<float, float> nan_min_max(const cv::Mat& a) {
    std::mutex m;
    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
    bool nan = false;
    parallel_rows(a.rows, [&](int r0, int r1) {
        float l = std::numeric_limits<float>::infinity(), h = -std::numeric_limits<float>::infinity();
        bool n = false;
        const int count = a.cols * a.channels();
        for (int r = r0; r < r1 && !n; ++r) {
            const float* s = a.ptr<float>(r);
            for (int k = 0; k < count; ++k) {
                float v = s[k];
                if (v != v) {
                    n = true;
                    break;
                }
                l = v < l ? v : l;
                h = v > h ? v : h;
            }
        }
        std::lock_guard lk(m);
        nan = nan || n;
        lo = l < lo ? l : lo;
        hi = h > hi ? h : hi;
    });
    if (nan) return {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};
    return {lo, hi};
}

std::string shape_text(const cv::Mat& m) { return support::tuple_text({m.rows, m.cols, m.channels()}); }

cv::Mat scale_checked(const cv::Mat& image, int64_t resolution) {
    auto [w, h] = scaled_dimensions(image.cols, image.rows, resolution);
    check_processing_size(w, h, resolution);
    cv::Mat out;
    cv::resize(image, out, cv::Size(static_cast<int>(w), static_cast<int>(h)), 0, 0, cv::INTER_LANCZOS4);
    return out;
}

}  // namespace

void set_image_decoder_for_tests(ImageDecoder decoder) {
    std::lock_guard lk(decoder_mutex());
    decoder_slot() = std::move(decoder);
}

void set_preprocess_parallelism_for_tests(int threads, int chunk_rows) {
    g_threads = threads;
    g_chunk_rows = chunk_rows;
}

void check_cancelled(const CancellationCheck& should_cancel) {
    if (should_cancel && should_cancel()) throw ProcessingCancelled(ProcessingCancelled::CANCELLED_MESSAGE);
}

std::optional<PathSignature> path_signature(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    fs::path resolved = support::resolve_path(*path);
    support::FileStat st = support::file_stat(resolved);
    return PathSignature{resolved.native(), st.size, st.modified_ns};
}

float round_15_decimals(float a) {
    const float factor = 1e15f;
    volatile float scaled = a * factor;  // keep each step rounded to 32 bits
    return std::nearbyint(static_cast<float>(scaled)) / factor;
}

namespace {
cv::Mat preprocess_full_image_impl(const fs::path& filename, const std::optional<fs::path>& correction_filename,
                                   int64_t resolution, double gamma, const CancellationCheck& should_cancel);
}

cv::Mat preprocess_full_image(const fs::path& filename, const std::optional<fs::path>& correction_filename,
                              int64_t resolution, double gamma, const CancellationCheck& should_cancel) {
    try {
        return preprocess_full_image_impl(filename, correction_filename, resolution, gamma, should_cancel);
    } catch (const cv::Exception& e) {
        // OpenCV reports a failed allocation as its own error; callers handle running out of memory.
        if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
        throw;
    }
}

namespace {
cv::Mat preprocess_full_image_impl(const fs::path& filename, const std::optional<fs::path>& correction_filename,
                                   int64_t resolution, double gamma, const CancellationCheck& should_cancel) {
    const float p = static_cast<float>(1.0 / gamma);
    const float g = static_cast<float>(gamma);

    check_cancelled(should_cancel);
    cv::Mat a;
    {
        cv::Mat pixels = decode(filename).first;
        check_cancelled(should_cancel);
        // Integer captures are scaled in their own type, so the resample rounds and saturates.
        if (resolution > 0) pixels = scale_checked(pixels, resolution);
        a = convert_pow(pixels, p);
    }

    if (correction_filename) {
        check_cancelled(should_cancel);
        auto [flat, mode] = decode(*correction_filename);
        check_cancelled(should_cancel);
        cv::blur(flat, flat, cv::Size(200, 200));
        if (resolution > 0) flat = scale_checked(flat, resolution);
        if (flat.rows != a.rows || flat.cols != a.cols || flat.channels() != a.channels()) {
            throw DatasetError("Flat-calibration image shape does not match its capture after scaling: " +
                               correction_filename->string() + " " + shape_text(flat) + " != " + filename.string() +
                               " " + shape_text(a));
        }
        apply_flat(flat, a, p, mode == ImageMode::STANDARD_8_BIT);
    }

    auto [lo, hi] = nan_min_max(a);
    const float m = lo;
    const float big_m = hi - m;  // max(A - m): the subtraction is monotonic
    const float denominator = big_m + 0.1f;
    const float offset = 0.0001f;
    std::atomic<bool> non_finite{false};
    parallel_rows(a.rows, [&](int r0, int r1) {
        const int count = a.cols * a.channels();
        bool bad = false;
        for (int r = r0; r < r1; ++r) {
            float* d = a.ptr<float>(r);
            for (int k = 0; k < count; ++k) {
                float v = d[k] - m;
                v = v / denominator;
                v = std::pow(v, g);
                v = v + offset;
                v = round_15_decimals(v);
                bad = bad || !std::isfinite(v);
                d[k] = v;
            }
        }
        if (bad) non_finite = true;
    });
    if (non_finite) {
        std::string message =
            "Preprocessing gave non-finite values (NaN or infinity) for capture image: " + filename.string();
        if (correction_filename) message += " (flat-calibration image: " + correction_filename->string() + ")";
        throw ImageReadError(message);
    }
    return a;
}
}  // namespace

// ---------------------------------------------------------------- cache entries

namespace {

fs::path strip_trailing_separators(fs::path p) {
    while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
}

// lstat: the status of the item itself, never of what a link points to.
bool lstat_item(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

bool is_real_directory(const fs::path& p) {
    struct stat st {};
    return lstat_item(p, st) && S_ISDIR(st.st_mode);
}

bool is_real_file(const fs::path& p) {
    struct stat st {};
    return lstat_item(p, st) && S_ISREG(st.st_mode);
}

std::optional<int64_t> modified_ns_of(const fs::path& p) {
    struct stat st {};
    if (!lstat_item(p, st)) return std::nullopt;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + static_cast<int64_t>(st.st_mtim.tv_nsec);
}

// Removes a folder with everything in it, never following a link inside it. Errors are
// swallowed; returns whether it is gone.
bool remove_tree(const fs::path& p) {
    try {
        support::fs_checkpoint(support::FsOp::remove, p);
    } catch (const std::system_error&) {
        return false;
    }
    std::error_code ec;
    fs::remove_all(p, ec);
    return !ec;
}

// The two-digit folder and the entry folder are real folders (never links).
bool entry_is_real(const fs::path& entry) {
    return is_real_directory(entry.parent_path()) && is_real_directory(entry);
}

// Reads a small text file without following a link; nullopt on any failure.
std::optional<std::string> read_small_file(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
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

struct EntryMetadata {
    nlohmann::json document;
};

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

// Opens an entry the way a reader needs it: both files regular, metadata naming this version
// and key, a little-endian 32-bit float row-major array of three dimensions whose shape equals
// the metadata's. nullopt for every failure of what the entry holds.
std::optional<OpenedEntry> open_entry(const fs::path& cache_directory, const std::string& cache_key) {
    const fs::path entry = cache_entry(cache_directory, cache_key);
    if (!is_real_file(entry / "metadata.json") || !is_real_file(entry / "processed.npy")) return std::nullopt;
    auto doc = read_metadata(entry);
    if (!doc || !metadata_names(*doc, cache_key)) return std::nullopt;
    std::shared_ptr<const support::MappedFile> file;
    try {
        file = support::MappedFile::open(entry / "processed.npy");
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    auto header = support::parse_npy(file->bytes());
    if (!header || header->descr != "<f4" || header->fortran_order || header->shape.size() != 3) return std::nullopt;
    if (!shape_matches(*doc, header->shape)) return std::nullopt;
    for (int64_t d : header->shape) {
        if (d > std::numeric_limits<int>::max()) return std::nullopt;
    }
    if (header->shape[2] < 1 || header->shape[2] > CV_CN_MAX) return std::nullopt;
    return OpenedEntry{std::move(file), std::move(*header)};
}

}  // namespace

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
    support::JsonTextOptions options;
    options.indent = -1;
    options.item_separator = ",";
    options.key_separator = ":";
    options.ensure_ascii = true;
    return support::to_json_text(spec, options);
}

std::string cache_key(const fs::path& filename, const std::optional<fs::path>& correction_filename,
                      int64_t resolution, double gamma) {
    auto source = path_signature(filename);
    auto correction = path_signature(correction_filename);
    return support::sha256_hex(cache_key_text(*source, correction, resolution, gamma));
}

fs::path cache_entry(const fs::path& cache_directory, const std::string& cache_key) {
    return cache_directory / cache_key.substr(0, 2) / cache_key.substr(2);
}

std::string cache_identity(const fs::path& cache_directory) {
    return strip_trailing_separators(fs::weakly_canonical(fs::absolute(cache_directory))).native();
}

int64_t estimated_cache_bytes(const fs::path& filename, int64_t resolution) {
    auto [width, height] = image_dimensions(filename);
    if (resolution > 0) std::tie(width, height) = scaled_dimensions(width, height, resolution);
    return width * height * 3 * 4 + 4096;
}

std::vector<std::pair<fs::path, int64_t>> cache_entries(const fs::path& cache_directory) {
    std::vector<std::pair<fs::path, int64_t>> out;
    std::error_code ec;
    if (!fs::is_directory(cache_directory, ec)) return out;
    for (const auto& bucket : fs::directory_iterator(cache_directory)) {
        // A link is never a folder here, so nothing outside the cache is listed or removed.
        if (!is_real_directory(bucket.path())) continue;
        for (const auto& item : fs::directory_iterator(bucket.path())) {
            const fs::path entry = item.path();
            if (!is_real_directory(entry)) continue;
            if (!is_real_file(entry / "processed.npy") || !is_real_file(entry / "metadata.json")) {
                remove_tree(entry);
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

bool valid_cache_entry(const fs::path& cache_directory, const std::string& cache_key) {
    return open_entry(cache_directory, cache_key).has_value();
}

void remove_obsolete_cache_versions(const fs::path& cache_directory) {
    const fs::path cache = strip_trailing_separators(cache_directory);
    const std::string own_name = "processed-v" + std::to_string(STRIP_CACHE_VERSION);
    if (cache.filename() != own_name) return;
    const fs::path parent = cache.parent_path();
    if (strip_trailing_separators(parent).filename() != ".morvane-cache") return;
    std::error_code ec;
    if (!fs::is_directory(parent, ec)) return;
    for (const auto& item : fs::directory_iterator(parent)) {
        const std::string name = item.path().filename().native();
        if (name.rfind("processed-v", 0) != 0 || name == own_name) continue;
        const std::string suffix = name.substr(std::strlen("processed-v"));
        bool digits = !suffix.empty() &&
                      std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (digits && is_real_directory(item.path())) remove_tree(item.path());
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
                                       int64_t read_position, int64_t strip_height,
                                       const std::optional<CropBox>& crop_box) {
    auto opened = open_entry(cache_directory, cache_key);
    if (!opened) return std::nullopt;
    const auto& shape = opened->header.shape;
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

std::string metadata_text(const std::string& cache_key, const std::vector<int64_t>& shape) {
    using support::JsonValue;
    JsonValue::Array dims;
    for (int64_t d : shape) dims.emplace_back(d);
    JsonValue doc = JsonValue::object({
        {"cache_key", JsonValue(cache_key)},
        {"dtype", JsonValue("float32")},
        {"shape", JsonValue::array(std::move(dims))},
        {"version", JsonValue(STRIP_CACHE_VERSION)},
    });
    return support::to_json_text(doc) + "\n";
}

void write_cached_image(const fs::path& cache_directory, const std::string& cache_key, const cv::Mat& image) {
    if (image.depth() != STRIP_CACHE_DTYPE || image.dims != 2) {
        throw std::invalid_argument("The strip cache stores 32-bit float images only");
    }
    const fs::path entry = cache_entry(cache_directory, cache_key);
    // Never write through (or create folders behind) a link planted in the cache.
    for (const fs::path& item : {entry.parent_path(), entry}) {
        struct stat st {};
        if (lstat_item(item, st) && !S_ISDIR(st.st_mode)) {
            try {
                throw std::system_error(ELOOP, std::generic_category(), item.string());
            } catch (const std::system_error& e) {
                raise_from_current(DatasetError("Could not write the strip cache under " + cache_directory.string() +
                                                ": " + e.code().message()));
            }
        }
    }
    support::create_directories(entry);

    const std::string unique = std::to_string(::getpid()) + "-" + support::random_uuid_hex();
    const fs::path temporary_image = entry / ("processed." + unique + ".tmp");
    const fs::path temporary_metadata = entry / ("metadata." + unique + ".tmp");
    const std::vector<int64_t> shape{image.rows, image.cols, image.channels()};
    const std::string metadata = metadata_text(cache_key, shape);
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
                support::format_fixed(static_cast<double>(image_bytes) / GIB, 1) +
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
        raise_from_current(DatasetError("Could not write the strip cache under " + cache_directory.string() + ": " +
                                        e.code().message()));
    }
}

// ---------------------------------------------------------------- preparation

namespace {

std::mutex& cache_build_lock() {
    static std::mutex m;
    return m;
}

std::map<std::string, std::set<std::string>>& protected_key_table() {
    static std::map<std::string, std::set<std::string>> table;
    return table;
}

[[noreturn]] void raise_cannot_create(const fs::path& cache_directory, const std::system_error& e) {
    raise_from_current(DatasetError("Could not create the processing cache at " + cache_directory.string() + ": " +
                                    e.code().message()));
}

void create_cache_directory(const fs::path& cache_directory) {
    try {
        support::create_directories(cache_directory);
    } catch (const std::system_error& e) {
        raise_cannot_create(cache_directory, e);
    }
}

// Removes the entry folder of a key that is not valid, unless a link stands on its way.
void remove_broken_entry(const fs::path& entry) {
    if (entry_is_real(entry)) remove_tree(entry);
}

}  // namespace

CacheBuildGuard::CacheBuildGuard(const fs::path& cache_directory, const CancellationCheck& should_cancel)
    : lock_(cache_build_lock()) {
    // The lock lives in ".morvane-cache", beside every version's folder, and is never deleted.
    const fs::path lock_folder = strip_trailing_separators(fs::absolute(cache_directory)).parent_path();
    const fs::path lock_file = lock_folder / ".lock";
    try {
        support::create_directories(lock_folder);
    } catch (const std::system_error& e) {
        raise_cannot_create(cache_directory, e);
    }
    int fd;
    do {
        fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        std::system_error e(errno, std::generic_category(), lock_file.string());
        try {
            throw e;
        } catch (const std::system_error& current) {
            raise_cannot_create(cache_directory, current);
        }
    }
    try {
        while (true) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EWOULDBLOCK) {
                check_cancelled(should_cancel);
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            // A file system without advisory locks: go on with the process lock alone.
            break;
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    fd_ = fd;
}

CacheBuildGuard::~CacheBuildGuard() {
    if (fd_ >= 0) ::close(fd_);  // releases the file lock before the mutex
}

std::set<std::string> protected_keys(const fs::path& cache_directory) {
    auto& table = protected_key_table();
    auto it = table.find(cache_identity(cache_directory));
    return it == table.end() ? std::set<std::string>{} : it->second;
}

void ensure_cache_free_space(const fs::path& cache_directory, int64_t required_bytes,
                             const std::set<fs::path>& protected_entries, const CancellationCheck& should_cancel) {
    if (required_bytes == 0) return;
    const int64_t needed_free = required_bytes + STRIP_CACHE_FREE_SPACE_RESERVE;
    int64_t free_bytes = 0;
    auto query = [&] {
        uint64_t v = support::available_space(cache_directory);
        free_bytes = v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                         ? std::numeric_limits<int64_t>::max()
                         : static_cast<int64_t>(v);
    };
    try {
        query();
        if (free_bytes < needed_free) {
            auto entries = cache_entries(cache_directory);
            query();
            std::stable_sort(entries.begin(), entries.end(),
                             [](const auto& a, const auto& b) { return a.second < b.second; });
            for (const auto& [entry, last_used] : entries) {
                check_cancelled(should_cancel);
                if (free_bytes >= needed_free) break;
                if (protected_entries.count(entry)) continue;
                if (!entry_is_real(entry)) continue;
                if (!remove_tree(entry)) continue;
                query();
            }
        }
    } catch (const std::system_error& e) {
        raise_from_current(DatasetError("Could not inspect free space for " + cache_directory.string() + ": " +
                                        e.code().message()));
    }
    if (free_bytes < needed_free) {
        const std::string where = cache_directory.is_absolute() ? cache_directory.root_path().string()
                                                                : cache_directory.string();
        throw DatasetError(
            "Not enough free disk space to prepare the complete capture. The cache needs about " +
            support::format_fixed(static_cast<double>(required_bytes) / GIB, 1) + " GiB plus " +
            support::format_fixed(static_cast<double>(STRIP_CACHE_FREE_SPACE_RESERVE) / GIB, 0) +
            " GiB of working space, but only " + support::format_fixed(static_cast<double>(free_bytes) / GIB, 1) +
            " GiB is free on " + where + ". Free some space or choose a lower processing resolution.");
    }
}

void prepare_cache_space(const fs::path& cache_directory, const std::string& cache_key, int64_t required_bytes) {
    create_cache_directory(cache_directory);
    const fs::path keep_entry = cache_entry(cache_directory, cache_key);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(keep_entry, ec))) remove_broken_entry(keep_entry);
    std::set<fs::path> protected_entries;
    for (const auto& key : protected_keys(cache_directory)) protected_entries.insert(cache_entry(cache_directory, key));
    protected_entries.insert(keep_entry);
    ensure_cache_free_space(cache_directory, required_bytes, protected_entries);
}

void write_corrected_preview(const fs::path& filename, const cv::Mat& image, int64_t read_position,
                             const std::optional<fs::path>& corrected_directory) {
    if (!corrected_directory || read_position != 0) return;
    write_preview(*corrected_directory / (support::path_stem(filename) + ".png"), image);
}

}  // namespace detail

// ---------------------------------------------------------------- loading and prebuild

void prepare_strip_cache(const fs::path& cache_directory, const std::vector<CaptureInput>& inputs,
                         const PrepareOptions& options) {
    using namespace detail;
    const auto& should_cancel = options.should_cancel;
    std::vector<std::pair<std::string, int64_t>> specifications;
    std::map<std::string, size_t> position;
    for (const auto& [filename, correction] : inputs) {
        check_cancelled(should_cancel);
        std::string key = cache_key(filename, correction, options.resolution, options.gamma);
        int64_t bytes = estimated_cache_bytes(filename, options.resolution);
        auto it = position.find(key);
        if (it == position.end()) {
            position.emplace(key, specifications.size());
            specifications.emplace_back(std::move(key), bytes);
        } else {
            specifications[it->second].second = bytes;
        }
    }
    if (specifications.empty()) return;

    check_cancelled(should_cancel);
    CacheBuildGuard guard(cache_directory, should_cancel);
    check_cancelled(should_cancel);

    remove_obsolete_cache_versions(cache_directory);
    create_cache_directory(cache_directory);
    std::set<std::string> keys;
    std::set<fs::path> protected_entries;
    for (const auto& [key, bytes] : specifications) {
        keys.insert(key);
        protected_entries.insert(cache_entry(cache_directory, key));
    }
    int64_t missing_bytes = 0;
    for (const auto& [key, bytes] : specifications) {
        if (valid_cache_entry(cache_directory, key)) continue;
        const fs::path entry = cache_entry(cache_directory, key);
        std::error_code ec;
        if (fs::exists(fs::symlink_status(entry, ec))) remove_broken_entry(entry);
        missing_bytes += bytes;
    }
    ensure_cache_free_space(cache_directory, missing_bytes, protected_entries, should_cancel);
    protected_key_table()[cache_identity(cache_directory)] = std::move(keys);
}

Strip load_processed_image(const fs::path& filename, const std::optional<fs::path>& correction_filename,
                           const LoadOptions& options) {
    using namespace detail;
    const auto& should_cancel = options.should_cancel;
    const int64_t read_position = options.read_position;
    const int64_t strip_height = options.strip_height;
    const int64_t resolution = options.resolution;
    const double gamma = options.gamma;

    check_cancelled(should_cancel);
    const std::string key = cache_key(filename, correction_filename, resolution, gamma);

    if (options.cache_directory) {
        const fs::path& cache_directory = *options.cache_directory;
        auto finish = [&](Strip strip) {
            write_corrected_preview(filename, strip.pixels, read_position, options.corrected_directory);
            return strip;
        };
        if (auto strip = load_cached_strip(cache_directory, key, read_position, strip_height, options.crop_box)) {
            return finish(std::move(*strip));
        }
        check_cancelled(should_cancel);
        CacheBuildGuard guard(cache_directory, should_cancel);
        check_cancelled(should_cancel);
        if (auto strip = load_cached_strip(cache_directory, key, read_position, strip_height, options.crop_box)) {
            return finish(std::move(*strip));
        }
        const int64_t size = estimated_cache_bytes(filename, resolution);
        prepare_cache_space(cache_directory, key, size);
        check_cancelled(should_cancel);
        {
            cv::Mat image = preprocess_full_image(filename, correction_filename, resolution, gamma, should_cancel);
            check_cancelled(should_cancel);
            write_cached_image(cache_directory, key, image);
        }  // the working image is gone before the entry is read back
        auto strip = load_cached_strip(cache_directory, key, read_position, strip_height, options.crop_box);
        if (!strip) throw DatasetError("Could not reopen the processing cache for " + support::path_name(filename));
        return finish(std::move(*strip));
    }

    check_cancelled(should_cancel);
    cv::Mat image = preprocess_full_image(filename, correction_filename, resolution, gamma, should_cancel);
    check_cancelled(should_cancel);
    cv::Mat region = crop_region(image, options.crop_box);
    Strip strip{crop_strip(region, read_position, strip_height), nullptr};
    write_corrected_preview(filename, strip.pixels, read_position, options.corrected_directory);
    return strip;
}

void prebuild_strip_cache(const fs::path& cache_directory, const std::vector<CaptureInput>& inputs,
                          const PrebuildOptions& options) {
    const std::vector<CaptureInput> prepared_inputs = inputs;
    prepare_strip_cache(cache_directory, prepared_inputs,
                        PrepareOptions{.resolution = options.resolution,
                                       .gamma = options.gamma,
                                       .should_cancel = options.should_cancel});
    const auto total = static_cast<int64_t>(prepared_inputs.size());
    for (int64_t current = 1; current <= total; ++current) {
        const auto& [filename, correction] = prepared_inputs[static_cast<size_t>(current - 1)];
        detail::check_cancelled(options.should_cancel);
        if (options.report) options.report("Preparing capture", current, total);
        detail::check_cancelled(options.should_cancel);
        load_processed_image(filename, correction,
                             LoadOptions{.read_position = 0,
                                         .resolution = options.resolution,
                                         .strip_height = 1,
                                         .gamma = options.gamma,
                                         .corrected_directory = std::nullopt,
                                         .cache_directory = cache_directory,
                                         .crop_box = std::nullopt,
                                         .should_cancel = options.should_cancel});
    }
}

}  // namespace morvane_capture
