#pragma once
#include "support/test_paths.h"
// Small helpers shared by the strip-cache tests.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "morvane_capture/preprocessing_detail.h"
#include "morvane_capture/support/npy.h"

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

/// Rewrites an entry the way one edited by hand or copied in from another dataset looks: its
/// image and its metadata agree on `shape` (rows, columns, channels); the image holds
/// working-image-like pixels, and the metadata keeps everything else.
inline void reshape_entry(const std::filesystem::path& entry, const std::vector<int64_t>& shape) {
    const cv::Mat pixels =
        float_image(static_cast<int>(shape[0]), static_cast<int>(shape[1]), 7, static_cast<int>(shape[2]));
    write_file(entry / "processed.npy",
               support::npy_header("<f4", shape) +
                   std::string(reinterpret_cast<const char*>(pixels.data), pixels.total() * pixels.elemSize()));
    std::string metadata = read_file(entry / "metadata.json");
    const size_t start = metadata.find("\"shape\": [");
    const size_t end = metadata.find(']', start);
    if (start == std::string::npos || end == std::string::npos) {
        throw std::runtime_error("no shape in " + (entry / "metadata.json").string());
    }
    std::string dims;
    for (size_t k = 0; k < shape.size(); ++k) dims += (k == 0 ? "\n    " : ",\n    ") + std::to_string(shape[k]);
    metadata.replace(start, end + 1 - start, "\"shape\": [" + dims + "\n  ]");
    write_file(entry / "metadata.json", metadata);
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
