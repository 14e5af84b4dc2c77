#pragma once
// The compute backend of the processing core. There is one: host memory, with cv::Mat as
// its array type, so backend arrays and host arrays are the same thing.
#include <optional>

#include <opencv2/core.hpp>

#include "morvane_capture/config.h"

namespace morvane_capture {

/// Names the array implementation a backend works through. The CPU backend's arrays are
/// host cv::Mat values and its operations are OpenCV's and Eigen's, used directly.
struct HostArrays {
    bool operator==(const HostArrays&) const = default;
};

struct ArrayBackend {
    BackendName name = BackendName::CPU;
    HostArrays xp;

    bool operator==(const ArrayBackend&) const = default;

    /// `value` as an array of this backend. With `depth` (CV_8U .. CV_64F) the elements are
    /// converted to it, channels kept; a value that already has the requested depth (any
    /// depth when none is given) comes back as the same array, sharing its data.
    /// Conversion to an integer depth drops the fraction, maps NaN to 0 and saturates.
    cv::Mat asarray(const cv::Mat& value, std::optional<int> depth = std::nullopt) const;

    /// `value` as a host array: the same array, sharing its data, for this backend.
    cv::Mat to_host_array(const cv::Mat& value) const;
};

/// The backend for a request; "auto" and "cpu" both give the CPU backend.
ArrayBackend resolve_backend(BackendName requested);

}  // namespace morvane_capture
