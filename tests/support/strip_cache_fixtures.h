#pragma once
#include "support/test_paths.h"
// Small helpers shared by the strip-cache tests.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "morvane_capture/preprocessing_detail.h"

namespace morvane_capture::testing {

/// Source identities for entries written by hand under made-up keys.
inline const detail::EntrySources TEST_SOURCES{{2049, 123456, 1700000000123456789}, std::nullopt};

/// A 16-bit RGB PNG with a deterministic pattern.
inline void write_capture_png(const std::filesystem::path& path, int rows, int cols, uint64_t seed, int depth = CV_16U) {
    cv::Mat m(rows, cols, CV_MAKETYPE(depth, 3));
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0, depth == CV_8U ? 256 : 65536);
    std::filesystem::create_directories(path.parent_path());
    if (!cv::imwrite(path.string(), m)) throw std::runtime_error("cannot write " + path.string());
}

/// A working-image-like float image.
inline cv::Mat float_image(int rows, int cols, uint64_t seed, int channels = 3) {
    cv::Mat m(rows, cols, CV_MAKETYPE(CV_32F, channels));
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, 0.0001, 1.0001);
    return m;
}

/// Sets access and modification time of a file (not following a link) in nanoseconds.
inline void set_mtime_ns(const std::filesystem::path& p, int64_t ns) {
    timespec t[2];
    t[0].tv_sec = t[1].tv_sec = ns / 1000000000;
    t[0].tv_nsec = t[1].tv_nsec = ns % 1000000000;
    ::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW);
}

inline bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    for (int r = 0; r < a.rows; ++r) {
        if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0) return false;
    }
    return true;
}

}  // namespace morvane_capture::testing
