// The capture-mask file: the polygon written at capture size, and a mask read back as a polygon.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/ui/material_tools.h"
#include "morvane_capture/ui/material_tools_detail.h"
#include "support/test_paths.h"
#include "ui_test_support.h"

namespace fs = std::filesystem;
namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;
namespace fx = morvane_capture::testing;

namespace {

// IMREAD_UNCHANGED keeps the stored depth and channel count, so a type check on the result speaks
// about the file itself. A file that cannot be decoded gives an empty Mat rather than an
// exception.
cv::Mat read_mask(const fs::path& path) { return cv::imread(path.string(), cv::IMREAD_UNCHANGED); }

// Writes `points` on a preview of the capture's own size and reads the mask back.
cv::Mat rasterise(const fx::TempDir& dir, QSize size, const std::vector<QPointF>& points) {
    // The name is fixed, so a second call in the same folder replaces the first file. Masks
    // returned earlier stay valid because they were decoded into memory.
    const fs::path path = dir / "object_mask.png";
    // The same size for image and preview makes the scale 1, which leaves clamping and rounding as
    // the only changes to the points.
    ui::write_polygon_material_mask(path, size, size, points);
    return read_mask(path);
}

// findNonZero scans row by row from the left, so the result has a fixed order and can be compared
// with a plain list.
std::vector<cv::Point> set_pixels(const cv::Mat& mask) {
    std::vector<cv::Point> out;
    cv::findNonZero(mask, out);
    return out;
}

// ---------------------------------------------------------------- writer

TEST(CaptureMaskWriter, VerticesScaleClampThenRoundHalvesToEven) {
    // The scale is 5 on both axes. 800 * 5 = 4000 is clamped to 3999 and -15 to 0; 10.5 * 5 = 52.5
    // goes to 52 and 11.5 * 5 = 57.5 to 58. The repeated point must stay repeated. 1e9 * 5 does
    // not fit a 32-bit int, so the clamp has to come before the conversion to a pixel.
    const auto v = ui::detail::capture_vertices(QSize(4000, 3000), QSize(800, 600),
                                                {QPointF(800, 600), QPointF(-3, 10.5), QPointF(11.5, 0),
                                                 QPointF(11.5, 0), QPointF(1e9, -1e9)});
    const std::vector<cv::Point> expected{{3999, 2999}, {0, 52}, {58, 0}, {58, 0}, {3999, 0}};
    EXPECT_EQ(v, expected);
}

TEST(CaptureMaskWriter, FillsIntegerRectanglesExactly) {
    fx::TempDir dir;
    const cv::Mat mask = rasterise(dir, QSize(40, 30), {QPointF(5, 7), QPointF(20, 7), QPointF(20, 18), QPointF(5, 18)});
    cv::Mat expected = cv::Mat::zeros(30, 40, CV_8UC1);
    // The drawn edges belong to the area, while a cv::Range leaves out its end, hence 19 and 21
    // for the edges at 18 and 20. That makes 16 by 12 pixels.
    expected(cv::Range(7, 19), cv::Range(5, 21)).setTo(255);
    EXPECT_EQ(cv::countNonZero(mask != expected), 0);
}

TEST(CaptureMaskWriter, PreviewCornersGiveAFullMask) {
    fx::TempDir dir;
    // The far corner of the preview is (64, 48), one past the last pixel. It is clamped to (63,
    // 47), and since the boundary is filled too, no row or column is left out.
    const cv::Mat mask = rasterise(dir, QSize(64, 48), {QPointF(0, 0), QPointF(64, 0), QPointF(64, 48), QPointF(0, 48)});
    EXPECT_EQ(cv::countNonZero(mask), 64 * 48);
}

TEST(CaptureMaskWriter, SelfCrossingOutlinesFillByTheEvenOddRule) {
    fx::TempDir dir;
    // A five-pointed star drawn in one stroke: vertex k goes to the point two steps on.
    std::vector<QPointF> star;
    for (int k = 0; k < 5; ++k) {
        // Each step turns by 144 degrees, starting at -90, which is straight up because y grows
        // downwards. The first three vertices are about (50, 10), (73.5, 82.4) and (12, 37.6), and
        // the closing edge returns to the top.
        const double a = -M_PI / 2 + (2 * k) * 2 * M_PI / 5;
        star.emplace_back(50 + 40 * std::cos(a), 50 + 40 * std::sin(a));
    }
    const cv::Mat mask = rasterise(dir, QSize(100, 100), star);
    // A non-zero winding rule would fill this centre, so the test tells the two rules apart. The
    // arguments of at() are row, then column.
    EXPECT_EQ(mask.at<uchar>(50, 50), 0);  // the central pentagon is wound twice
    EXPECT_EQ(mask.at<uchar>(52, 47), 0);
    // The vertices come from the writer's own rounding, so the test looks at the exact pixels
    // where the outline turns. They are boundary pixels and must be set.
    for (const cv::Point& v : ui::detail::capture_vertices(QSize(100, 100), QSize(100, 100), star)) {
        EXPECT_EQ(mask.at<uchar>(v), 255) << v;
    }
    EXPECT_EQ(mask.at<uchar>(20, 50), 255);  // inside the top point
}

TEST(CaptureMaskWriter, DegenerateOutlinesSetTheirPixels) {
    fx::TempDir dir;
    // Three equal points pass the three-point minimum although they enclose nothing. The boundary
    // is drawn as well as the inside, so one pixel remains.
    const cv::Mat dot = rasterise(dir, QSize(20, 20), {QPointF(7, 9), QPointF(7, 9), QPointF(7, 9)});
    EXPECT_EQ(set_pixels(dot), std::vector<cv::Point>{cv::Point(7, 9)});
    // Points on one line enclose no area either. The result is the 11 pixels from x = 2 to x = 12,
    // without a gap or a double at the middle point.
    const cv::Mat line = rasterise(dir, QSize(20, 20), {QPointF(2, 4), QPointF(6, 4), QPointF(12, 4)});
    std::vector<cv::Point> expected;
    for (int x = 2; x <= 12; ++x) expected.emplace_back(x, 4);
    EXPECT_EQ(set_pixels(line), expected);
}

TEST(CaptureMaskWriter, WritesAPlainGreyPngAndReplacesTheOldMask) {
    fx::TempDir dir;
    const fs::path path = dir / "object_mask.png";
    fx::write_file(path, "old");
    // The hook writes to this variable by reference, so it is declared outside the block and
    // outlives the hook.
    fs::path temporary;
    {
        // This hook just notes the path and lets the operation go on. A hook that throws makes the
        // operation fail, as the failure test further down does.
        mc::support::ScopedFsFaultHook hook([&](mc::support::FsOp op, const fs::path& p) {
            if (op == mc::support::FsOp::open_temporary) temporary = p;
        });
        EXPECT_EQ(ui::write_polygon_material_mask(path, QSize(300, 200), QSize(150, 100),
                                                  {QPointF(10, 10), QPointF(140, 20), QPointF(70, 90)}),
                  path);
    }
    // The temporary has to lie beside the mask, because a rename replaces the target in one step
    // only within one file system.
    EXPECT_EQ(temporary.parent_path(), dir.path());
    EXPECT_TRUE(std::regex_match(temporary.filename().string(), std::regex(R"(\.object_mask\.png\.[0-9a-f]{32}\.tmp)")))
        << temporary;
    const cv::Mat mask = read_mask(path);
    ASSERT_EQ(mask.type(), CV_8UC1);
    EXPECT_EQ(mask.size(), cv::Size(300, 200));
    // The two counts add up to all 60000 pixels only if no grey value lies between 0 and 255, so
    // smoothed edges would fail here.
    EXPECT_EQ(cv::countNonZero(mask == 0) + cv::countNonZero(mask == 255), 300 * 200);
    EXPECT_GT(cv::countNonZero(mask), 0);
    // One name in the folder shows that the temporary was renamed and not copied and left behind.
    EXPECT_EQ(fx::sorted_names(dir.path()), std::vector<std::string>{"object_mask.png"});

    // Chunks: IHDR (grey, depth 8, not interlaced), IDAT, IEND and nothing else.
    const std::string png = fx::read_file(path);
    ASSERT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::vector<std::string> chunks;
    // A chunk starts with four bytes of length and four of type. The condition makes sure that
    // both can be read before they are.
    for (std::size_t at = 8; at + 8 <= png.size();) {
        // char may be signed, so the byte goes through unsigned char first. Otherwise 0x89 would
        // widen to 0xFFFFFF89 and spoil the length.
        const auto byte = [&](std::size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(png[i])); };
        // PNG stores its numbers with the highest byte first.
        const uint32_t length = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
        const std::string type = png.substr(at + 4, 4);
        if (type == "IHDR") {
            // The chunk data begins at offset 8 with four bytes each of width and height, which
            // puts the depth at 16. Compression and filter at 18 and 19 come before the interlace
            // byte at 20.
            EXPECT_EQ(byte(at + 16), 8u);  // bit depth
            EXPECT_EQ(byte(at + 17), 0u);  // colour type grey
            EXPECT_EQ(byte(at + 20), 0u);  // no interlace
        }
        // An encoder may split the image data over several IDAT chunks, so equal neighbours are
        // counted once.
        if (chunks.empty() || chunks.back() != type) chunks.push_back(type);
        // The 12 bytes are length, type and checksum, which the length field leaves out. The
        // header has 13 data bytes, so the walk goes from 8 to 33.
        at += 12 + length;
    }
    EXPECT_EQ(chunks, (std::vector<std::string>{"IHDR", "IDAT", "IEND"}));
}

TEST(CaptureMaskWriter, RefusesBeforeTouchingAnything) {
    struct Case {
        QSize image, display;
        std::vector<QPointF> points;
        std::string message;
    };
    const std::vector<QPointF> triangle{QPointF(1, 1), QPointF(5, 1), QPointF(3, 4)};
    // Each case breaks one condition and keeps the rest valid, so the message can be tied to its
    // cause. Zero and negative sizes are both refused.
    const std::vector<Case> cases{
        {QSize(640, 480), QSize(640, 480), {QPointF(1, 1), QPointF(5, 5)}, "Add at least three points."},
        {QSize(640, 480), QSize(640, 480), {}, "Add at least three points."},
        {QSize(640, 480), QSize(0, 480), triangle, "Could not read the image size."},
        {QSize(640, 480), QSize(640, -1), triangle, "Could not read the image size."},
        {QSize(0, 3000), QSize(640, 480), triangle, "Could not read the image size."},
        {QSize(4000, 0), QSize(640, 480), triangle, "Could not read the image size."},
    };
    fx::TempDir dir;
    const fs::path path = dir / "new" / "object_mask.png";
    for (const Case& c : cases) {
        EXPECT_EQ(fx::error_message<mc::DatasetError>(
                      [&] { ui::write_polygon_material_mask(path, c.image, c.display, c.points); }),
                  c.message);
        // The parent folder does not exist beforehand, so its absence shows that the arguments are
        // checked before any folder is made.
        EXPECT_FALSE(fs::exists(dir / "new"));
    }
}

TEST(CaptureMaskWriter, CreatesMissingFolders) {
    fx::TempDir dir;
    const fs::path path = dir / "a" / "b" / "object_mask.png";
    // Two levels are missing, so the writer has to create the whole chain and not just the last
    // folder.
    ui::write_polygon_material_mask(path, QSize(8, 8), QSize(8, 8), {QPointF(0, 0), QPointF(8, 0), QPointF(0, 8)});
    EXPECT_EQ(read_mask(path).size(), cv::Size(8, 8));
}

// Every way the file system can fail leaves the old mask byte for byte and no temporary.
TEST(CaptureMaskWriter, FileSystemFailuresKeepTheOldMask) {
    using mc::support::FsOp;
    const std::vector<QPointF> triangle{QPointF(1, 1), QPointF(30, 2), QPointF(10, 20)};
    // One stage fails per round. The folder already exists here, yet a fault in create_directories
    // must still surface, so the writer has to make that call in any case.
    for (const FsOp op : {FsOp::create_directories, FsOp::open_temporary, FsOp::write, FsOp::rename}) {
        fx::TempDir dir;
        const fs::path path = dir / "object_mask.png";
        fx::write_file(path, "the old mask");
        // A neighbouring capture is part of the listing, so a cleanup that removes too much would
        // show.
        fx::write_file(dir / "IMG_0001.png", "capture");
        const auto before = fx::tree_listing(dir.path());
        // Operations other than the chosen one run for real, so a failed rename happens with a
        // written temporary on disk that has to be removed.
        mc::support::ScopedFsFaultHook hook([op](FsOp at, const fs::path& p) {
            if (at == op) throw std::system_error(EIO, std::generic_category(), "injected: " + p.string());
        });
        try {
            ui::write_polygon_material_mask(path, QSize(40, 30), QSize(40, 30), triangle);
            ADD_FAILURE() << "no error for operation " << static_cast<int>(op);
        } catch (const mc::DatasetError& e) {
            // The message names the mask the user asked for, not the temporary that failed.
            EXPECT_EQ(std::string(e.what()), "Could not save the mask: " + path.string());
            try {
                // This throws the stored cause if there is one and otherwise simply returns, in
                // which case the next line reports the missing cause.
                std::rethrow_if_nested(e);
                ADD_FAILURE() << "no cause";
            } catch (const std::system_error& cause) {
                EXPECT_EQ(cause.code().value(), EIO);
            }
        }
        EXPECT_EQ(fx::tree_listing(dir.path()), before) << static_cast<int>(op);
    }
}

// A folder in the mask's place makes the rename fail also for root.
TEST(CaptureMaskWriter, RenameOntoAFolderFailsCleanly) {
    fx::TempDir dir;
    const fs::path path = dir / "object_mask.png";
    fs::create_directory(path);
    // The file inside would be missing from the listing if the writer cleared the folder to make
    // room.
    fx::write_file(path / "keep.txt", "x");
    const auto before = fx::tree_listing(dir.path());
    EXPECT_EQ(fx::error_message<mc::DatasetError>([&] {
                  ui::write_polygon_material_mask(path, QSize(8, 8), QSize(8, 8),
                                                  {QPointF(0, 0), QPointF(8, 0), QPointF(0, 8)});
              }),
              "Could not save the mask: " + path.string());
    EXPECT_EQ(fx::tree_listing(dir.path()), before);
}

// ---------------------------------------------------------------- reader

std::vector<QPointF> points(std::initializer_list<std::pair<double, double>> list) {
    std::vector<QPointF> out;
    for (const auto& [x, y] : list) out.emplace_back(x, y);
    return out;
}

TEST(CaptureMaskReader, SmallRegionsBecomeTheirBoxCorners) {
    cv::Mat mask = cv::Mat::zeros(20, 30, CV_8UC1);
    // No region and no image both give an empty list, not an error.
    EXPECT_TRUE(ui::detail::polygon_from_mask(mask).empty());
    EXPECT_TRUE(ui::detail::polygon_from_mask(cv::Mat()).empty());

    // A value of 1 counts as set, so masks need not use 255. Row 6, column 4 becomes the point (4,
    // 6), and a box of one pixel has four equal corners.
    mask.at<uchar>(6, 4) = 1;
    EXPECT_EQ(ui::detail::polygon_from_mask(mask), points({{4, 6}, {4, 6}, {4, 6}, {4, 6}}));

    mask.setTo(0);
    // Columns 3 to 17 of one row give the corners in the order top left, top right, bottom right,
    // bottom left. There are four points even for a flat region, enough for the writer's minimum
    // of three.
    mask(cv::Range(9, 10), cv::Range(3, 18)).setTo(200);
    EXPECT_EQ(ui::detail::polygon_from_mask(mask), points({{3, 9}, {17, 9}, {17, 9}, {3, 9}}));
}

TEST(CaptureMaskReader, HolesAreIgnored) {
    cv::Mat mask = cv::Mat::zeros(140, 140, CV_8UC1);
    mask(cv::Range(10, 110), cv::Range(10, 110)).setTo(255);
    mask(cv::Range(40, 80), cv::Range(40, 80)).setTo(0);
    const std::vector<QPointF> got = ui::detail::polygon_from_mask(mask);
    const std::vector<QPointF> corners = points({{10, 10}, {109, 10}, {109, 109}, {10, 109}});
    ASSERT_EQ(got.size(), 4u);
    // The same cycle, in either direction, from any start.
    const auto start = std::find(got.begin(), got.end(), corners[0]);
    // The copy below starts at this iterator, so a missing corner must end the test here.
    ASSERT_NE(start, got.end());
    std::vector<QPointF> rotated(start, got.end());
    rotated.insert(rotated.end(), got.begin(), start);
    // Keeping the first corner and reading the other three backwards gives the same outline in the
    // other direction.
    std::vector<QPointF> reversed{rotated[0], rotated[3], rotated[2], rotated[1]};
    EXPECT_TRUE(rotated == corners || reversed == corners);
}

TEST(CaptureMaskReader, KeepsTheLargerRegion) {
    cv::Mat mask = cv::Mat::zeros(100, 100, CV_8UC1);
    mask(cv::Range(5, 15), cv::Range(5, 15)).setTo(1);     // first in the search order
    mask(cv::Range(40, 90), cv::Range(30, 60)).setTo(1);   // larger
    mask(cv::Range(60, 61), cv::Range(70, 99)).setTo(1);   // long but of area 0
    const std::vector<QPointF> got = ui::detail::polygon_from_mask(mask);
    ASSERT_EQ(got.size(), 4u);
    for (const QPointF& p : got) {
        // Start and direction are left open, so each coordinate is compared with the box: columns
        // 30 to 59 and rows 40 to 89, both ends included.
        EXPECT_TRUE((p.x() == 30 || p.x() == 59) && (p.y() == 40 || p.y() == 89)) << p.x() << ", " << p.y();
    }
}

// The tolerance is max(2, 0.6 % of the perimeter): a bump of 5 px on a square of perimeter
// about 1000 (tolerance about 6) is smoothed away, one of 8 px stays; on a square of perimeter
// about 200 (tolerance 2, not 1.2) a bump of 2 px goes.
TEST(CaptureMaskReader, SimplifiesRelativeToThePerimeter) {
    auto square_with_bump = [](int side, int bump) {
        cv::Mat mask = cv::Mat::zeros(side + 40, side + 40, CV_8UC1);
        const int x0 = 20, y0 = 20;
        // The bump is a triangle on the top edge, as high as bump and four times as wide. With
        // side 250 and bump 5 it runs from x = 135 to 155 with its tip at (145, 15). The margin of
        // 20 pixels keeps the tip inside the mask.
        std::vector<cv::Point> outline{{x0, y0},
                                       {x0 + side / 2 - 2 * bump, y0},
                                       {x0 + side / 2, y0 - bump},
                                       {x0 + side / 2 + 2 * bump, y0},
                                       {x0 + side - 1, y0},
                                       {x0 + side - 1, y0 + side - 1},
                                       {x0, y0 + side - 1}};
        cv::fillPoly(mask, std::vector<std::vector<cv::Point>>{outline}, 255);
        return ui::detail::polygon_from_mask(mask);
    };
    EXPECT_EQ(square_with_bump(250, 5).size(), 4u);
    EXPECT_GT(square_with_bump(250, 8).size(), 4u);
    EXPECT_EQ(square_with_bump(50, 2).size(), 4u);
    // One pixel more than the tolerance of 2 keeps the bump, so this and the case before it
    // enclose the lower limit.
    EXPECT_GT(square_with_bump(50, 3).size(), 4u);
}

// The distance to a closed outline is the smallest distance to one of its edges; the modulo joins
// the last vertex to the first. For the edge (0, 0) to (10, 0) and the point (13, 4), t = 1.3 is
// clamped to 1, the nearest point is (10, 0) and the distance 5.
double distance_to_outline(QPointF p, const std::vector<QPointF>& outline) {
    double best = 1e300;
    for (std::size_t i = 0; i < outline.size(); ++i) {
        const QPointF a = outline[i], b = outline[(i + 1) % outline.size()];
        const QPointF d = b - a;
        const double len2 = QPointF::dotProduct(d, d);
        // Repeated vertices make an edge of length zero. Taking t = 0 there avoids 0 / 0, whose
        // NaN would spoil the result.
        const double t = len2 == 0 ? 0 : std::clamp(QPointF::dotProduct(p - a, d) / len2, 0.0, 1.0);
        const QPointF q = a + t * d;
        best = std::min(best, std::hypot(p.x() - q.x(), p.y() - q.y()));
    }
    return best;
}

// Written, read back and written again: the outline returns on the boundary pixels, so it is
// near the drawn one and the two masks agree but for a thin seam.
TEST(CaptureMaskReader, RoundTripKeepsTheOutline) {
    fx::TempDir dir;
    // Fractional coordinates bring rounding into play, and the vertex at (90, 90) makes the shape
    // concave, so a convex hull would not pass.
    const std::vector<QPointF> drawn = points({{30.5, 20}, {170, 35.25}, {150, 120}, {90, 90}, {20, 110}});
    const cv::Mat first = rasterise(dir, QSize(200, 140), drawn);
    const std::vector<QPointF> read = ui::detail::polygon_from_mask(first);
    ASSERT_GE(read.size(), 3u);
    for (const QPointF& p : read) EXPECT_LE(distance_to_outline(p, drawn), 2.5) << p.x() << ", " << p.y();
    const cv::Mat second = rasterise(dir, QSize(200, 140), read);
    const int differing = cv::countNonZero(first != second);
    // The distance check above would still pass if a corner were lost, because the remaining
    // points lie on the outline. The area catches that: the shape covers about 10300 pixels, so
    // roughly 310 may differ.
    EXPECT_LT(differing, 0.03 * cv::countNonZero(first));
}

TEST(CaptureMaskReader, NearestResizeSamplesPixelCentres) {
    cv::Mat row(1, 8, CV_8UC1);
    // Each pixel holds its own column, so the output tells directly which source pixel was taken.
    for (int i = 0; i < 8; ++i) row.at<uchar>(0, i) = static_cast<uchar>(i);
    const cv::Mat down = ui::detail::resize_nearest_centres(row, QSize(3, 1));
    // The source column is floor((i + 0.5) * 8 / 3), which gives 1.33, 4 and 6.67, so 1, 4, 6.
    // Sampling at left edges would give 0, 2, 5.
    EXPECT_EQ(std::vector<uchar>(down.begin<uchar>(), down.end<uchar>()), (std::vector<uchar>{1, 4, 6}));
    const cv::Mat up = ui::detail::resize_nearest_centres(row(cv::Range::all(), cv::Range(0, 3)), QSize(7, 2));
    // Here the factor is 3 / 7: the centres fall at 0.21, 0.64, 1.07, 1.5, 1.93, 2.36 and 2.79.
    // The comparison covers the first of the two output rows.
    EXPECT_EQ(std::vector<uchar>(up.begin<uchar>(), up.begin<uchar>() + 7), (std::vector<uchar>{0, 0, 1, 1, 1, 2, 2}));
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
