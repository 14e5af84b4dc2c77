// Scaling, strips and the preprocessing equations. The strip cache lives in
// preprocessing_cache.cpp (entries) and preprocessing_build.cpp (building, eviction, loading).
#include "morvane_capture/preprocessing.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <tuple>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/preprocessing_detail.h"
#include "morvane_capture/support/parallel.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/text.h"

namespace morvane_capture {

namespace {

constexpr double GIB = 1073741824.0;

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
        if (rows < 1) throw DatasetError("Capture mask crop has no usable height: " + detail::crop_box_text(*crop_box));
        return ceil_div_double(rows, strip_height);
    }
    auto [width, height] = image_dimensions(path);
    if (resolution > 0) height = scaled_dimensions(width, height, resolution).second;
    return ceil_div_double(height, strip_height);
}

namespace detail {

std::string crop_box_text(const CropBox& box) { return support::tuple_text({box[0], box[1], box[2], box[3]}); }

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

std::atomic<int> g_threads{0};
std::atomic<int> g_chunk_rows{0};
thread_local int t_thread_cap = 0;

// Threads this preparation may use: all cores, shared among captures prepared side by side.
int preparation_thread_count() {
    int threads = g_threads.load();
    if (threads <= 0) threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (t_thread_cap > 0) threads = std::min(threads, t_thread_cap);
    return threads;
}

// Beside a capture or its flat-surface photo a preparation holds the capture's float working
// image at the processing size (three 32-bit channels); the resample and the photo's blur are
// copies in the decoded type, which the decode's own figure counts.
WorkingBytes preparation_working_bytes(int64_t resolution) {
    return [resolution](int64_t width, int64_t height) {
        if (resolution > 0) std::tie(width, height) = scaled_dimensions(width, height, resolution);
        return uint64_t{12} * static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    };
}

std::pair<cv::Mat, ImageMode> decode(const fs::path& path, int64_t resolution) {
    ImageDecoder d;
    {
        std::lock_guard lk(decoder_mutex());
        d = decoder_slot();
    }
    // A TIFF's strips decode on the preparation's threads; the samples are the same for any count.
    return d ? d(path)
             : read_image(path, ImageReadOptions{.workers = preparation_thread_count(),
                                                 .working_bytes = preparation_working_bytes(resolution)});
}

// Runs body(row_begin, row_end) over [0, rows) on several threads. Only for passes whose
// result per element does not depend on how the rows are split.
template <class Body>
void parallel_rows(int rows, Body&& body) {
    int threads = preparation_thread_count();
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
        for (int t = 1; t < threads; ++t) pool.push_back(support::start_thread(worker));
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

// ---- integer captures: every step is a function of the sample, evaluated once per value

// 8-bit and 16-bit samples take few enough values to evaluate each step once per value.
bool tabulated_depth(int depth) { return depth == CV_8U || depth == CV_16U; }

size_t sample_values(int depth) { return depth == CV_8U ? size_t{256} : size_t{65536}; }

// powf((float)s, p) for every value s of the depth: the expression of convert_pow_rows, so the
// same bits.
std::vector<float> power_table(int depth, float p) {
    std::vector<float> table(sample_values(depth));
    for (size_t s = 0; s < table.size(); ++s) table[s] = std::pow(static_cast<float>(s), p);
    return table;
}

// out[k] = table[in[k]] (out: a float image of in's shape).
template <class T>
void map_rows(const cv::Mat& in, const std::vector<float>& table, cv::Mat& out, int r0, int r1) {
    const int n = in.cols * in.channels();
    const float* t = table.data();
    for (int r = r0; r < r1; ++r) {
        const T* s = in.ptr<T>(r);
        float* d = out.ptr<float>(r);
        for (int k = 0; k < n; ++k) d[k] = t[s[k]];
    }
}

cv::Mat map_through(const cv::Mat& in, const std::vector<float>& table) {
    cv::Mat out(in.rows, in.cols, CV_MAKETYPE(CV_32F, in.channels()));
    parallel_rows(in.rows, [&](int r0, int r1) {
        if (in.depth() == CV_8U) {
            map_rows<uint8_t>(in, table, out, r0, r1);
        } else {
            map_rows<uint16_t>(in, table, out, r0, r1);
        }
    });
    return out;
}

template <class T>
void mark_rows(const cv::Mat& in, std::vector<uint8_t>& seen, int r0, int r1) {
    const int n = in.cols * in.channels();
    for (int r = r0; r < r1; ++r) {
        const T* s = in.ptr<T>(r);
        for (int k = 0; k < n; ++k) seen[s[k]] = 1;
    }
}

// seen[s] = 1 for each sample value s that occurs in the image.
std::vector<uint8_t> occurring_values(const cv::Mat& in) {
    const size_t values = sample_values(in.depth());
    std::vector<uint8_t> seen(values, 0);
    std::mutex m;
    parallel_rows(in.rows, [&](int r0, int r1) {
        std::vector<uint8_t> local(values, 0);
        if (in.depth() == CV_8U) {
            mark_rows<uint8_t>(in, local, r0, r1);
        } else {
            mark_rows<uint16_t>(in, local, r0, r1);
        }
        std::lock_guard lk(m);
        for (size_t s = 0; s < values; ++s) seen[s] |= local[s];
    });
    return seen;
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

// nan_min_max of an image whose samples are table[s] for the values s marked in `seen`: the
// same minimum and maximum, from one look at each distinct value.
std::pair<float, float> nan_min_max(const std::vector<float>& table, const std::vector<uint8_t>& seen) {
    float lo = std::numeric_limits<float>::infinity(), hi = -std::numeric_limits<float>::infinity();
    for (size_t s = 0; s < table.size(); ++s) {
        if (!seen[s]) continue;
        const float v = table[s];
        if (v != v) return {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()};
        lo = v < lo ? v : lo;
        hi = v > hi ? v : hi;
    }
    return {lo, hi};
}

// The last steps, from the minimum and maximum of A: shift to the minimum, scale below one,
// raise to gamma, offset from zero and round to 15 decimals, each in float in this order.
class Normalisation {
public:
    // max(A - m) is max A - m: the subtraction is monotonic.
    Normalisation(std::pair<float, float> range, float g)
        : m_(range.first), denominator_((range.second - range.first) + 0.1f), g_(g) {}

    float operator()(float a) const {
        float v = a - m_;
        v = v / denominator_;
        v = std::pow(v, g_);
        v = v + OFFSET;
        return round_15_decimals(v);
    }

private:
    static constexpr float OFFSET = 0.0001f;
    float m_;
    float denominator_;
    float g_;
};

[[noreturn]] void raise_non_finite(const fs::path& filename, const std::optional<fs::path>& correction_filename) {
    std::string message =
        "Preprocessing gave non-finite values (NaN or infinity) for capture image: " + filename.string();
    if (correction_filename) message += " (flat-calibration image: " + correction_filename->string() + ")";
    throw ImageReadError(message);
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

ScopedPreprocessThreads::ScopedPreprocessThreads(int threads) : previous_(t_thread_cap) { t_thread_cap = threads; }
ScopedPreprocessThreads::~ScopedPreprocessThreads() { t_thread_cap = previous_; }

void check_cancelled(const CancellationCheck& should_cancel) {
    if (should_cancel && should_cancel()) throw ProcessingCancelled(ProcessingCancelled::CANCELLED_MESSAGE);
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

// An integer capture without a flat-surface photo: each result is a function of its sample
// alone, so the steps run once per distinct value and the image is mapped through the results.
// The float expressions are those of the element-wise passes, so are the bits.
cv::Mat normalise_by_value(const cv::Mat& pixels, float p, float g, const fs::path& filename) {
    const std::vector<float> power = power_table(pixels.depth(), p);
    const std::vector<uint8_t> seen = occurring_values(pixels);
    const Normalisation normalise(nan_min_max(power, seen), g);
    std::vector<float> result(power.size(), 0.0f);
    for (size_t s = 0; s < result.size(); ++s) {
        if (!seen[s]) continue;
        result[s] = normalise(power[s]);
        if (!std::isfinite(result[s])) raise_non_finite(filename, std::nullopt);
    }
    return map_through(pixels, result);
}

cv::Mat preprocess_full_image_impl(const fs::path& filename, const std::optional<fs::path>& correction_filename,
                                   int64_t resolution, double gamma, const CancellationCheck& should_cancel) {
    const float p = static_cast<float>(1.0 / gamma);
    const float g = static_cast<float>(gamma);

    check_cancelled(should_cancel);
    cv::Mat a;
    {
        cv::Mat pixels = decode(filename, resolution).first;
        check_cancelled(should_cancel);
        // Integer captures are scaled in their own type, so the resample rounds and saturates.
        if (resolution > 0) pixels = scale_checked(pixels, resolution);
        if (tabulated_depth(pixels.depth())) {
            if (!correction_filename) return normalise_by_value(pixels, p, g, filename);
            a = map_through(pixels, power_table(pixels.depth(), p));
        } else {
            a = convert_pow(pixels, p);
        }
    }

    if (correction_filename) {
        check_cancelled(should_cancel);
        auto [flat, mode] = decode(*correction_filename, resolution);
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

    const Normalisation normalise(nan_min_max(a), g);
    std::atomic<bool> non_finite{false};
    parallel_rows(a.rows, [&](int r0, int r1) {
        const int count = a.cols * a.channels();
        bool bad = false;
        for (int r = r0; r < r1; ++r) {
            float* d = a.ptr<float>(r);
            for (int k = 0; k < count; ++k) {
                const float v = normalise(d[k]);
                bad = bad || !std::isfinite(v);
                d[k] = v;
            }
        }
        if (bad) non_finite = true;
    });
    if (non_finite) raise_non_finite(filename, correction_filename);
    return a;
}
}  // namespace

}  // namespace detail

}  // namespace morvane_capture
