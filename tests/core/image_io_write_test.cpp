/*
 * Runs the image writers, the EXR reader and the display scaling on small arrays and compares the
 * outcome with hand-worked codes, with reads by OpenCV, libtiff or OpenEXR, or with raw file
 * bytes. The conversion helpers are checked first, then the files built on them, then what is left
 * in the folder after a failure. Tests that write files work in a TempDir and often end by listing
 * it, which shows up leftover temporary files. The random source, the writer thread count, the EXR
 * stream hook and the EXR loader are set through free functions and outlast the call, so a test
 * that changes one must put it back before it ends.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <Iex.h>
#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>
#include <ImfThreading.h>
#include <half.h>
#include <tiffio.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/image_io_detail.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/ids.h"
#include "support/image_fixtures.h"
#include "support/sync.h"
#include "support/test_paths.h"

using namespace morvane_capture;
using namespace morvane_capture::testing;
using support::FsOp;

using morvane_capture::testing::sorted_names;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// Values are stored as doubles first and then converted, so one list can feed any depth. For
// integer depths convertTo rounds and saturates, so callers pass whole numbers there.
cv::Mat row(int depth, std::initializer_list<double> values) {
    cv::Mat m(1, static_cast<int>(values.size()), CV_64F);
    int i = 0;
    for (double v : values) m.at<double>(0, i++) = v;
    cv::Mat out;
    if (depth == CV_64F) return m;
    m.convertTo(out, depth);
    return out;
}

// Flattens channels and rows into one list in memory order, so pixels come out interleaved.
// Changing the row count in reshape needs continuous data, which the one-row matrices from row()
// are.
std::vector<double> values_of(const cv::Mat& m) {
    cv::Mat d;
    m.reshape(1, 1).convertTo(d, CV_64F);
    return std::vector<double>(d.begin<double>(), d.end<double>());
}

// Returns a marker text when nothing is thrown, so a missing error shows up as a plain string
// mismatch. Exceptions outside std::exception pass through.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no error>";
}

// The fixed identifier the random source below produces.
struct FixedRandom {
    FixedRandom() {
        support::set_random_source_for_tests([](uint8_t* data, size_t n) { std::memset(data, 0xab, n); });
    }
    // An empty function takes the source away again; otherwise later tests would keep getting 0xab
    // bytes and repeat the same temporary names.
    ~FixedRandom() { support::set_random_source_for_tests({}); }
};

}  // namespace

// ---------------------------------------------------------------- conversions

TEST(ImageIoWrite, SixteenBitCodesTruncateAndSaturate) {
    // Fractions are cut, not rounded (1.9 gives 1, 65535.9 gives 65535), values beyond the range
    // stop at 0 or 65535, and NaN becomes 0.
    EXPECT_EQ(values_of(detail::to_u16_codes(row(CV_64F, {0.5, 1.9, -3, 70000, NaN, Inf, -Inf, 65535.9}))),
              (std::vector<double>{0, 1, 0, 65535, 0, 65535, 0, 65535}));
    EXPECT_EQ(values_of(detail::to_u16_codes(row(CV_32F, {0.999f, 1000.5f}))), (std::vector<double>{0, 1000}));
    EXPECT_EQ(values_of(detail::to_u16_codes(row(CV_32S, {-5, 70000, 1234}))), (std::vector<double>{0, 65535, 1234}));
}

TEST(ImageIoWrite, PreviewConversionsBeforeEncoding) {
    const cv::Mat floats = row(CV_32F, {-0.2, 0.5, 1.3, NaN});
    // Floats are taken as 0 to 1 and stretched to the code range of the format. For PNG, 0.5 *
    // 65535 = 32767.5 is cut to 32767; -0.2 and 1.3 are clipped and NaN gives 0.
    EXPECT_EQ(values_of(detail::preview_codes(floats, ".png", SampleKind::numbers)),
              (std::vector<double>{0, 32767, 65535, 0}));
    EXPECT_EQ(detail::preview_codes(floats, ".tif", SampleKind::numbers).depth(), CV_16U);
    // JPEG holds 8-bit samples here, so the same 0.5 becomes 127.5, cut to 127.
    EXPECT_EQ(values_of(detail::preview_codes(floats, ".jpg", SampleKind::numbers)),
              (std::vector<double>{0, 127, 255, 0}));
    EXPECT_EQ(detail::preview_codes(floats, ".jpeg", SampleKind::numbers).depth(), CV_8U);
    // 32-bit integers have no natural code range, so they are stretched over their own minimum and
    // maximum to 8 bits, even for PNG: (15 - 10) / (20 - 10) * 255 = 127.5, cut to 127.
    EXPECT_EQ(values_of(detail::preview_codes(row(CV_32S, {10, 15, 20}), ".png", SampleKind::numbers)),
              (std::vector<double>{0, 127, 255}));
    // 32896 is 128 * 257, so its 8-bit counterpart is exactly 128, just as 65535 is 255 * 257.
    const cv::Mat codes16 = row(CV_16U, {0, 32896, 65535});
    EXPECT_EQ(values_of(detail::preview_codes(codes16, ".png", SampleKind::numbers)),
              (std::vector<double>{0, 32896, 65535}));
    EXPECT_EQ(values_of(detail::preview_codes(codes16, ".jpg", SampleKind::numbers)), (std::vector<double>{0, 128, 255}));
    // The sample kind decides what 8-bit data means: as booleans a 1 becomes full white, while as
    // numbers the codes pass through as they are.
    EXPECT_EQ(values_of(detail::preview_codes(row(CV_8U, {0, 1, 1}), ".png", SampleKind::booleans)),
              (std::vector<double>{0, 255, 255}));
    EXPECT_EQ(values_of(detail::preview_codes(row(CV_8U, {0, 1, 7}), ".png", SampleKind::numbers)),
              (std::vector<double>{0, 1, 7}));
}

// ---------------------------------------------------------------- files

TEST(ImageIoWrite, Tiff16StoresRgbSixteenBitSamples) {
    TempDir dir;
    const fs::path target = dir / "deep" / "er" / "x.png";  // suffix ignored, folders created
    write_tiff16(target, cv::Mat(3, 5, CV_16UC3, cv::Scalar(1000, 2000, 3000)));
    // "II" is the TIFF mark for little-endian byte order.
    EXPECT_EQ(read_file(target).substr(0, 2), "II");
    // The deleter closes the handle on each way out of the test, including a failed ASSERT further
    // down.
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(target.c_str(), "r"), [](TIFF* t) { TIFFClose(t); });
    ASSERT_TRUE(tif);
    uint16_t bits = 0, samples = 0;
    TIFFGetField(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    EXPECT_EQ(bits, 16);
    EXPECT_EQ(samples, 3);
    // The scanline size is in bytes, so it is halved for 16-bit samples: 5 pixels * 3 channels * 2
    // bytes = 30 bytes, or 15 samples.
    std::vector<uint16_t> line(static_cast<size_t>(TIFFScanlineSize(tif.get()) / 2));
    ASSERT_EQ(TIFFReadScanline(tif.get(), line.data(), 0, 0), 1);
    // libtiff hands back the samples in stored order, so this shows that the caller's RGB order
    // reaches the file unswapped, which a read through OpenCV would hide behind its BGR order.
    EXPECT_EQ(line[0], 1000);
    EXPECT_EQ(line[1], 2000);
    EXPECT_EQ(line[2], 3000);
    EXPECT_EQ(sorted_names(target.parent_path()), std::vector<std::string>{"x.png"});

    // Float input goes through the same truncation as the 16-bit codes, so 12.7 is stored as 12,
    // and a single channel stays single.
    write_tiff16(dir / "grey.tif", cv::Mat(3, 5, CV_32F, cv::Scalar(12.7)));
    const cv::Mat grey = cv::imread((dir / "grey.tif").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(grey.type(), CV_16UC1);
    EXPECT_EQ(grey.at<uint16_t>(2, 4), 12);
}

// The strip encoder writes the file OpenCV's encoder writes, byte for byte (same compression,
// predictor, tags and rows per strip), on any number of threads.
TEST(ImageIoWrite, Tiff16BytesAreOpenCvsOnAnyThreadCount) {
    struct Size {
        int width, height;
    };
    // Rows per strip: 8 KiB of samples, at least one (1366 x 3 x 2 bytes is the first single row).
    const std::vector<Size> sizes = {{1, 1}, {5, 7}, {64, 64}, {1365, 3}, {1366, 5}, {2000, 300}};
    int cases = 0;
    // With three channels, a row of 1365 pixels takes 8190 bytes and just fits in 8192, while 1366
    // takes 8196 and does not. The 2000 x 300 size then gives 300 one-row strips, enough to keep
    // 16 workers busy, whereas 1 x 1 has a single strip to share.
    for (const Size& size : sizes) {
        for (int channels : {1, 3}) {
            for (const char* content : {"noise", "flat", "ramp"}) {
                cv::Mat codes(size.height, size.width, CV_16UC(channels));
                // The contents stress the compressor differently: noise hardly shrinks, flat data
                // shrinks to almost nothing, and a ramp has equal steps between neighbours.
                // Wrapping in std::string compares the text rather than the pointers.
                if (content == std::string("noise")) {
                    cv::randu(codes, 0, 65535);
                } else if (content == std::string("flat")) {
                    codes.setTo(cv::Scalar::all(32767));
                } else {
                    // The sum passes 65535 on wide images and the cast wraps it: at x = 5999, y =
                    // 299 it is 225252, stored as 28644. The step between neighbours stays 37
                    // modulo 65536.
                    for (int y = 0; y < codes.rows; ++y)
                        for (int x = 0; x < codes.cols * channels; ++x)
                            codes.ptr<uint16_t>(y)[x] = static_cast<uint16_t>(x * 37 + y * 11);
                }
                cv::Mat bgr = codes.clone();  // OpenCV's encoder takes BGR
                if (channels == 3) cv::cvtColor(codes, bgr, cv::COLOR_RGB2BGR);
                std::vector<uchar> expected;
                ASSERT_TRUE(cv::imencode(".tif", bgr, expected));
                for (int workers : {1, 3, 16}) {
                    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + " c" +
                                 std::to_string(channels) + " " + content + " workers " + std::to_string(workers));
                    // The vectors are compared to a bool first, so a mismatch does not print whole
                    // files into the log.
                    EXPECT_TRUE(detail::encode_tiff16(codes, workers) == expected);
                    ++cases;
                }
            }
        }
    }
    // 6 sizes * 2 channel counts * 3 contents * 3 worker counts = 108. The count catches a loop
    // that was skipped without a failure.
    EXPECT_EQ(cases, 108);

    // The writer itself, with the threads a job gives it.
    TempDir dir;
    cv::Mat normals(300, 2000, CV_32FC3);
    cv::randu(normals, 0.0, 65535.0);
    std::vector<uchar> encoded;
    cv::Mat bgr;
    // The expected file is built from the same truncated codes the writer makes out of floats;
    // OpenCV's own conversion would round and give other bytes.
    cv::cvtColor(detail::to_u16_codes(normals), bgr, cv::COLOR_RGB2BGR);
    ASSERT_TRUE(cv::imencode(".tif", bgr, encoded));
    const std::string expected(encoded.begin(), encoded.end());
    for (int workers : {1, 16}) {
        set_image_writer_threads(workers);
        write_tiff16(dir / "n.tif", normals);
        EXPECT_TRUE(read_file(dir / "n.tif") == expected) << workers;
    }
    // The thread count outlives this test, so it goes back to one for those that follow.
    set_image_writer_threads(1);
}

TEST(ImageIoWrite, PreviewsReadBackWithTheirValues) {
    TempDir dir;
    cv::Mat rgb8(4, 6, CV_8UC3, cv::Scalar(10, 20, 30));
    // The upper-case suffix must be accepted, so matching of extensions ignores case.
    write_preview(dir / "preview.PNG", rgb8);
    const cv::Mat png = cv::imread((dir / "preview.PNG").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(png.type(), CV_8UC3);
    EXPECT_EQ(png.at<cv::Vec3b>(0, 0), cv::Vec3b(30, 20, 10));  // stored as RGB, read as BGR
    EXPECT_EQ(rgb8.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 30));  // the caller's array is untouched

    write_preview(dir / "f.tiff", cv::Mat(4, 6, CV_32FC3, cv::Scalar(0.5, 1.0, -1.0)));
    const cv::Mat tif = cv::imread((dir / "f.tiff").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(tif.type(), CV_16UC3);
    // The codes are 32767, 65535 and 0 in RGB order; imread returns them as BGR, hence the
    // reversed triple.
    EXPECT_EQ(tif.at<cv::Vec3w>(1, 1), cv::Vec3w(0, 65535, 32767));

    write_preview(dir / "deep.jpg", cv::Mat(16, 16, CV_16UC1, cv::Scalar(32896)));
    const cv::Mat jpg = cv::imread((dir / "deep.jpg").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(jpg.type(), CV_8UC1);
    // JPEG is lossy, so the decoded grey may differ by one code from 128.
    EXPECT_NEAR(jpg.at<uint8_t>(8, 8), 128, 1);

    cv::Mat mask(4, 6, CV_8UC1, cv::Scalar(0));
    mask.at<uint8_t>(1, 1) = 1;
    write_preview(dir / "mask.png", mask, SampleKind::booleans);
    const cv::Mat m = cv::imread((dir / "mask.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(m.at<uint8_t>(1, 1), 255);
    EXPECT_EQ(m.at<uint8_t>(0, 0), 0);
}

TEST(ImageIoWrite, UnsupportedPreviewSuffixCreatesNothing) {
    TempDir dir;
    const fs::path bmp = dir / "sub" / "x.bmp";
    // The suffix is checked before folders are made: "sub" must not exist afterwards, as the empty
    // listing below confirms.
    EXPECT_EQ(message_of([&] { write_preview(bmp, cv::Mat(2, 2, CV_8UC3)); }),
              "Unsupported preview image extension '.bmp': " + bmp.string());
    EXPECT_EQ(message_of([&] { write_preview(dir / "noext", cv::Mat(2, 2, CV_8UC3)); }),
              "Unsupported preview image extension '': " + (dir / "noext").string());
    EXPECT_TRUE(sorted_names(dir.path()).empty());
}

TEST(ImageIoWrite, TemporaryNameBesideTheTarget) {
    FixedRandom fixed;
    const std::string pid = std::to_string(::getpid());
    // All random bytes are 0xab, but byte 6 comes out as 4b because its high half holds the 4 of a
    // version 4 UUID. Byte 8 carries the variant bits, and 0xab already has them, so it is
    // unchanged.
    const std::string hex = "abababababab4bab" "abababababababab";
    // The temporary file sits in the target's own folder, so the final rename stays within one
    // file system. Only the last suffix moves behind ".tmp": "archive.tar.gz" keeps "archive.tar"
    // in front, and "result" simply ends in ".tmp".
    EXPECT_EQ(detail::temporary_output_path("/d/scan_normal.tif"),
              fs::path("/d/.scan_normal." + pid + "-" + hex + ".tmp.tif"));
    EXPECT_EQ(detail::temporary_output_path("/d/archive.tar.gz"), fs::path("/d/.archive.tar." + pid + "-" + hex + ".tmp.gz"));
    EXPECT_EQ(detail::temporary_output_path("result"), fs::path(".result." + pid + "-" + hex + ".tmp"));
}

TEST(ImageIoWrite, FailureAtEveryStepKeepsThePreviousFile) {
    struct Writer {
        const char* name;
        const char* target;
        std::function<void(const fs::path&)> write;
        std::string message;
        std::vector<FsOp> steps;
    };
    const cv::Mat rgb(4, 6, CV_16UC3, cv::Scalar(1, 2, 3));
    // Each row lists the steps at which its writer can be made to fail; the EXR row has no sync
    // step. The lambdas hold rgb by reference, so it has to outlive the table.
    const std::vector<Writer> writers = {
        {"tiff", "out.tif", [&](const fs::path& p) { write_tiff16(p, rgb); }, "Could not write TIFF image: ",
         {FsOp::open_temporary, FsOp::write, FsOp::sync, FsOp::close, FsOp::rename}},
        {"preview", "out.png", [&](const fs::path& p) { write_preview(p, rgb); }, "Could not write preview image: ",
         {FsOp::open_temporary, FsOp::write, FsOp::sync, FsOp::close, FsOp::rename}},
        {"exr", "out.exr", [&](const fs::path& p) { write_exr(p, cv::Mat(4, 6, CV_32FC3, cv::Scalar(1, 2, 3))); },
         "Could not write OpenEXR image: ", {FsOp::open_temporary, FsOp::write, FsOp::close, FsOp::rename}},
    };
    for (const Writer& w : writers) {
        for (FsOp failing : w.steps) {
            SCOPED_TRACE(std::string(w.name) + " step " + std::to_string(static_cast<int>(failing)));
            TempDir dir;
            const fs::path target = dir / w.target;
            write_file(target, "previous");
            {
                // The hook lives only inside this block, so the checks after it use the file
                // system without injected errors.
                support::ScopedFsFaultHook hook([&](FsOp op, const fs::path&) {
                    if (op == failing) throw std::system_error(EIO, std::generic_category(), "injected");
                });
                try {
                    w.write(target);
                    ADD_FAILURE() << "no error";
                } catch (const ImageReadError& e) {
                    EXPECT_EQ(std::string(e.what()), w.message + target.string());
                    // The injected system error must travel along as the nested cause, as the
                    // outer message names only the target.
                    EXPECT_TRUE(nested_cause(e));
                }
            }
            // The old content survives because new data goes to the temporary file and reaches the
            // target only by the rename. The listing then shows that the temporary file was
            // removed as well.
            EXPECT_EQ(read_file(target), "previous");
            EXPECT_EQ(sorted_names(dir.path()), std::vector<std::string>{w.target});
        }
    }
}

TEST(ImageIoWrite, PlantedLinkAtTheTemporaryNameIsNotFollowed) {
    // With fixed random bytes the temporary name can be worked out in advance, so the link below
    // lands exactly where the writer will try to create its file.
    FixedRandom fixed;
    for (const char* target_name : {"map.tif", "map.exr"}) {
        SCOPED_TRACE(target_name);
        TempDir dir;
        const fs::path target = dir / target_name;
        write_file(dir / "victim", "keep me");
        fs::create_symlink(dir / "victim", detail::temporary_output_path(target));
        const cv::Mat rgb(4, 6, CV_32FC3, cv::Scalar(1, 2, 3));
        // The writer has to refuse a name that is already taken. Opening it in the ordinary way
        // would follow the link and overwrite "victim".
        EXPECT_THROW(fs::path(target).extension() == ".tif" ? write_tiff16(target, rgb) : write_exr(target, rgb),
                     ImageReadError);
        EXPECT_EQ(read_file(dir / "victim"), "keep me");
        EXPECT_FALSE(fs::exists(target));
    }
}

TEST(ImageIoWrite, TargetIsAFolderOrItsParentIsAFile) {
    TempDir dir;
    const cv::Mat rgb(4, 6, CV_16UC3, cv::Scalar(1, 2, 3));
    fs::create_directory(dir / "taken.tif");
    fs::create_directory(dir / "taken.exr");
    // A file cannot be renamed onto a folder, so the write ends with the usual message, and the
    // listing below shows no temporary file left behind.
    EXPECT_EQ(message_of([&] { write_tiff16(dir / "taken.tif", rgb); }),
              "Could not write TIFF image: " + (dir / "taken.tif").string());
    EXPECT_EQ(message_of([&] { write_preview(dir / "taken.tif", rgb); }),
              "Could not write preview image: " + (dir / "taken.tif").string());
    EXPECT_EQ(message_of([&] { write_exr(dir / "taken.exr", rgb); }),
              "Could not write OpenEXR image: " + (dir / "taken.exr").string());
    EXPECT_EQ(sorted_names(dir.path()), (std::vector<std::string>{"taken.exr", "taken.tif"}));
    EXPECT_TRUE(fs::is_empty(dir / "taken.tif"));

    write_file(dir / "file", "x");
    // Here creating the parent folder fails, and that error reaches the caller as a plain
    // filesystem_error, not wrapped in an ImageReadError.
    EXPECT_THROW(write_tiff16(dir / "file" / "x.tif", rgb), fs::filesystem_error);
    EXPECT_THROW(write_preview(dir / "file" / "x.png", rgb), fs::filesystem_error);
    EXPECT_THROW(write_exr(dir / "file" / "x.exr", rgb), fs::filesystem_error);
}

TEST(ImageIoWrite, ConcurrentWritersNeverExposeAPartialFile) {
    TempDir dir;
    const fs::path target = dir / "shared.tif";
    // The target must exist before the reader starts, or its first reads would count as bad.
    write_tiff16(target, cv::Mat(64, 64, CV_16UC3, cv::Scalar(0, 0, 0)));
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    EventCount reads;
    std::thread reader([&] {
        while (!done.load()) {
            try {
                const auto [image, mode] = read_image(target);
                const cv::Vec3w px = image.at<cv::Vec3w>(63, 63);
                // Each write fills all three channels with one value, so unequal channels in the
                // last pixel would mean data mixed from two writes.
                if (image.rows != 64 || px[0] != px[1] || px[1] != px[2]) ++bad_reads;
            } catch (...) {
                // Failed reads are counted here because an exception leaving a thread function
                // ends the process. The read is still added below, so writers waiting on it can go
                // on.
                ++bad_reads;
            }
            reads.add();
        }
    });
    // A writer's i-th write waits for the reader's i-th read: the reads run among the writes
    // however the threads are scheduled.
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (!reads.wait_for(i)) {
                    ADD_FAILURE() << "the reader stopped reading";
                    break;
                }
                // The value t * 1000 + i differs for each write, from 0 up to 7049, so it fits in
                // 16 bits.
                write_tiff16(target, cv::Mat(64, 64, CV_16UC3, cv::Scalar::all(t * 1000 + i)));
            }
        });
    // The order matters: writers wait on reads, so the reader may be told to stop only after they
    // have all been joined.
    for (auto& w : writers) w.join();
    done = true;
    reader.join();
    EXPECT_EQ(bad_reads.load(), 0);
    EXPECT_GT(reads.value(), 0);
    EXPECT_EQ(sorted_names(dir.path()), std::vector<std::string>{"shared.tif"});
}

// ---------------------------------------------------------------- EXR

TEST(ImageIoExr, RgbAndYRoundTripAsFloat) {
    TempDir dir;
    cv::Mat rgb(5, 7, CV_64FC3);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) rgb.at<cv::Vec3d>(y, x) = {0.1 * x, 1.0 / 3.0 + y, -2.5e-7 * (x + y)};
    // NaN does not equal itself, so this pixel is checked on its own and the comparison loop
    // starts at x = 1 in row 0.
    rgb.at<cv::Vec3d>(0, 0) = {NaN, Inf, -Inf};
    write_exr(dir / "sub" / "albedo.exr", rgb);
    const cv::Mat back = read_exr(dir / "sub" / "albedo.exr");
    ASSERT_EQ(back.type(), CV_32FC3);
    cv::Mat expected;
    rgb.convertTo(expected, CV_32FC3);
    EXPECT_TRUE(std::isnan(back.at<cv::Vec3f>(0, 0)[0]));
    EXPECT_EQ(back.at<cv::Vec3f>(0, 0)[1], std::numeric_limits<float>::infinity());
    EXPECT_EQ(back.at<cv::Vec3f>(0, 0)[2], -std::numeric_limits<float>::infinity());
    for (int y = 0; y < 5; ++y)
        for (int x = (y == 0 ? 1 : 0); x < 7; ++x) EXPECT_EQ(back.at<cv::Vec3f>(y, x), expected.at<cv::Vec3f>(y, x));

    Imf::InputFile file((dir / "sub" / "albedo.exr").c_str());
    EXPECT_EQ(file.header().compression(), Imf::ZIP_COMPRESSION);
    std::vector<std::string> names;
    for (auto it = file.header().channels().begin(); it != file.header().channels().end(); ++it) {
        names.push_back(it.name());
        EXPECT_EQ(it.channel().type, Imf::FLOAT);
    }
    // OpenEXR keeps its channel list sorted by name, so B comes before G and R whatever order they
    // were added in.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "G", "R"}));

    write_exr(dir / "depth.exr", cv::Mat(3, 4, CV_16UC1, cv::Scalar(65535)));
    Imf::InputFile y_file((dir / "depth.exr").c_str());
    EXPECT_TRUE(y_file.header().channels().findChannel("Y"));
    const cv::Mat y = read_exr(dir / "depth.exr");
    EXPECT_EQ(y.type(), CV_32FC3);
    // Integers are stored as plain float values without scaling, and 65535 is exact in a float.
    // The reader copies the single Y channel into all three outputs.
    EXPECT_EQ(y.at<cv::Vec3f>(2, 3), cv::Vec3f(65535.0f, 65535.0f, 65535.0f));
    EXPECT_EQ(sorted_names(dir.path()), (std::vector<std::string>{"depth.exr", "sub"}));
}

// OpenEXR's pool compresses line blocks on several threads; the file stays the same bytes.
TEST(ImageIoExr, FilesAreTheSameBytesForAnyWriterThreads) {
    TempDir dir;
    // ZIP compression packs 16 lines per block, so 301 rows give 19 blocks, the last with 13
    // lines. The flat area below covers the first six blocks and part of the seventh.
    cv::Mat rgb(301, 257, CV_32FC3);
    cv::randu(rgb, -1.0, 4.0);
    rgb(cv::Rect(0, 0, 257, 100)).setTo(cv::Scalar(0.25, 0.5, 0.75));  // compressible blocks too
    cv::Mat grey(301, 257, CV_32FC1);
    cv::randu(grey, 0.0, 1.0);
    std::vector<std::string> albedo, depth;
    for (int workers : {1, 4, 16}) {
        set_image_writer_threads(workers);
        write_exr(dir / "albedo.exr", rgb);
        write_exr(dir / "depth.exr", grey);
        albedo.push_back(read_file(dir / "albedo.exr"));
        depth.push_back(read_file(dir / "depth.exr"));
    }
    set_image_writer_threads(1);
    // After the reset, OpenEXR's global pool must have no worker threads, so its work runs in the
    // calling thread.
    EXPECT_EQ(Imf::globalThreadCount(), 0);
    for (size_t i = 1; i < albedo.size(); ++i) {
        EXPECT_TRUE(albedo[i] == albedo[0]) << i;
        EXPECT_TRUE(depth[i] == depth[0]) << i;
    }
    // A maximum difference of zero shows that the float data comes back without loss; the file
    // read is the one written with 16 workers.
    EXPECT_EQ(cv::norm(read_exr(dir / "albedo.exr"), rgb, cv::NORM_INF), 0.0);
}

TEST(ImageIoExr, ReaderTakesHalfFilesAndRefusesOthers) {
    TempDir dir;
    {
        // The inner block makes the output file object go out of scope before the read, as OpenEXR
        // completes the file in its destructor.
        Imf::Header header(2, 2);
        header.channels().insert("R", Imf::Channel(Imf::HALF));
        header.channels().insert("G", Imf::Channel(Imf::HALF));
        header.channels().insert("B", Imf::Channel(Imf::HALF));
        std::vector<half> px(12, half(0.25f));
        Imf::FrameBuffer fb;
        // The channels are interleaved in px: a pixel step is 3 halves and a row step is 6, so
        // channel c of pixel (1, 1) is element 9 + c of the 12.
        for (int c = 0; c < 3; ++c)
            fb.insert(c == 0 ? "R" : c == 1 ? "G" : "B",
                      Imf::Slice(Imf::HALF, reinterpret_cast<char*>(px.data() + c), 3 * sizeof(half), 6 * sizeof(half)));
        Imf::OutputFile out((dir / "half.exr").c_str(), header);
        out.setFrameBuffer(fb);
        out.writePixels(2);
    }
    EXPECT_EQ(read_exr(dir / "half.exr").at<cv::Vec3f>(1, 1), cv::Vec3f(0.25f, 0.25f, 0.25f));
    {
        Imf::Header header(2, 2);
        header.channels().insert("Z", Imf::Channel(Imf::FLOAT));
        std::vector<float> px(4, 1.0f);
        Imf::FrameBuffer fb;
        fb.insert("Z", Imf::Slice(Imf::FLOAT, reinterpret_cast<char*>(px.data()), sizeof(float), 2 * sizeof(float)));
        Imf::OutputFile out((dir / "z.exr").c_str(), header);
        out.setFrameBuffer(fb);
        out.writePixels(2);
    }
    // This file is valid EXR, so it gets its own message, unlike the PNG data and the missing file
    // below, which count as unreadable and carry a cause.
    EXPECT_EQ(message_of([&] { read_exr(dir / "z.exr"); }), "EXR has no RGB or Y channel: " + (dir / "z.exr").string());
    write_png(dir / "png.exr", cv::Mat(2, 2, CV_8UC3));
    for (const char* name : {"png.exr", "missing.exr"}) {
        try {
            read_exr(dir / name);
            ADD_FAILURE() << name;
        } catch (const ImageReadError& e) {
            EXPECT_EQ(std::string(e.what()), "Could not read OpenEXR image: " + (dir / name).string());
            EXPECT_TRUE(nested_cause(e));
        }
    }
}

TEST(ImageIoExr, RefusedShapesCreateOnlyTheFolder) {
    TempDir dir;
    const fs::path target = dir / "made" / "x.exr";
    const int hwc1[] = {480, 640, 1};
    // A trailing dimension of 1 is refused although it holds one value per pixel; the message
    // prints the shape with channels as the last number, as the four-channel case also shows.
    EXPECT_EQ(message_of([&] { write_exr(target, cv::Mat(3, hwc1, CV_32F)); }),
              "EXR output expects HxW or HxWx3 data, got (480, 640, 1)");
    EXPECT_EQ(message_of([&] { write_exr(target, cv::Mat(480, 640, CV_32FC4)); }),
              "EXR output expects HxW or HxWx3 data, got (480, 640, 4)");
    // The parent folder is made before the shape is checked, so it stays behind, but empty.
    EXPECT_TRUE(fs::is_directory(dir / "made"));
    EXPECT_TRUE(fs::is_empty(dir / "made"));
    // H x W x 3 spelled as a 3-dimensional array is accepted.
    const int hwc3[] = {2, 3, 3};
    cv::Mat three(3, hwc3, CV_32F, cv::Scalar(4.0));
    write_exr(target, three);
    EXPECT_EQ(read_exr(target).at<cv::Vec3f>(1, 2), cv::Vec3f(4, 4, 4));
}

TEST(ImageIoExr, StreamFailuresLeaveNoTarget) {
    struct Case {
        const char* op;
        std::function<void()> raise;
        std::string message;
    };
    // The exception type picks the message: system errors count as failed writes, while an
    // exception from OpenEXR itself counts as failed encoding, even when both come from the same
    // stream operation.
    const std::vector<Case> cases = {
        {"seekp", [] { throw std::system_error(EIO, std::generic_category(), "seek"); },
         "Could not write OpenEXR image: "},
        {"write", [] { throw std::system_error(ENOSPC, std::generic_category(), "write"); },
         "Could not write OpenEXR image: "},
        {"write", [] { throw Iex::ArgExc("refused"); }, "OpenEXR failed to encode image: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        TempDir dir;
        detail::set_exr_stream_fault_hook_for_tests([&](std::string_view op) {
            if (op == c.op) c.raise();
        });
        const std::string message =
            message_of([&] { write_exr(dir / "a.exr", cv::Mat(40, 30, CV_32FC3, cv::Scalar(1, 2, 3))); });
        // The hook refers to the current case, so it is cleared before the loop moves on and
        // before the checks run.
        detail::set_exr_stream_fault_hook_for_tests({});
        EXPECT_EQ(message, c.message + (dir / "a.exr").string());
        EXPECT_TRUE(sorted_names(dir.path()).empty());
    }
}

TEST(ImageIoExr, UnavailableLibrary) {
    TempDir dir;
    detail::set_openexr_loader_for_tests([] { throw std::runtime_error("libOpenEXR.so: cannot open shared object"); });
    std::string out_message, in_message;
    bool had_cause = false;
    try {
        // The library is loaded before any folder is made, which is why "sub" is missing from the
        // final listing.
        write_exr(dir / "sub" / "a.exr", cv::Mat(2, 2, CV_32F));
    } catch (const DependencyError& e) {
        out_message = e.what();
        had_cause = nested_cause(e) != nullptr;
    }
    try {
        // No such file exists, yet the missing library is what gets reported.
        read_exr(dir / "a.exr");
    } catch (const DependencyError& e) {
        in_message = e.what();
    }
    // Other formats keep working.
    write_tiff16(dir / "still.tif", cv::Mat(2, 2, CV_16UC3));
    // The loader is put back before the results are compared, so the messages were saved in
    // variables first.
    detail::set_openexr_loader_for_tests({});
    EXPECT_EQ(out_message, "OpenEXR output requires the OpenEXR package.");
    EXPECT_EQ(in_message, "OpenEXR input requires the OpenEXR package.");
    EXPECT_TRUE(had_cause);
    EXPECT_EQ(sorted_names(dir.path()), std::vector<std::string>{"still.tif"});
}

// ---------------------------------------------------------------- display scaling

TEST(ImageIoScale, BytescaleTable) {
    using Range = std::optional<std::pair<double, double>>;
    struct Case {
        const char* label;
        cv::Mat data;
        Range range;
        std::vector<double> codes;
    };
    // Codes are (value - low) / (high - low) * 255, clipped and cut: 500 in the range 0 to 1000
    // gives 127.5, so 127, and 2000 gives 255. Without a given range the data's own one is used,
    // skipping NaN. A range that is empty or reversed gives all zeros, and 8-bit data passes
    // through whatever the range.
    const std::vector<Case> cases = {
        {"float own range", row(CV_32F, {0.0, 0.5, 1.0}), std::nullopt, {0, 127, 255}},
        {"u16 own range", row(CV_16U, {1000, 2000, 3000}), std::nullopt, {0, 127, 255}},
        {"u16 given range", row(CV_16U, {500, 2000}), Range({0, 1000}), {127, 255}},
        {"int own range", row(CV_32S, {10, 15, 20}), std::nullopt, {0, 127, 255}},
        {"constant", row(CV_64F, {7, 7, 7}), std::nullopt, {0, 0, 0}},
        {"equal bounds", row(CV_32F, {1, 9, 4}), Range({5, 5}), {0, 0, 0}},
        {"reversed bounds", row(CV_32F, {1, 9, 4}), Range({9, 3}), {0, 0, 0}},
        {"u8 unchanged", row(CV_8U, {3, 200, 7}), Range({0, 10}), {3, 200, 7}},
        {"inf under range", row(CV_64F, {0, 1, Inf}), Range({0, 1}), {0, 255, 255}},
        {"nan ignored", row(CV_64F, {NaN, 2, 4}), std::nullopt, {0, 0, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const cv::Mat codes = bytescale(c.data, c.range);
        EXPECT_EQ(codes.depth(), CV_8U);
        EXPECT_EQ(values_of(codes), c.codes);
    }
    // Infinity takes part in the data's own range and makes it unusable, so {0, 1, Inf} is refused
    // here, although it scales well in the table once bounds are given.
    for (const cv::Mat& bad : {row(CV_64F, {0, 1, Inf}), row(CV_64F, {NaN, NaN})}) {
        EXPECT_EQ(message_of([&] { bytescale(bad); }), "Cannot convert an image containing only non-finite values");
        EXPECT_THROW(bytescale(bad), ImageReadError);
    }
    EXPECT_THROW(bytescale(row(CV_32F, {1, 2}), std::make_pair(NaN, 1.0)), ImageReadError);
    // An empty array is reported as a caller's mistake, with a different type from the errors
    // about image content.
    EXPECT_THROW(bytescale(cv::Mat(0, 0, CV_32F)), std::invalid_argument);
}

TEST(ImageIoScale, ArrayToImageShapes) {
    const cv::Mat grey = array_to_image(cv::Mat(4, 6, CV_32F, cv::Scalar(1.0)));
    EXPECT_EQ(grey.type(), CV_8UC1);
    // cv::Size takes the width first, so 4 rows by 6 columns is Size(6, 4).
    EXPECT_EQ(grey.size(), cv::Size(6, 4));

    // A fourth channel takes part in the range, then is dropped.
    cv::Mat rgba(1, 1, CV_32FC4, cv::Scalar(0.0, 50.0, 100.0, 200.0));
    const cv::Mat image = array_to_image(rgba);
    EXPECT_EQ(image.type(), CV_8UC3);
    // The range is 0 to 200: 50 gives 63.75, cut to 63, and 100 gives 127.5, cut to 127. Dropping
    // the fourth channel first would shrink the range to 100 and turn these into 127 and 255.
    EXPECT_EQ(image.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 63, 127));

    EXPECT_THROW(array_to_image(cv::Mat(4, 6, CV_32FC2)), std::invalid_argument);
    const int four_d[] = {2, 2, 2, 3};
    EXPECT_THROW(array_to_image(cv::Mat(4, four_d, CV_32F, cv::Scalar(1))), std::invalid_argument);
}
