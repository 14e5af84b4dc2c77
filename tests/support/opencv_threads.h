#pragma once
// OpenCV's thread count for a test that needs its loops to run on several threads, whatever the
// machine's cores or the build's defaults (the sanitizer builds run them on one).
#include <opencv2/core/utility.hpp>

namespace morvane_capture::testing {

/// Sets OpenCV's thread count while it lives; the previous count afterwards.
class ScopedOpenCvThreads {
public:
    explicit ScopedOpenCvThreads(int threads) : previous_(cv::getNumThreads()) { cv::setNumThreads(threads); }
    ~ScopedOpenCvThreads() { cv::setNumThreads(previous_); }
    ScopedOpenCvThreads(const ScopedOpenCvThreads&) = delete;
    ScopedOpenCvThreads& operator=(const ScopedOpenCvThreads&) = delete;

private:
    const int previous_;
};

}  // namespace morvane_capture::testing
