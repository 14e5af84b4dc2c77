/*
 * Changes the element type of cv::Mat arrays for the host-memory backend. asarray hands back its
 * argument, sharing its pixels, unless a different depth is asked for; then convert_depth selects
 * the source type, convert_from the destination type, and convert_elements copies the values one
 * by one. Integer results are truncated and saturated, where cv::Mat::convertTo would round to
 * nearest.
 */
#include "morvane_capture/backends.h"

#include <cstdint>
#include <stdexcept>
#include <type_traits>

#include "morvane_capture/support/numeric.h"

namespace morvane_capture {

namespace {

template <class Src, class Dst>
void convert_elements(const Src* in, Dst* out, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if constexpr (std::is_integral_v<Dst>) {
            // Never round and never wrap around: drop the fraction, NaN -> 0, saturate.
            out[i] = support::truncate_to<Dst>(static_cast<double>(in[i]));
        } else {
            // A floating-point target needs no clamping, and NaN and infinity pass through as they
            // are.
            out[i] = static_cast<Dst>(in[i]);
        }
    }
}

template <class Src>
void convert_from(const cv::Mat& src, cv::Mat& dst, size_t count) {
    const Src* in = src.ptr<Src>();
    switch (dst.depth()) {
        case CV_8U: return convert_elements(in, dst.ptr<uint8_t>(), count);
        case CV_8S: return convert_elements(in, dst.ptr<int8_t>(), count);
        case CV_16U: return convert_elements(in, dst.ptr<uint16_t>(), count);
        case CV_16S: return convert_elements(in, dst.ptr<int16_t>(), count);
        case CV_32S: return convert_elements(in, dst.ptr<int32_t>(), count);
        case CV_32F: return convert_elements(in, dst.ptr<float>(), count);
        case CV_64F: return convert_elements(in, dst.ptr<double>(), count);
        default: throw std::invalid_argument("Unsupported array element type");
    }
}

cv::Mat convert_depth(const cv::Mat& value, int depth) {
    const int type = CV_MAKETYPE(depth, value.channels());
    // An empty input has no elements to convert, so it becomes 0 x 0 of the requested type
    // whatever its former shape.
    if (value.empty()) return cv::Mat(0, 0, type);
    // The copy loop walks one flat run of memory, so a matrix with gaps between its rows, such as
    // a region of a larger image, is packed by cloning first.
    const cv::Mat src = value.isContinuous() ? value : value.clone();
    cv::Mat dst(src.dims, src.size.p, type);
    // Channels count as separate elements: 4 x 2 pixels of three channels are 24.
    const size_t count = src.total() * static_cast<size_t>(src.channels());
    switch (src.depth()) {
        case CV_8U: convert_from<uint8_t>(src, dst, count); break;
        case CV_8S: convert_from<int8_t>(src, dst, count); break;
        case CV_16U: convert_from<uint16_t>(src, dst, count); break;
        case CV_16S: convert_from<int16_t>(src, dst, count); break;
        case CV_32S: convert_from<int32_t>(src, dst, count); break;
        case CV_32F: convert_from<float>(src, dst, count); break;
        case CV_64F: convert_from<double>(src, dst, count); break;
        default: throw std::invalid_argument("Unsupported array element type");
    }
    return dst;
}

}  // namespace

cv::Mat ArrayBackend::asarray(const cv::Mat& value, std::optional<int> depth) const {
    if (!depth || *depth == value.depth()) return value;
    return convert_depth(value, *depth);
}

cv::Mat ArrayBackend::to_host_array(const cv::Mat& value) const {
    return value;
}

ArrayBackend resolve_backend(BackendName /*requested*/) {
    return ArrayBackend{BackendName::CPU, HostArrays{}};
}

}  // namespace morvane_capture
