/*
 * Writes observation masks into temporary folders and reads the results back: the raw words as
 * .npy, a JSON description, and a 16-bit preview of the share of captures rejected at each pixel.
 * Masks are packed as one bit per capture in 32-bit words, so the tests pick bit patterns whose
 * rejected share is known. A fault hook makes a chosen rename fail, to pin down what remains on
 * disk after an interrupted save.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/photometric_detail.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/npy.h"
#include "support/test_paths.h"

namespace mc = morvane_capture;
namespace fs = std::filesystem;
using mc::testing::TempDir;

using morvane_capture::testing::read_file;
using morvane_capture::testing::sorted_names;

namespace {

// 3 x 4 pixels, 33 captures: pixel (0, 0) keeps everything, (0, 1) rejects everything, (0, 2)
// rejects capture 32 only, the rest reject captures 0 and 1. Bits above capture 32 are set
// in the second word and must not count.
mc::WordImage thirty_three_captures() {
    // 33 captures need two words per pixel: the first holds captures 0 to 31, and bit 0 of the
    // second holds capture 32.
    mc::WordImage mask(3, 4, 2);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            uint32_t* w = mask.pixel(r, c);
            // 0xFFFFFFFC has bits 0 and 1 clear, so captures 0 and 1 are rejected, 2 of 33.
            w[0] = 0xFFFFFFFCu;
            w[1] = 0xFFFFFFFFu;
        }
    }
    mask.pixel(0, 0)[0] = 0xFFFFFFFFu;
    mask.pixel(0, 1)[0] = 0u;
    // Clearing bit 0 alone rejects capture 32 and leaves the 31 unused bits set. Counting those
    // would make this pixel look mostly accepted instead of fully rejected.
    mask.pixel(0, 1)[1] = 0xFFFFFFFEu;
    mask.pixel(0, 2)[0] = 0xFFFFFFFFu;
    mask.pixel(0, 2)[1] = 0xFFFFFFFEu;
    return mask;
}

TEST(ObservationFiles, WriteTheWordsTheirDescriptionAndTheRejectedShare) {
    TempDir dir;
    const fs::path folder = dir / "shadows" / "residual-v1";
    const mc::WordImage mask = thirty_three_captures();
    cv::Mat processing(3, 4, CV_8UC1, cv::Scalar(1));
    // This pixel has the same words as its neighbours and would show 2/33, so a zero in the
    // preview can come from the processing mask alone.
    processing.at<uchar>(2, 3) = 0;
    mc::detail::write_observation_mask(folder, mask, 33, processing);

    EXPECT_EQ(sorted_names(folder), (std::vector<std::string>{"observation_validity.json", "observation_validity.npy",
                                                          "rejected_observations.png"}));
    EXPECT_EQ(read_file(folder / "observation_validity.json"),
              "{\n"
              "  \"bit_order\": \"capture index; bit 0 is the first sorted capture\",\n"
              "  \"capture_count\": 33,\n"
              "  \"dtype\": \"uint32\",\n"
              "  \"format\": \"morvane-observation-validity\",\n"
              "  \"meaning\": \"1 = observation used; 0 = shadow, highlight, or unusable geometry\",\n"
              "  \"shape\": [\n"
              "    3,\n"
              "    4,\n"
              "    2\n"
              "  ],\n"
              "  \"version\": 1\n"
              "}\n");

    const std::string npy = read_file(folder / "observation_validity.npy");
    const auto header = mc::support::parse_npy(npy);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->descr, "<u4");
    EXPECT_EQ(header->shape, (std::vector<int64_t>{3, 4, 2}));
    EXPECT_EQ(header->major_version, 1);
    ASSERT_EQ(header->data_bytes, 3u * 4u * 2u * 4u);
    // The stored bytes must equal the words in memory, unused high bits included. "<u4" means
    // little-endian, so this holds on a little-endian host.
    EXPECT_EQ(std::memcmp(npy.data() + header->data_offset, mask.data->data(), header->data_bytes), 0);

    const cv::Mat preview = cv::imread((folder / "rejected_observations.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(preview.type(), CV_16UC1);
    EXPECT_EQ(preview.at<uint16_t>(0, 0), 0);
    EXPECT_EQ(preview.at<uint16_t>(0, 1), 65535);
    // The share is cut off, not rounded: 65535 / 33 is 1985.9 and is stored as 1985, and 2/33
    // gives 3971.
    EXPECT_EQ(preview.at<uint16_t>(0, 2), static_cast<uint16_t>(1.0f / 33.0f * 65535.0f));
    EXPECT_EQ(preview.at<uint16_t>(1, 1), static_cast<uint16_t>(2.0f / 33.0f * 65535.0f));
    EXPECT_EQ(preview.at<uint16_t>(2, 3), 0);  // outside the processing mask
}

TEST(ObservationFiles, PreviewIsBoundedToALongEdgeOf1024) {
    TempDir dir;
    // The words of a new mask are zero, so every capture counts as rejected and the preview is
    // full white. 2048 x 1536 is halved to 1024 x 768.
    mc::detail::write_observation_mask(dir.path(), mc::WordImage(1536, 2048, 1), 3);
    const cv::Mat big = cv::imread((dir / "rejected_observations.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(big.size(), cv::Size(1024, 768));
    EXPECT_EQ(big.at<uint16_t>(400, 500), 65535);
    // A long edge of exactly 1024 is within the limit, so the size stays as it is. The same folder
    // is used again, so this save also replaces existing files.
    mc::detail::write_observation_mask(dir.path(), mc::detail::all_valid_observation_mask(700, 1024, 3), 3);
    const cv::Mat kept = cv::imread((dir / "rejected_observations.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(kept.size(), cv::Size(1024, 700));
    EXPECT_EQ(cv::countNonZero(kept), 0);
}

TEST(ObservationFiles, FailedReplaceBecomesADatasetErrorAndLeavesNoTemporary) {
    for (int failing_rename : {1, 2}) {
        SCOPED_TRACE(failing_rename);
        TempDir dir;
        int renames = 0;
        // The counter is declared before the hook that refers to it, so it outlives the hook.
        mc::support::ScopedFsFaultHook hook([&](mc::support::FsOp op, const fs::path&) {
            if (op == mc::support::FsOp::rename && ++renames == failing_rename) {
                throw std::system_error(std::make_error_code(std::errc::io_error), "rename");
            }
        });
        try {
            mc::detail::write_observation_mask(dir.path(), thirty_three_captures(), 33);
            FAIL() << "no error";
        } catch (const mc::DatasetError& e) {
            EXPECT_EQ(std::string(e.what()), "Could not save observation validity data under " + dir.path().string());
            EXPECT_TRUE(mc::nested_cause(e));
        }
        const auto names = sorted_names(dir.path());
        // The .npy file is put in place first. Failing the first rename leaves an empty folder,
        // and failing the second leaves that one complete file, with no temporary file in either
        // case.
        EXPECT_EQ(names, failing_rename == 1 ? std::vector<std::string>{}
                                             : std::vector<std::string>{"observation_validity.npy"});
    }
}

}  // namespace
