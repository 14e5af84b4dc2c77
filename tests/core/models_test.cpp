#include <gtest/gtest.h>

#include <cmath>

#include "morvane_capture/errors.h"
#include "morvane_capture/models.h"

using namespace morvane_capture;

TEST(Models, ProgressEventDefaultsAndStageText) {
    ProgressEvent e{ProgressStage::OUTPUT, "Writing"};
    EXPECT_EQ(e.current, 0);
    EXPECT_EQ(e.total, 0);
    EXPECT_EQ(to_string(ProgressStage::OUTPUT), "output");
    EXPECT_EQ(progress_stage_from_string("complete"), ProgressStage::COMPLETE);
    EXPECT_THROW(progress_stage_from_string("Output"), std::invalid_argument);
    EXPECT_EQ(static_cast<int>(ImageMode::TIFF_16_BIT), 2);
}

TEST(Models, OutputsAndMasksStartEmpty) {
    ProcessingOutputs a, b;
    a.flattened_normals.push_back("x.tif");
    EXPECT_TRUE(b.flattened_normals.empty());
    EXPECT_FALSE(a.normal || a.albedo || a.depth || a.lights);
    MaskPaths m;
    EXPECT_FALSE(m.object_mask || m.probe_mask || m.flat_reference);
}

TEST(Models, RegionDerivedValues) {
    cv::Mat mask = cv::Mat::zeros(2, 2, CV_8UC1);
    mask.at<uint8_t>(0, 0) = 1;
    ProcessingRegion r{{10, 20, 110, 70}, mask};
    EXPECT_EQ(r.width(), 100);
    EXPECT_EQ(r.height(), 50);
    EXPECT_DOUBLE_EQ(r.coverage(), 0.25);
    r.mask = cv::Mat::ones(3, 3, CV_8UC1);
    EXPECT_DOUBLE_EQ(r.coverage(), 1.0);
    r.mask = cv::Mat();
    EXPECT_TRUE(std::isnan(r.coverage()));
}

TEST(Errors, FamilyAndCause) {
    try {
        try {
            throw std::runtime_error("low level");
        } catch (...) {
            raise_from_current(DatasetError("Could not read x.png"));
        }
    } catch (const CaptureError& e) {
        EXPECT_STREQ(e.what(), "Could not read x.png");
        EXPECT_EQ(describe_exception_chain(e), "Could not read x.png\ncaused by: low level");
        EXPECT_NE(dynamic_cast<const DatasetError*>(&e), nullptr);
    }
    ProcessingCancelled c;
    EXPECT_STREQ(c.what(), "Processing was stopped by the user");
    const CaptureError& base = c;
    EXPECT_NE(dynamic_cast<const ProcessingCancelled*>(&base), nullptr);
}

TEST(Errors, ReportNamesEveryKindInTheChain) {
    try {
        try {
            try {
                throw 42;
            } catch (...) {
                raise_from_current(std::invalid_argument("bad value"));
            }
        } catch (...) {
            raise_from_current(DatasetError("Could not read x.png"));
        }
    } catch (const std::exception& e) {
        EXPECT_EQ(describe_exception_report(e),
                  "morvane_capture::DatasetError: Could not read x.png\n"
                  "  caused by: std::invalid_argument: bad value\n"
                  "  caused by: unknown error");
        EXPECT_EQ(describe_exception_report(std::current_exception()), describe_exception_report(e));
    }
    try {
        throw 42;
    } catch (...) {
        EXPECT_EQ(describe_exception_report(std::current_exception()), "unknown error of type int");
    }
    EXPECT_EQ(describe_exception_report(std::exception_ptr()), "unknown error");
}
