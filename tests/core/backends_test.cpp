/*
 * Checks which backend a name resolves to and how that backend converts cv::Mat arrays. The tests
 * compare data pointers to tell a shared array from a converted copy, then check values at the
 * edges of the integer ranges and in an array of more than two dimensions.
 */
#include <gtest/gtest.h>

#include <limits>

#include "morvane_capture/backends.h"

using namespace morvane_capture;

TEST(Backends, AutoAndCpuResolveToTheSameCpuBackend) {
    const ArrayBackend a = resolve_backend(BackendName::AUTO);
    const ArrayBackend c = resolve_backend(BackendName::CPU);
    EXPECT_EQ(a.name, BackendName::CPU);
    EXPECT_EQ(c.name, BackendName::CPU);
    EXPECT_EQ(a, c);
}

TEST(Backends, AsarrayAndToHostArrayShareWhatNeedsNoConversion) {
    const ArrayBackend backend = resolve_backend(BackendName::AUTO);
    cv::Mat floats(4, 5, CV_32FC3, cv::Scalar(0.25f, 0.5f, 0.75f));

    const cv::Mat same = backend.asarray(floats);
    EXPECT_EQ(same.data, floats.data);
    EXPECT_EQ(same.type(), CV_32FC3);
    // CV_32F names only the element depth; the three channels are kept, so this request already
    // matches and the pixels are shared.
    EXPECT_EQ(backend.asarray(floats, CV_32F).data, floats.data);
    EXPECT_EQ(backend.to_host_array(floats).data, floats.data);

    const cv::Mat doubles = backend.asarray(floats, CV_64F);
    EXPECT_NE(doubles.data, floats.data);
    ASSERT_EQ(doubles.type(), CV_64FC3);
    EXPECT_EQ(doubles.size(), floats.size());
    // Exact comparison works because 0.25, 0.5 and 0.75 have exact float and double forms.
    EXPECT_EQ(doubles.at<cv::Vec3d>(3, 4), cv::Vec3d(0.25, 0.5, 0.75));
}

TEST(Backends, ConversionToIntegersTruncatesAndSaturates) {
    const ArrayBackend backend = resolve_backend(BackendName::CPU);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A non-contiguous view: conversion must follow the view, not the parent's memory.
    cv::Mat parent = (cv::Mat_<double>(2, 7) << 0.5, 1.9, 2.5, -3.0, 70000.0, nan, 65535.9,
                      9, 9, 9, 9, 9, 9, 9);
    const cv::Mat view = parent(cv::Rect(0, 0, 7, 1));
    const cv::Mat codes = backend.asarray(view, CV_16U);
    ASSERT_EQ(codes.type(), CV_16UC1);
    // 1.9 is the value that tells truncation from rounding, which would give 2. Out of range
    // values go to the nearest limit (-3 to 0, 70000 to 65535), and NaN becomes 0.
    const cv::Mat expected = (cv::Mat_<uint16_t>(1, 7) << 0, 1, 2, 0, 65535, 0, 65535);
    EXPECT_EQ(cv::countNonZero(codes != expected), 0) << codes;

    const cv::Mat wide = (cv::Mat_<int32_t>(1, 3) << -5, 300, 7);
    const cv::Mat bytes = backend.asarray(wide, CV_8U);
    EXPECT_EQ(bytes.at<uint8_t>(0, 0), 0);
    EXPECT_EQ(bytes.at<uint8_t>(0, 1), 255);
    EXPECT_EQ(bytes.at<uint8_t>(0, 2), 7);
}

TEST(Backends, ConvertsThreeDimensionalArrays) {
    const ArrayBackend backend = resolve_backend(BackendName::CPU);
    const int sizes[] = {2, 3, 4};
    cv::Mat cube(3, sizes, CV_32F, cv::Scalar(1.5f));
    cube.at<float>(1, 2, 3) = -7.25f;
    const cv::Mat out = backend.asarray(cube, CV_64F);
    // With three dimensions cv::Mat sets rows and cols to -1, so a conversion has to work from
    // dims and size.
    ASSERT_EQ(out.dims, 3);
    EXPECT_EQ(out.size[0], 2);
    EXPECT_EQ(out.size[2], 4);
    EXPECT_EQ(out.at<double>(1, 2, 3), -7.25);
    EXPECT_EQ(out.at<double>(0, 0, 0), 1.5);
}
