// The normal-map file job end to end on the real subsystems, through the command line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "morvane_capture/backends.h"
#include "morvane_capture/cli.h"
#include "morvane_capture/depth.h"
#include "morvane_capture/flatten.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/pipeline.h"
#include "support/renderer.h"
#include "support/test_paths.h"

namespace mc = morvane_capture;
namespace fs = std::filesystem;

namespace {

// Normals of a Gaussian bump h = a * exp(-r^2 / (2 s^2)) centred at (cx, cy).
cv::Mat bump_normals(int width, int height, double cx, double cy, double a, double s) {
    cv::Mat n(height, width, CV_64FC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double dx = x - cx, dy = y - cy;
            const double h = a * std::exp(-(dx * dx + dy * dy) / (2 * s * s));
            const double gx = -dx / (s * s) * h, gy = -dy / (s * s) * h;
            const double len = std::sqrt(gx * gx + gy * gy + 1.0);
            n.at<cv::Vec3d>(y, x) = {-gx / len, -gy / len, 1.0 / len};
        }
    return n;
}

struct CliRun {
    int status;
    std::string out, err;
};

CliRun run_cli(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = mc::cli::main(args, {out, err});
    auto read = [](std::FILE* f) {
        std::rewind(f);
        std::string t;
        char b[4096];
        size_t n;
        while ((n = std::fread(b, 1, sizeof b, f)) > 0) t.append(b, n);
        std::fclose(f);
        return t;
    };
    return {status, read(out), read(err)};
}

// scan_normal.tif in `folder`: a 160 x 120 encoded normal map of one bump at (90, 50).
fs::path write_bump_map(const fs::path& folder) {
    const fs::path input = fs::canonical(folder) / "scan_normal.tif";
    mc::testing::write_rgb_image(input, mc::testing::encode_normals16(bump_normals(160, 120, 90, 50, 12, 10)),
                                 mc::testing::CaptureFormat::Tiff16);
    return input;
}

}  // namespace

TEST(FileJob, FlattenedLevelsAndDisplacementOfABump) {
    mc::testing::TempDir dir;
    const fs::path input = write_bump_map(dir.path());
    const CliRun r = run_cli({input.native(), "--generateflat", "--flat-level", "all", "--generatedepth"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string d = input.parent_path().native() + "/";
    EXPECT_EQ(r.out.substr(0, r.out.find("complete: ")),
              "flatten: Creating flattened normal - scan_normal.flat-broad-79px.tif\n"
              "flatten: Creating flattened normal - scan_normal.flat-medium-19px.tif\n"
              "flatten: Creating flattened normal - scan_normal.flat-fine-9px.tif\n"
              "flatten: Creating flattened normal - scan_normal.flat-detail-5px.tif\n"
              "depth: Creating displacement from scan_normal.tif\n"
              "output: Saving displacement - scan_displacement.exr\n");
    EXPECT_TRUE(r.out.ends_with(" seconds\n"
                                "flattened normal: " + d + "scan_normal.flat-broad-79px.tif\n"
                                "flattened normal: " + d + "scan_normal.flat-medium-19px.tif\n"
                                "flattened normal: " + d + "scan_normal.flat-fine-9px.tif\n"
                                "flattened normal: " + d + "scan_normal.flat-detail-5px.tif\n"
                                "displacement: " + d + "scan_displacement.exr\n"))
        << r.out;
    const cv::Mat depth = mc::read_exr(input.parent_path() / "scan_displacement.exr");
    ASSERT_EQ(depth.size(), cv::Size(160, 120));
    // The highest point of the integrated surface is the top of the bump.
    cv::Mat first;
    cv::extractChannel(depth, first, 0);
    cv::Point peak;
    double lo = 0, hi = 0;
    cv::minMaxLoc(first, &lo, &hi, nullptr, &peak);
    EXPECT_EQ(lo, 0.0);
    EXPECT_EQ(hi, 1.0);
    EXPECT_LE(std::abs(peak.x - 90) + std::abs(peak.y - 50), 3) << peak;
    // The input is read once, for flattening; the displacement is that of the file as read.
    const cv::Mat read_again = mc::integrate_normals_fft(mc::read_encoded_normal(input), 0, mc::resolve_backend(mc::BackendName::CPU));
    EXPECT_EQ(cv::norm(first, read_again, cv::NORM_INF), 0.0);
    for (const auto& e : fs::directory_iterator(input.parent_path()))
        EXPECT_FALSE(e.path().filename().native().starts_with(".morvane-stage-"));
}

TEST(FileJob, DisplacementFollowsTheResolutionLimit) {
    mc::testing::TempDir dir;
    const fs::path input = dir / "wide_normal.tif";
    mc::testing::write_rgb_image(input, cv::Mat(2000, 3000, CV_16UC3, cv::Scalar(32767, 32767, 65534)),
                                 mc::testing::CaptureFormat::Tiff16);
    const CliRun r = run_cli({input.native(), "--resolution", "1024"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(mc::read_exr(dir / "wide_displacement.exr").size(), cv::Size(1024, 682));
}

TEST(FileJob, NotANormalMapIsAClearError) {
    mc::testing::TempDir dir;
    const fs::path input = dir / "photo_normal.png";
    mc::testing::write_rgb_image(input, cv::Mat(64, 64, CV_8UC3, cv::Scalar(10, 10, 10)),
                                 mc::testing::CaptureFormat::Png8);
    const CliRun r = run_cli({input.native()});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("error: The selected image does not look like an encoded RGB normal map")) << r.err;
    EXPECT_EQ(mc::testing::sorted_names(dir.path()), (std::vector<std::string>{".morvane-stage.lock", "photo_normal.png"}));
}

TEST(FileJob, DisplacementFromAFlattenedLevel) {
    mc::testing::TempDir dir;
    const fs::path input = write_bump_map(dir.path());
    // The fine level exists only in the staging folder when the displacement is made from it.
    const CliRun r = run_cli({input.native(), "--generateflat", "--generatedepth", "--depth-source", "fine"});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path folder = input.parent_path();
    EXPECT_NE(r.out.find("depth: Creating displacement from scan_normal.flat-fine-9px.tif\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("displacement: " + (folder / "scan_displacement.flat-fine-9px.exr").native() + "\n"),
              std::string::npos);
    const mc::ArrayBackend backend = mc::resolve_backend(mc::BackendName::CPU);
    auto integrated = [&](const fs::path& normal) {
        return mc::integrate_normals_fft(mc::read_encoded_normal(normal), 0, backend);
    };
    cv::Mat got;
    cv::extractChannel(mc::read_exr(folder / "scan_displacement.flat-fine-9px.exr"), got, 0);
    EXPECT_EQ(cv::norm(got, integrated(folder / "scan_normal.flat-fine-9px.tif"), cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(got, integrated(input), cv::NORM_INF), 0.01);
}

TEST(FileJob, SupportedSuffixFollowsThePathSuffixRule) {
    const std::vector<std::pair<std::string, bool>> cases{
        {"map.tif", true},        {"map.TIFF", true},   {"a.b.PnG", true},    {"scan.jpeg", true},
        {"dir.x/map.JPG", true},  {"map.tif.bak", false}, {"map.exr", false}, {".tif", false},
        {"map.", false},          {"map", false},       {"map.t if", false},  {"/data/.png", false},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(mc::has_supported_normal_suffix(name), expected) << name;
    }
}
