// 16-bit TIFF and preview writers, the atomic write beneath them, and display scaling.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include <IlmThread.h>
#include <ImfThreading.h>

#include <opencv2/imgcodecs.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/image_io_detail.h"
#include "morvane_capture/support/atomic_file.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/numeric.h"
#include "morvane_capture/support/parallel.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/text.h"
#include "morvane_capture/support/unicode.h"

namespace morvane_capture {

namespace detail {

namespace {

// A continuous 2-dimensional Mat whose channels are the array's last axis (see image_io.h).
cv::Mat as_hwc(const cv::Mat& array) {
    cv::Mat m = array.isContinuous() ? array : array.clone();
    if (m.dims <= 2) return m;
    // An array of 4 x 5 x 3 with one channel becomes a 4 x 5 Mat of three channels over the same
    // samples. The last axis has to fit OpenCV's channel limit, and anything else is rejected with
    // its shape.
    if (m.dims == 3 && m.channels() == 1 && m.size[2] >= 1 && m.size[2] <= CV_CN_MAX)
        return cv::Mat(m.size[0], m.size[1], CV_MAKETYPE(m.depth(), m.size[2]), m.data);
    throw std::invalid_argument("Expected an H x W or H x W x C array, got shape " + shape_text(array));
}

// Calls f(pointer-to-first-sample, count) with the samples typed by depth.
template <class F>
void visit_samples(const cv::Mat& continuous, F&& f) {
    // Counts samples, not pixels, and f walks them as one run, so the Mat must be continuous. f is
    // compiled for every type listed here, which is why callers guard type-dependent code with if
    // constexpr. Half floats are not in the list and must pass through widened first.
    const size_t n = continuous.total() * static_cast<size_t>(continuous.channels());
    switch (continuous.depth()) {
        case CV_8U: f(continuous.ptr<uint8_t>(), n); break;
        case CV_8S: f(continuous.ptr<int8_t>(), n); break;
        case CV_16U: f(continuous.ptr<uint16_t>(), n); break;
        case CV_16S: f(continuous.ptr<int16_t>(), n); break;
        case CV_32S: f(continuous.ptr<int32_t>(), n); break;
        case CV_32F: f(continuous.ptr<float>(), n); break;
        case CV_64F: f(continuous.ptr<double>(), n); break;
        default: throw std::invalid_argument("Unsupported element type");
    }
}

// Half floats are widened once (exactly) so the loops see float.
cv::Mat widened(const cv::Mat& array) {
    cv::Mat m = array.isContinuous() ? array : array.clone();
    if (m.depth() == CV_16F) {
        cv::Mat f;
        m.convertTo(f, CV_32F);
        return f;
    }
    return m;
}

// Keeps the number of dimensions and the channels and changes only the depth. The zero fill is
// relied on: bytescale returns this Mat untouched when there is no range to stretch.
cv::Mat same_shape_u8(const cv::Mat& like) {
    return cv::Mat(like.dims, like.size.p, CV_MAKETYPE(CV_8U, like.channels()), cv::Scalar::all(0));
}

// Reverses the channel order (RGB <-> BGR) of a 2-dimensional Mat.
cv::Mat reversed_channels(const cv::Mat& m) {
    const int cn = m.channels();
    if (cn <= 1) return m;
    cv::Mat out(m.rows, m.cols, m.type());
    std::vector<int> from_to;
    // Pairs source channel c with target cn - 1 - c. For three channels that gives 0 to 2, 1 to 1
    // and 2 to 0.
    for (int c = 0; c < cn; ++c) {
        from_to.push_back(c);
        from_to.push_back(cn - 1 - c);
    }
    cv::mixChannels(&m, 1, &out, 1, from_to.data(), static_cast<size_t>(cn));
    return out;
}

// The encoder takes BGR: reverse the channel axis of an H x W x C array, in place when the
// codes are our own buffer (saving a full-size copy of a large map), else into a new one.
cv::Mat in_encoder_order(cv::Mat codes, const cv::Mat& original) {
    // An array without a channel axis has no order to change and passes through.
    if (array_shape(original).size() != 3 || codes.channels() <= 1) return codes;
    // An equal start address means that codes still uses the caller's samples, as when
    // preview_codes passes 8-bit data on without converting it. Swapping in place would then
    // change the caller's image.
    const bool shared = codes.datastart == original.datastart;
    if (codes.channels() != 3 || shared) return reversed_channels(codes);
    const size_t es = codes.elemSize1();
    for (int y = 0; y < codes.rows; ++y) {
        uchar* p = codes.ptr<uchar>(y);
        for (int x = 0; x < codes.cols; ++x, p += 3 * es) {
            // Eight bytes hold the widest element, a double. The first and third samples trade
            // places while the middle one stays where it is.
            uchar tmp[8];
            std::memcpy(tmp, p, es);
            std::memcpy(p, p + 2 * es, es);
            std::memcpy(p + 2 * es, tmp, es);
        }
    }
    return codes;
}

std::string lowered_suffix(const fs::path& path) { return support::name_key(support::path_suffix(path)); }

// A function-local static is set up on first use, so no other static initialiser can see it too
// early. It starts at one thread until set_image_writer_threads changes it.
std::atomic<int>& writer_threads() {
    static std::atomic<int> threads{1};
    return threads;
}

std::mutex& exr_threads_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace

int image_writer_threads() { return writer_threads().load(); }

fs::path temporary_output_path(const fs::path& path) {
    // The target's own suffix is placed after .tmp, so the temporary name still ends like the
    // final one.
    return support::temporary_beside(path, "." + support::path_stem(path) + ".", ".tmp" + support::path_suffix(path));
}

void atomic_write_bytes(const fs::path& path, std::string_view payload, std::string_view description) {
    // Outside the guarded region: a folder that cannot be made is the caller's to see as is.
    const fs::path parent = path.parent_path();
    if (!parent.empty()) support::create_directories(parent);
    const fs::path temporary = temporary_output_path(path);
    try {
        support::atomic_write_bytes(path, temporary, payload, /*sync=*/true);
    } catch (const std::system_error&) {
        raise_from_current(ImageReadError("Could not write " + std::string(description) + ": " + detail::message_path(path)));
    }
}

// Takes the values as codes already and does not scale them, unlike preview_codes, which maps 0 to
// 1 onto the full range. The result is a new buffer in every case, so callers may reorder it in
// place.
cv::Mat to_u16_codes(const cv::Mat& array) {
    const cv::Mat src = as_hwc(widened(array));
    cv::Mat out(src.rows, src.cols, CV_MAKETYPE(CV_16U, src.channels()));
    uint16_t* dst = out.ptr<uint16_t>();
    visit_samples(src, [&](const auto* s, size_t n) {
        using T = std::remove_cv_t<std::remove_pointer_t<decltype(s)>>;
        // Each code depends on its own sample only: the split across threads changes nothing.
        support::parallel_ranges(static_cast<int64_t>(n), image_writer_threads(), int64_t{1} << 18,
                                 [&](int64_t begin, int64_t end) {
                                     for (int64_t i = begin; i < end; ++i) {
                                         if constexpr (std::is_floating_point_v<T>) {
                                             dst[i] = support::trunc_u16(static_cast<double>(s[i]));
                                         } else {
                                             // The 64-bit value holds every integer type visited,
                                             // so one clamp serves them all: -5 becomes 0 and
                                             // 70000 becomes 65535.
                                             const int64_t v = s[i];
                                             dst[i] = static_cast<uint16_t>(v < 0 ? 0 : v > 65535 ? 65535 : v);
                                         }
                                     }
                                 });
    });
    return out;
}

// Chooses the codes by sample type and target. Floats are read as 0 to 1 and become 8 bits for
// JPEG or 16 bits otherwise, 8-bit data passes as it is, and the remaining integer types are
// stretched over their own range by bytescale. The result may share the caller's samples, which
// in_encoder_order takes into account.
cv::Mat preview_codes(const cv::Mat& array, std::string_view ext, SampleKind kind) {
    const bool jpeg = ext == ".jpg" || ext == ".jpeg";
    if (kind == SampleKind::booleans) return as_hwc(bytescale(array, std::nullopt, SampleKind::booleans));
    const int depth = array.depth();
    if (depth == CV_32F || depth == CV_64F || depth == CV_16F) {
        const cv::Mat src = as_hwc(widened(array));
        cv::Mat out(src.rows, src.cols, CV_MAKETYPE(jpeg ? CV_8U : CV_16U, src.channels()));
        visit_samples(src, [&](const auto* s, size_t n) {
            using T = std::remove_cv_t<std::remove_pointer_t<decltype(s)>>;
            // The lambda is also compiled for the integer types, where this body makes no sense;
            // the depth test above means that it runs for floats alone.
            if constexpr (std::is_floating_point_v<T>) {
                for (size_t i = 0; i < n; ++i) {
                    T v = s[i];  // clipped and scaled in the array's own precision
                    if (v < T(0)) v = T(0);
                    if (v > T(1)) v = T(1);
                    if (jpeg)
                        out.ptr<uint8_t>()[i] = support::trunc_u8(static_cast<double>(v * T(255)));
                    else
                        out.ptr<uint16_t>()[i] = support::trunc_u16(static_cast<double>(v * T(65535)));
                }
            }
        });
        return out;
    }
    if (depth == CV_16U) {
        const cv::Mat src = as_hwc(array);
        if (!jpeg) return src;
        // JPEG holds 8 bits: 16-bit codes are brought down to scale rather than saturated.
        cv::Mat out(src.rows, src.cols, CV_MAKETYPE(CV_8U, src.channels()));
        const uint16_t* s = src.ptr<uint16_t>();
        uint8_t* d = out.ptr<uint8_t>();
        const size_t n = src.total() * static_cast<size_t>(src.channels());
        // 65535 / 257 is exactly 255, so full scale maps to full scale. The division drops the
        // rest: 32768 gives 127 and 256 gives 0.
        for (size_t i = 0; i < n; ++i) d[i] = static_cast<uint8_t>(s[i] / 257);
        return out;
    }
    if (depth == CV_8U) return as_hwc(array);
    return as_hwc(bytescale(array));
}

}  // namespace detail

void set_image_writer_threads(int workers) {
    const int threads = std::max(1, workers);
    detail::writer_threads().store(threads);
    // OpenEXR's pool is shared by the process; 0 lets the calling thread compress alone.
    const int exr_threads = threads > 1 ? threads : 0;
    // The comparison and the change belong together; without the lock two callers could both see
    // the old count and resize the pool one after the other. An unchanged count leaves the pool
    // alone.
    std::lock_guard lock(detail::exr_threads_mutex());
    if (IlmThread::supportsThreads() && Imf::globalThreadCount() != exr_threads) {
        try {
            Imf::setGlobalThreadCount(exr_threads);
        } catch (const std::system_error& refusal) {
            // Its workers start on std::thread: a thread refused, not a failed write.
            throw support::ThreadStartError::after_refusal(refusal);
        }
    }
}

void write_tiff16(const fs::path& path, const cv::Mat& rgb) {
    detail::quiet_codec_messages();
    cv::Mat codes = detail::to_u16_codes(rgb);
    std::vector<uchar> encoded;
    // encode_tiff16 stores the samples in the order given and marks them as RGB, so this branch
    // must not reverse the channels. The OpenCV branch expects its own order and goes through
    // in_encoder_order.
    if (codes.channels() == 1 || codes.channels() == 3) {
        // Our own strip encoder: OpenCV's file, byte for byte, made on several threads.
        try {
            encoded = detail::encode_tiff16(codes, detail::image_writer_threads());
        } catch (const ImageCodecError&) {
            raise_from_current(ImageReadError("OpenCV failed to write TIFF image: " + detail::message_path(path)));
        }
    } else {
        codes = detail::in_encoder_order(codes, rgb);
        bool ok = false;
        try {
            ok = cv::imencode(".tif", codes, encoded);
        } catch (const cv::Exception& e) {
            // Lack of memory is passed on as bad_alloc, so that it is not reported as an image
            // that cannot be encoded.
            if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
            raise_from_current(ImageReadError("OpenCV failed to encode TIFF image: " + detail::message_path(path)));
        }
        if (!ok) throw ImageReadError("OpenCV failed to write TIFF image: " + detail::message_path(path));
    }
    // The codes are no longer needed once encoded, and for a large map they are worth freeing
    // before the file is written.
    codes.release();
    detail::atomic_write_bytes(
        path, std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()), "TIFF image");
}

namespace {

// The operating-system error of a failure or of one of its nested causes.
std::optional<std::error_code> os_failure(const std::exception& error) {
    // Tests the exception itself first and then follows its nested causes one by one. The
    // outermost system error wins. A chain that ends without one, or in something that is not a
    // std::exception, gives no code.
    if (const auto* os = dynamic_cast<const std::system_error*>(&error)) return os->code();
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& cause) {
        return os_failure(cause);
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace

void write_in_folder(const fs::path& target, const fs::path& folder, const std::function<void()>& write) {
    try {
        write();
    } catch (const std::exception& error) {
        const std::optional<std::error_code> code = os_failure(error);
        // Without an operating-system error in the chain, the original exception goes on with its
        // own type and message. Otherwise the new message names the target, the folder and the
        // system's text for the error code.
        if (!code) throw;
        raise_from_current(ImageReadError("Could not write " + support::name_text(support::path_name(target)) + " in " +
                                          support::name_text(support::path_text(folder)) + ": " + code->message()));
    }
}

void write_preview(const fs::path& path, const cv::Mat& rgb, SampleKind kind) {
    detail::quiet_codec_messages();
    const std::string ext = detail::lowered_suffix(path);
    // The codes are made before the extension is checked, so an array of unusable shape is
    // reported ahead of an unsupported extension.
    const cv::Mat codes = detail::in_encoder_order(detail::preview_codes(rgb, ext, kind), rgb);
    static constexpr std::string_view supported[] = {".png", ".tif", ".tiff", ".jpg", ".jpeg"};
    if (std::find(std::begin(supported), std::end(supported), ext) == std::end(supported))
        throw ImageReadError("Unsupported preview image extension " + support::py_str_repr(ext) + ": " +
                             detail::message_path(path));
    std::vector<uchar> encoded;
    bool ok = false;
    try {
        ok = cv::imencode(ext, codes, encoded);
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
        raise_from_current(ImageReadError("OpenCV failed to encode preview image: " + detail::message_path(path)));
    }
    if (!ok) throw ImageReadError("OpenCV failed to write preview image: " + detail::message_path(path));
    detail::atomic_write_bytes(
        path, std::string_view(reinterpret_cast<const char*>(encoded.data()), encoded.size()), "preview image");
}

// Returns the smallest and largest sample over all channels. NaN samples are skipped but
// infinities count. An empty array, or one holding nothing but NaN, gives a pair of NaN, which
// callers have to test for. With booleans, any sample other than zero counts as 1.
std::pair<double, double> sample_range(const cv::Mat& data, SampleKind kind) {
    const bool booleans = kind == SampleKind::booleans;
    double low = std::numeric_limits<double>::quiet_NaN();
    double high = low;
    if (data.total() == 0) return {low, high};
    if (!booleans && data.depth() != CV_32F && data.depth() != CV_64F && data.depth() != CV_16F) {
        // Integer samples hold no NaN: OpenCV's vectorised search is several times faster.
        cv::minMaxIdx(detail::widened(data).reshape(1, 1), &low, &high);
        return {low, high};
    }
    bool any = false;
    detail::visit_samples(detail::widened(data), [&](const auto* s, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            const double v = booleans ? (s[i] != 0 ? 1.0 : 0.0) : static_cast<double>(s[i]);
            if (std::isnan(v)) continue;
            // The first number sets both ends. Starting from NaN and using min and max alone would
            // leave the result dependent on how they compare with NaN.
            if (!any) {
                low = high = v;
                any = true;
            } else {
                low = std::min(low, v);
                high = std::max(high, v);
            }
        }
    });
    return {low, high};
}

cv::Mat bytescale(const cv::Mat& data, std::optional<std::pair<double, double>> source_range, SampleKind kind) {
    const bool booleans = kind == SampleKind::booleans;
    // 8-bit data is returned unscaled, even when a source range is given. Boolean masks are
    // excluded because their samples still have to be spread from 0 and 1 to 0 and 255.
    if (!booleans && data.depth() == CV_8U) return data;
    const cv::Mat src = detail::widened(data);
    auto sample = [booleans](auto v) -> double {
        if (booleans) return v != 0 ? 1.0 : 0.0;
        return static_cast<double>(v);
    };

    double low = 0.0, high = 0.0;
    if (source_range) {
        low = source_range->first;
        high = source_range->second;
    } else {
        if (src.total() == 0) throw std::invalid_argument("Cannot scale an array without samples and without a source range");
        std::tie(low, high) = sample_range(src, kind);
    }
    if (!std::isfinite(low) || !std::isfinite(high))
        throw ImageReadError("Cannot convert an image containing only non-finite values");

    cv::Mat out = detail::same_shape_u8(src);
    // A flat range would divide by zero, so a constant array, or a source range given in reverse,
    // yields all zeros.
    if (high <= low) return out;
    // Maps low to 0 and high to 255. With a range of 100 to 300 the scale is 1.275, so a sample of
    // 200 becomes 127.5 before truncation. Samples outside a given source range are clipped to the
    // two ends.
    const double scale = 255.0 / (high - low);
    uint8_t* d = out.ptr<uint8_t>();
    detail::visit_samples(src, [&](const auto* s, size_t n) {
        for (size_t i = 0; i < n; ++i) {
            double v = (sample(s[i]) - low) * scale;
            if (v < 0.0) v = 0.0;
            if (v > 255.0) v = 255.0;
            d[i] = support::trunc_u8(v);  // NaN -> 0
        }
    });
    return out;
}

cv::Mat array_to_image(const cv::Mat& data, std::optional<std::pair<double, double>> source_range, SampleKind kind) {
    const cv::Mat scaled = bytescale(data, source_range, kind);
    const std::vector<int64_t> shape = array_shape(scaled);
    // A two-axis array is already a grey image; it is copied only when its rows have gaps.
    if (shape.size() == 2) return scaled.isContinuous() ? scaled : scaled.clone();
    if (shape.size() == 3 && shape[2] >= 3) {
        const cv::Mat hwc = detail::as_hwc(scaled);
        if (hwc.channels() == 3) return hwc;
        cv::Mat rgb(hwc.rows, hwc.cols, CV_8UC3);
        // Pairs of source and target channel: the first three are kept and the rest, such as an
        // alpha channel, are dropped.
        const int from_to[] = {0, 0, 1, 1, 2, 2};
        cv::mixChannels(&hwc, 1, &rgb, 1, from_to, 3);
        return rgb;
    }
    throw std::invalid_argument("Cannot make a grey or RGB image from an array of shape " + detail::shape_text(data));
}

}  // namespace morvane_capture
