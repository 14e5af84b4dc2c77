/*
 * Checks how discover_dataset sorts the files of a folder into captures, masks, flat-surface
 * photos and images that cannot be opened. The folder tests write small generated files into a
 * temporary directory, run discovery on it and compare the manifest, mostly by file name and in
 * order. Good, damaged and misnamed files lie side by side, so a change to one rule tends to show
 * as a shifted list. The last two tests leave the disk alone and call the naming helpers in detail
 * directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>
#include <string>
#include <vector>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/image_io_detail.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/unicode.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include "support/image_fixtures.h"
#include "support/test_paths.h"

using namespace morvane_capture;
using namespace morvane_capture::testing;

namespace {

// Built on the first call and then shared, so callers must not write into it; a test that needs
// BGR converts into a Mat of its own.
const cv::Mat& small_rgb() {
    static const cv::Mat m = pattern_rgb(6, 4, CV_8U, 3);
    return m;
}

// Chooses the writer by suffix so that the bytes fit the name. This matters for TIFF, because
// discovery lists a PNG named .tif as unreadable. A suffix outside the two lists gets PNG bytes,
// whatever it says.
void image(const fs::path& p) {
    const std::string ext = support::name_key(support::path_suffix(p));
    if (ext == ".jpg" || ext == ".jpeg")
        write_jpeg(p, small_rgb());
    else if (ext == ".tif" || ext == ".tiff")
        write_tiff(p, small_rgb());
    else
        write_png(p, small_rgb());
}

// Keeps the order of the paths, so comparing the result checks the sorting as well as the
// membership.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.filename().string());
    return out;
}

std::string name_of(const std::optional<fs::path>& p) { return p ? p->filename().string() : "<none>"; }

}  // namespace

TEST(Discovery, TypicalDataset) {
    TempDir dir;
    // Written out of order, so the sorted list expected below cannot come from the order of
    // creation.
    for (const char* n : {"IMG_03.jpg", "IMG_01.jpg", "object_mask.png", "IMG_02.jpg", "probe_mask.png"})
        image(dir / n);
    write_file(dir / "readme.txt", "notes");
    write_file(dir / "lights.json", "{}");
    // Both subfolders hold a readable image, yet neither IMG_09.jpg nor IMG_08.jpg is expected
    // below: discovery does not descend into them.
    fs::create_directory(dir / "lights");
    image(dir / "lights" / "IMG_09.jpg");
    fs::create_directory(dir / ".hidden");
    image(dir / ".hidden" / "IMG_08.jpg");

    const DatasetManifest m = discover_dataset(dir.path());
    // The manifest holds the resolved root, and its paths are built on that, so a temporary
    // directory reached through a link still compares equal.
    EXPECT_EQ(m.root, support::resolve_path(dir.path()));
    EXPECT_EQ(names(m.images), (std::vector<std::string>{"IMG_01.jpg", "IMG_02.jpg", "IMG_03.jpg"}));
    EXPECT_EQ(m.images[0], m.root / "IMG_01.jpg");
    EXPECT_EQ(name_of(m.masks.object_mask), "object_mask.png");
    EXPECT_EQ(name_of(m.masks.probe_mask), "probe_mask.png");
    EXPECT_FALSE(m.masks.flat_reference);
    EXPECT_TRUE(m.correction_images.empty());
}

TEST(Discovery, CaptureOrderIgnoresCaseThenBreaksTiesOnBytes) {
    TempDir dir;
    // Neither 0xFF nor 0xFE can occur in UTF-8, so this name has no valid decoding. The file
    // system has to accept raw bytes in names.
    const std::string undecodable = "\xff\xfe.jpg";
    // Three names differ in case alone, so the test needs a case-sensitive file system. Their tie
    // is broken on bytes: "IMG_1" comes before "Img_1" because M (0x4D) is below m (0x6D), and
    // "img_1" is last. Digits compare as characters, not as numbers, which puts img_10 before
    // IMG_2, and img_1.jpg precedes img_10.jpg because the dot (0x2E) is below 0 (0x30).
    for (const std::string n : {"IMG_2.jpg", "img_10.jpg", "Img_1.jpg", "IMG_1.jpg", "img_1.jpg", "ib.jpg",
                                "\u0130a.jpg", undecodable.c_str()})
        image(dir / n);
    const DatasetManifest m = discover_dataset(dir.path());
    // "İ" lower-cases to "i" + U+0307, which sorts after every ASCII "i..." name; undecodable
    // bytes become U+FFFD and sort last.
    EXPECT_EQ(names(m.images), (std::vector<std::string>{"ib.jpg", "IMG_1.jpg", "Img_1.jpg", "img_1.jpg",
                                                         "img_10.jpg", "IMG_2.jpg", "\u0130a.jpg", undecodable}));
}

TEST(Discovery, NameRulesAndFormatRules) {
    TempDir dir;
    // Of these nine readable images only shot_a.jpg may come back as a capture. The rule looks
    // inside words: damask.jpg is dropped like my_mask.png because both contain "mask".
    for (const char* n : {"normal_light_01.jpg", "ambient.jpg", "albedo.tif", "probe.jpg", "my_mask.png",
                          "damask.jpg", "heightmap.png", "img_depth_01.jpg", "shot_a.jpg"})
        image(dir / n);
    // Only the TIFF suffixes are held to their format.
    write_png(dir / "png_inside.tif", small_rgb());
    write_jpeg(dir / "jpeg_inside.png", small_rgb());
    write_dng(dir / "camera.dng");
    // A raw file the codec cannot identify (its TIFF magic number is damaged) that LibRaw opens.
    std::string dng;
    {
        // The good DNG is needed only for its bytes. It is removed again, since tmp.dng would
        // otherwise be found as one more capture.
        write_dng(dir / "tmp.dng");
        dng = read_file(dir / "tmp.dng");
        fs::remove(dir / "tmp.dng");
        // A TIFF header starts with two bytes of byte order and two for the number 42; index 2 is
        // the first byte of that number.
        dng[2] = 0;
    }
    write_file(dir / "camera2.rawfile", dng);
    const DatasetManifest m = discover_dataset(dir.path());
    EXPECT_EQ(names(m.images), (std::vector<std::string>{"camera.dng", "camera2.rawfile", "jpeg_inside.png",
                                                         "shot_a.jpg"}));
    // The codec alone rejects this file, so its place in the list above comes from the LibRaw
    // route.
    EXPECT_THROW(open_image(dir / "camera2.rawfile"), ImageCodecError);
    // A wrong format, a missing file and a folder all answer false here instead of throwing.
    EXPECT_FALSE(is_readable_image(dir / "png_inside.tif"));
    EXPECT_FALSE(is_readable_image(dir / "missing.png"));
    EXPECT_FALSE(is_readable_image(dir.path()));
}

TEST(Discovery, MaskChoiceDoesNotDependOnCreationOrder) {
    // Every slot has several candidates. In capture order + (0x2B) sorts before the dot (0x2E) and
    // the dot before _ (0x5F), so the probe names run probe_mask+flat_reference, probe_mask,
    // probe_mask_old, and the last one wins. The object mask goes the other way: of a and b the
    // first is taken.
    const std::vector<std::string> files = {"object_mask_b.png", "object_mask_a.png", "probe_mask.png",
                                            "probe_mask_old.png", "flat_reference_2.png", "flat_reference_1.png",
                                            "probe_mask+flat_reference.png"};
    TempDir one, two;
    for (const auto& n : files) image(one / n);
    // The same files in reverse order, so that a choice resting on the directory listing has a
    // chance to differ between the two folders.
    for (auto it = files.rbegin(); it != files.rend(); ++it) image(two / *it);
    const DatasetManifest a = discover_dataset(one.path());
    const DatasetManifest b = discover_dataset(two.path());
    EXPECT_EQ(name_of(a.masks.object_mask), "object_mask_a.png");
    EXPECT_EQ(name_of(a.masks.probe_mask), "probe_mask_old.png");
    // The last match in capture order; one name may fill two slots.
    EXPECT_EQ(name_of(a.masks.flat_reference), "probe_mask+flat_reference.png");
    EXPECT_EQ(name_of(b.masks.object_mask), name_of(a.masks.object_mask));
    EXPECT_EQ(name_of(b.masks.probe_mask), name_of(a.masks.probe_mask));
    EXPECT_EQ(name_of(b.masks.flat_reference), name_of(a.masks.flat_reference));
    EXPECT_TRUE(a.images.empty());
}

TEST(Discovery, ExactCaptureMaskNameWins) {
    TempDir dir;
    image(dir / "object_mask-a.png");  // sorts before the exact name
    // Lies between its neighbours in capture order, as - (0x2D) is below the dot (0x2E) and _
    // (0x5F) above it. Neither a first-match nor a last-match rule would pick it, and its capitals
    // show that the exact match ignores case.
    image(dir / "Object_Mask.PNG");
    image(dir / "object_mask_old.png");
    EXPECT_EQ(name_of(discover_dataset(dir.path()).masks.object_mask), "Object_Mask.PNG");
}

TEST(Discovery, FlatCalibrationFolder) {
    TempDir dir;
    image(dir / "a.jpg");
    // The folder is found despite its capitals as long as no folder has the exact lower-case name.
    fs::create_directory(dir / "Flat_Calibration");
    image(dir / "Flat_Calibration" / "f2.jpg");
    image(dir / "Flat_Calibration" / "F1.jpg");
    // A mask inside this folder neither fills a mask slot nor counts as a flat-surface photo.
    image(dir / "Flat_Calibration" / "object_mask.png");
    fs::create_directory(dir / "Flat_Calibration" / "deeper");
    image(dir / "Flat_Calibration" / "deeper" / "f0.jpg");
    DatasetManifest m = discover_dataset(dir.path());
    EXPECT_EQ(names(m.correction_images), (std::vector<std::string>{"F1.jpg", "f2.jpg"}));
    EXPECT_EQ(m.correction_images[0], m.root / "Flat_Calibration" / "F1.jpg");
    EXPECT_FALSE(m.masks.object_mask);

    // With both spellings present the exact one is used alone; the photos of the two folders are
    // not merged. This again needs a case-sensitive file system.
    fs::create_directory(dir / "flat_calibration");
    image(dir / "flat_calibration" / "exact.jpg");
    m = discover_dataset(dir.path());
    EXPECT_EQ(names(m.correction_images), (std::vector<std::string>{"exact.jpg"}));
}

TEST(Discovery, OversizedHeaderEndsDiscoveryAndMissingRootFails) {
    TempDir dir;
    image(dir / "a.jpg");
    // That is 2.5 billion pixels. A damaged file is merely listed in the manifest, but this one
    // stops the whole discovery with a DatasetError, even though a.jpg is fine.
    write_png_header_only(dir / "object_mask.png", 50000, 50000);
    try {
        discover_dataset(dir.path());
        ADD_FAILURE() << "no error";
    } catch (const DatasetError& e) {
        EXPECT_EQ(std::string(e.what()), "Image dimensions exceed Capture's supported size: object_mask.png");
    }
    try {
        discover_dataset(dir / "missing");
        ADD_FAILURE() << "no error";
    } catch (const fs::filesystem_error& e) {
        // A missing root comes out as the file system's own exception, not as a DatasetError, so a
        // caller has to handle both types.
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
}

TEST(Discovery, CommonFormatsAreCaptures) {
    TempDir dir;
    cv::Mat bgr;
    // cv::imwrite expects BGR. The conversion goes to a separate Mat and leaves the shared pattern
    // as it is.
    cv::cvtColor(small_rgb(), bgr, cv::COLOR_RGB2BGR);
    ASSERT_TRUE(cv::imwrite((dir / "IMG_1.bmp").native(), bgr));
    ASSERT_TRUE(cv::imwrite((dir / "IMG_2.ppm").native(), bgr));
    // OpenCV takes a WebP quality above 100 as a request for lossless coding.
    ASSERT_TRUE(cv::imwrite((dir / "IMG_3.webp").native(), bgr, {cv::IMWRITE_WEBP_QUALITY, 101}));
    ASSERT_TRUE(cv::imwrite((dir / "object_mask.pgm").native(), cv::Mat(4, 6, CV_8UC1, cv::Scalar(255))));
    const DatasetManifest m = discover_dataset(dir.path());
    EXPECT_EQ(names(m.images), (std::vector<std::string>{"IMG_1.bmp", "IMG_2.ppm", "IMG_3.webp"}));
    EXPECT_EQ(name_of(m.masks.object_mask), "object_mask.pgm");
    EXPECT_TRUE(m.unreadable_images.empty());
}

TEST(Discovery, ImagesThatCannotBeOpenedAreListedWithTheirPlace) {
    TempDir dir;
    image(dir / "IMG_0001.jpg");
    image(dir / "IMG_0002.jpg");
    // Serves as raw material for the damaged files and is removed below, so it does not turn up
    // among the captures.
    write_png(dir / "good.png", small_rgb());
    const std::string png = read_file(dir / "good.png");
    fs::remove(dir / "good.png");
    // Bit depth 16 with colour type 3: PNG allows palette images at most 8 bits, so the header is
    // well formed but describes an impossible image.
    const std::string palette16 = with_png_ihdr_modes(png, 16, 3);  // signature and CRC valid
    write_file(dir / "IMG_0003.png", palette16);
    write_file(dir / "IMG_0004.png", "");
    write_file(dir / "IMG_0005", png.substr(0, 8) + "not the rest of a PNG");  // no suffix: its signature
    // The explicit length of 14 keeps the zero bytes; without it the string would end at the first
    // of them.
    write_file(dir / "IMG_0006.gif", std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14));
    write_png(dir / "png_inside.tif", small_rgb());
    write_file(dir / "object_mask.png", palette16);
    image(dir / "object_mask_old.png");  // the exact name wins, readable or not
    write_file(dir / "probe_mask.png", "");
    write_file(dir / "flat_reference.tif", "not a TIFF");
    // No place in the dataset, or no claim to be an image: ignored as before.
    write_file(dir / "ambient.jpg", "");
    write_file(dir / "notes.txt", "IMG_0003 was shot twice");
    write_file(dir / "IMG_0001.xmp", "<x:xmpmeta/>");
    write_file(dir / "IMG_0001.jpg.xmp", "<x:xmpmeta/>");
    write_file(dir / "lights.json", "{}");
    fs::create_directory(dir / "flat_calibration");
    image(dir / "flat_calibration" / "F1.jpg");
    write_file(dir / "flat_calibration" / "F2.jpg", "");

    const DatasetManifest m = discover_dataset(dir.path());
    EXPECT_EQ(names(m.images), (std::vector<std::string>{"IMG_0001.jpg", "IMG_0002.jpg"}));
    EXPECT_EQ(names(m.correction_images), (std::vector<std::string>{"F1.jpg"}));
    // Masks are chosen by their names as ever, so a readable one cannot stand in for the mask
    // the user named; the captures and flat-surface photos that every later step reads stay out.
    const fs::path& root = m.root;
    EXPECT_EQ(m.masks, (MaskPaths{root / "object_mask.png", root / "probe_mask.png", root / "flat_reference.tif"}));
    std::vector<std::pair<fs::path, DatasetRole>> places;
    // Compared as an ordered list: captures first in capture order, then the three masks, then the
    // flat-surface photos.
    for (const UnreadableImage& u : m.unreadable_images) places.emplace_back(u.path, u.role);
    EXPECT_EQ(places, (std::vector<std::pair<fs::path, DatasetRole>>{
                          {root / "IMG_0003.png", DatasetRole::CAPTURE},
                          {root / "IMG_0004.png", DatasetRole::CAPTURE},
                          {root / "IMG_0005", DatasetRole::CAPTURE},
                          {root / "IMG_0006.gif", DatasetRole::CAPTURE},
                          {root / "png_inside.tif", DatasetRole::CAPTURE},
                          {root / "object_mask.png", DatasetRole::CAPTURE_MASK},
                          {root / "probe_mask.png", DatasetRole::PROBE_MASK},
                          {root / "flat_reference.tif", DatasetRole::FLAT_REFERENCE},
                          {root / "flat_calibration" / "F2.jpg", DatasetRole::FLAT_PHOTO},
                      }));
    std::map<std::string, std::string> reasons;
    // File names are enough as keys because no two unreadable files in this dataset share one.
    for (const UnreadableImage& u : m.unreadable_images) reasons[u.path.filename().string()] = u.reason;
    EXPECT_TRUE(reasons["IMG_0003.png"].starts_with("Damaged PNG header in " + (root / "IMG_0003.png").string()))
        << reasons["IMG_0003.png"];
    EXPECT_EQ(reasons["IMG_0004.png"], "Cannot identify image file " + (root / "IMG_0004.png").string());
    EXPECT_EQ(reasons["IMG_0006.gif"], "Cannot identify image file " + (root / "IMG_0006.gif").string());
    EXPECT_EQ(reasons["png_inside.tif"], "Not a TIFF file but PNG: " + (root / "png_inside.tif").string());
}

// A dataset copied from a Mac onto a disk without extended attributes carries a "._NAME"
// companion beside each file, in every folder discovery reads.
TEST(Discovery, AppleDoubleCompanionsAreNoImages) {
    TempDir dir;
    for (const char* n : {"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"}) image(dir / n);
    fs::create_directory(dir / "flat_calibration");
    image(dir / "flat_calibration" / "F1.jpg");
    const std::string sidecar = appledouble_bytes();
    for (const char* n : {"._IMG_0001.JPG", "._IMG_0002.JPG", "._object_mask.png", "._probe_mask.png",
                          "._flat_reference.tif", "._notes.txt", "flat_calibration/._F1.jpg"})
        write_file(dir / n, sidecar);
    // Handled as any other file: the name without the signature, the signature under another name.
    write_file(dir / "._IMG_0004.JPG", "not an image");
    write_file(dir / "IMG_0005.JPG", sidecar);
    // The AppleDouble signature is four bytes long, so three bytes cannot match it and the "._"
    // name alone does not hide the file.
    write_file(dir / "flat_calibration" / "._F2.jpg", sidecar.substr(0, 3));

    const DatasetManifest m = discover_dataset(dir.path());
    EXPECT_EQ(names(m.images), (std::vector<std::string>{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG"}));
    EXPECT_EQ(names(m.correction_images), (std::vector<std::string>{"F1.jpg"}));
    EXPECT_EQ(m.masks, MaskPaths{});
    std::vector<std::string> unreadable;
    for (const UnreadableImage& u : m.unreadable_images) unreadable.push_back(u.path.filename().string());
    // "._IMG_0004.JPG" leads because the dot sorts before letters; "._F2.jpg" is last because it
    // belongs to the flat-surface folder.
    EXPECT_EQ(unreadable, (std::vector<std::string>{"._IMG_0004.JPG", "IMG_0005.JPG", "._F2.jpg"}));
}

TEST(Discovery, CaptureNamesAsMessagesListThem) {
    const auto captures = [](int n) {
        std::vector<fs::path> paths;
        for (int i = 1; i <= n; ++i) paths.push_back(fs::path("/d") / ("c" + std::to_string(i) + ".png"));
        return paths;
    };
    // Builds the expected text for captures from to to: listed(1, 3) gives "c1.png, c2.png,
    // c3.png".
    const auto listed = [](int from, int to) {
        std::string text;
        for (int i = from; i <= to; ++i) text += (text.empty() ? "c" : ", c") + std::to_string(i) + ".png";
        return text;
    };
    // Up to 16 names are written out. From 17 on the text keeps the first twelve and the last two
    // around an ellipsis, so 17 captures leave out c13 to c15 and 240 leave out c13 to c238.
    EXPECT_EQ(detail::capture_names_text({}), "");
    EXPECT_EQ(detail::capture_names_text({fs::path("/d/IMG_0001 (1).png"), fs::path("/d/IMG_0001.png~")}),
              "IMG_0001 (1).png, IMG_0001.png~");
    EXPECT_EQ(detail::capture_names_text({fs::path("/d/bad\xff.png")}), "bad\uFFFD.png");
    EXPECT_EQ(detail::capture_names_text(captures(16)), listed(1, 16));
    EXPECT_EQ(detail::capture_names_text(captures(17)), listed(1, 12) + ", \u2026, " + listed(16, 17));
    EXPECT_EQ(detail::capture_names_text(captures(240)), listed(1, 12) + ", \u2026, " + listed(239, 240));
}

TEST(Discovery, CaptureNameTest) {
    struct Case {
        const char* name;
        bool capture;
    };
    // Words are matched inside names and without regard to case: "abnormal" holds "normal", and
    // PROBE counts like probe. A leading dot makes no difference to this rule.
    for (const Case& c : {Case{"IMG_01.jpg", true}, Case{"damask.jpg", false}, Case{"abnormal.jpg", false},
                          Case{"HeightMap.png", false}, Case{"PROBE.jpg", false}, Case{"Flat_Reference.tif", false},
                          Case{"ambient_1.jpg", false}, Case{"displacement.exr", false}, Case{".hidden.jpg", true}}) {
        EXPECT_EQ(detail::is_capture_image(c.name), c.capture) << c.name;
    }
}
