/*
 * Builds small datasets in temporary folders, runs the readiness inspection on them and compares
 * the flags, counts and issue sentences that come back. Most tests fill a DatasetManifest by hand,
 * so one entry can be broken at a time; the tests about images that do not open and about refused
 * folders go through discover_dataset first. Light files are found under the manifest's root and
 * not through a manifest field, so tests write them to disk separately. Their outcome is reported
 * in the lights member: missing lights add no sentence to the issue list. Sentences are compared
 * literally and in order, so rewording or reordering them breaks these tests.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <opencv2/imgcodecs.hpp>

#include "morvane_capture/calibration.h"
#include "morvane_capture/dataset_state.h"
#include "morvane_capture/dataset_state_detail.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/errors.h"
#include "support/dataset_refusals.h"
#include "support/image_fixtures.h"
#include "support/test_paths.h"

using namespace morvane_capture;
using morvane_capture::testing::TempDir;
using morvane_capture::testing::read_file;
using morvane_capture::testing::write_file;

namespace {

// A grey PNG of the given size, every pixel `value`, optionally one pixel `spot`.
void write_grey_png(const fs::path& p, int width, int height, int value, int spot = -1) {
    // cv::Mat takes rows before columns, hence height first; at() below takes row and column in
    // the same order, so for 40x30 the spot lands at row 15, column 20.
    cv::Mat m(height, width, CV_8UC1, cv::Scalar(value));
    if (spot >= 0) m.at<uint8_t>(height / 2, width / 2) = static_cast<uint8_t>(spot);
    cv::imwrite(p.string(), m);
}

// THREE fits the captures made by three_captures, and FOUR adds one more to force a count
// mismatch. The first and third vectors are not of unit length (squared lengths 0.9525 and 1.01),
// yet the light check is expected to accept them.
const std::vector<LightVector> THREE = {{0.5, -0.25, 0.8}, {0.0, 0.0, 1.0}, {-0.6, 0.4, 0.7}};
const std::vector<LightVector> FOUR = {{0.5, -0.25, 0.8}, {0.0, 0.0, 1.0}, {-0.6, 0.4, 0.7}, {0.6, 0.0, 0.8}};

// Writes three equal 40x30 captures and lists them in capture order, which matters because light
// binding and flat correction pair files by position. The root folder must already exist, since
// cv::imwrite creates no folders.
DatasetManifest three_captures(const fs::path& root) {
    DatasetManifest m;
    m.root = root;
    for (const char* name : {"IMG_1.png", "IMG_2.png", "IMG_3.png"}) {
        m.images.push_back(root / name);
        write_grey_png(m.images.back(), 40, 30, 128);
    }
    return m;
}

}  // namespace

// The tolerance lies around half a percent: 1004 against 1000 at equal height is 0.4% off and
// matches, 1006 is 0.6% off and does not. 995 and 1005 are both 0.5% off on paper but are expected
// to differ, so these two rows pin the exact arithmetic, and a rearranged formula can flip them. A
// zero side on either operand is a mismatch, and so is a rotated image.
TEST(DatasetReadiness, AspectRatios) {
    const struct {
        std::pair<int64_t, int64_t> size, expected;
        bool match;
    } rows[] = {{{2000, 1500}, {4000, 3000}, true}, {{1004, 750}, {1000, 750}, true}, {{1006, 750}, {1000, 750}, false},
                {{995, 750}, {1000, 750}, true},    {{1005, 750}, {1000, 750}, false}, {{0, 750}, {1000, 750}, false},
                {{1000, 750}, {1000, 0}, false},    {{3000, 4000}, {4000, 3000}, false}};
    for (const auto& r : rows)
        EXPECT_EQ(detail::aspect_ratios_match(r.size, r.expected), r.match) << r.size.first << "x" << r.size.second;
}

TEST(DatasetReadiness, EmptyManifest) {
    TempDir dir;
    DatasetManifest m;
    m.root = dir.path();
    m.masks.object_mask = dir / "object_mask.png";
    write_grey_png(*m.masks.object_mask, 4, 4, 255);
    const DatasetReadiness r = inspect_dataset_readiness(m);
    EXPECT_EQ(r.issues, std::vector<std::string>{"At least three capture images are required; found 0."});
    EXPECT_EQ(r.capture_count, 0);
    EXPECT_FALSE(r.ready());
    // Every pixel of the mask is selected, but with no capture there is no size to compare it
    // with, so it is not valid, and it adds no issue of its own either.
    EXPECT_FALSE(r.material_mask_valid);
    // Optional files that the manifest does not name count as valid; otherwise a dataset without
    // them could not become ready.
    EXPECT_TRUE(r.probe_mask_valid && r.flat_reference_valid && r.flat_calibration_valid);
    EXPECT_EQ(r.lights, (LightReadiness{std::nullopt, 0, false, "Not found", false, std::nullopt}));
}

TEST(DatasetReadiness, TwoCapturesAndValidLights) {
    TempDir dir;
    DatasetManifest m = three_captures(dir.path());
    // Only the list gets shorter, IMG_3.png stays on disk. The "found 2" below shows that the
    // count comes from the manifest and not from the folder.
    m.images.pop_back();
    // Two lights for two captures: the light check compares with the actual number of captures,
    // not with the minimum of three, so lights are valid while the dataset is not ready.
    write_lights(dir / "lights" / "lights.txt", std::vector<LightVector>{{0, 0, 1}, {1, 0, 0}});
    const DatasetReadiness r = inspect_dataset_readiness(m);
    EXPECT_EQ(r.issues, std::vector<std::string>{"At least three capture images are required; found 2."});
    EXPECT_TRUE(r.lights.valid);
    EXPECT_FALSE(r.ready());
}

// Pins the order of the issues: captures, object mask, probe mask, flat reference, then the number
// of correction images and each correction in turn. One problem does not stop the later checks. No
// lights are written, and the eight issues hold no sentence about that.
TEST(DatasetReadiness, EveryProblemInOrder) {
    TempDir dir;
    DatasetManifest m;
    m.root = dir.path();
    m.images = {dir / "IMG_1.png", dir / "IMG_2.png", dir / "IMG_3.png"};
    write_grey_png(m.images[0], 40, 30, 128);
    write_file(m.images[1], "not an image");
    // Same pixel count as IMG_1.png but rotated, so width and height have to be compared
    // separately.
    write_grey_png(m.images[2], 30, 40, 128);
    m.masks.object_mask = dir / "object_mask.png";
    // The size is right and all pixels are zero, so only the check of the contents can object.
    write_grey_png(*m.masks.object_mask, 40, 30, 0);
    m.masks.probe_mask = dir / "probe_mask.png";
    // 20x15 has the same aspect ratio as 40x30, yet a mask must match the captures pixel for
    // pixel.
    write_grey_png(*m.masks.probe_mask, 20, 15, 255);
    m.masks.flat_reference = dir / "flat_reference.png";
    // A flat reference is judged by aspect ratio alone: 41/30 is about 1.367 against 1.333, or
    // 2.5% off, well past the tolerance.
    write_grey_png(*m.masks.flat_reference, 41, 30, 128);
    fs::create_directory(dir / "flat_calibration");
    // Corrections pair with captures by position: F1 with IMG_1, F2 with IMG_2, F3 with IMG_3. F4
    // has no partner, so its unreadable contents must not produce a ninth issue.
    for (int i = 1; i <= 4; ++i) m.correction_images.push_back(dir / "flat_calibration" / ("F" + std::to_string(i) + ".png"));
    write_grey_png(m.correction_images[0], 40, 30, 128);
    write_file(m.correction_images[1], "broken");
    write_grey_png(m.correction_images[2], 10, 10, 128);
    write_file(m.correction_images[3], "never read");

    const DatasetReadiness r = inspect_dataset_readiness(m);
    ASSERT_EQ(r.issues.size(), 8u);
    // rfind with position 0 is a prefix test; the rest of the sentence is the reader's own message
    // and is left open here.
    EXPECT_EQ(r.issues[0].rfind("Could not read dimensions for capture IMG_2.png: ", 0), 0u) << r.issues[0];
    EXPECT_EQ(r.issues[1], "Capture IMG_3.png is 30x40, but IMG_1.png is 40x30");
    EXPECT_EQ(r.issues[2], "Capture Mask object_mask.png contains no selected pixels");
    EXPECT_EQ(r.issues[3], "Probe Mask probe_mask.png is 20x15; capture images are 40x30");
    EXPECT_EQ(r.issues[4], "Flat Reference flat_reference.png aspect ratio does not match capture images (41x30 vs 40x30)");
    EXPECT_EQ(r.issues[5], "flat_calibration contains 4 images for 3 captures");
    EXPECT_EQ(r.issues[6].rfind("Could not read dimensions for correction F2.png: ", 0), 0u) << r.issues[6];
    // F3 is held against its own partner, the rotated 30x40 IMG_3.png, and not against the first
    // capture's 40x30.
    EXPECT_EQ(r.issues[7], "Correction F3.png is 10x10, but paired capture IMG_3.png is 30x40");
    EXPECT_FALSE(r.material_mask_valid || r.probe_mask_valid || r.flat_reference_valid || r.flat_calibration_valid);
    EXPECT_EQ(r.flat_calibration_count, 4);
    EXPECT_EQ(r.material_mask, m.masks.object_mask);
}

TEST(DatasetReadiness, ValidMasksAndUnmeasuredFirstCapture) {
    TempDir dir;
    DatasetManifest m = three_captures(dir.path());
    m.masks.object_mask = dir / "object_mask.png";
    write_grey_png(*m.masks.object_mask, 40, 30, 0, 1);  // one selected pixel is enough
    m.masks.probe_mask = dir / "probe_mask.png";
    write_grey_png(*m.masks.probe_mask, 40, 30, 0, 200);
    m.masks.flat_reference = dir / "flat_reference.png";
    // Twice the capture size is fine for a flat reference, because 80x60 and 40x30 share one
    // ratio; a mask of this size would be refused.
    write_grey_png(*m.masks.flat_reference, 80, 60, 128);
    DatasetReadiness r = inspect_dataset_readiness(m);
    // Calling front() on an empty list would be undefined, but gtest evaluates the streamed part
    // only when the expectation fails, and then the list has an entry.
    EXPECT_TRUE(r.issues.empty()) << r.issues.front();
    EXPECT_TRUE(r.material_mask_valid && r.probe_mask_valid && r.flat_reference_valid && r.flat_calibration_valid);

    // The first capture cannot be measured: no comparison among the others, masks invalid
    // without issues of their own.
    write_file(m.images[0], "broken");
    // IMG_2.png is still 40x30, so this would be a mismatch if the first readable capture took
    // over as the reference. The single issue expected below rules that out.
    write_grey_png(m.images[2], 10, 10, 128);
    r = inspect_dataset_readiness(m);
    ASSERT_EQ(r.issues.size(), 1u);
    EXPECT_EQ(r.issues[0].rfind("Could not read dimensions for capture IMG_1.png: ", 0), 0u);
    EXPECT_FALSE(r.material_mask_valid || r.probe_mask_valid || r.flat_reference_valid);
}

// A file that calls itself an image but cannot be opened is named, whatever place it takes.
TEST(DatasetReadiness, ImagesDiscoveryCouldNotOpenAreIssues) {
    TempDir dir;
    for (const char* name : {"IMG_1.png", "IMG_2.png", "IMG_3.png"}) write_grey_png(dir / name, 40, 30, 128);
    write_grey_png(dir / "IMG_4.png", 40, 30, 128);
    // Bit depth 16 with colour type 3 (palette) is a combination PNG does not allow. The file
    // still identifies itself as PNG, so it fails as a damaged header, unlike the files below that
    // cannot be identified at all.
    const std::string palette16 = morvane_capture::testing::with_png_ihdr_modes(morvane_capture::testing::read_file(dir / "IMG_4.png"), 16, 3);
    write_file(dir / "IMG_4.png", palette16);
    write_file(dir / "object_mask.png", "");
    write_file(dir / "probe_mask.png", palette16);
    write_file(dir / "flat_reference.jpg", "");
    fs::create_directory(dir / "flat_calibration");
    write_file(dir / "flat_calibration" / "F1.png", "");
    // Four lights against the three captures that open; the mismatch is not among the five issues,
    // as light problems are reported in the lights member.
    write_lights(dir / "lights" / "lights.txt", FOUR);
    const DatasetManifest m = discover_dataset(dir.path());
    const DatasetReadiness r = inspect_dataset_readiness(m);
    // Taken from the manifest and not from dir, because the messages spell paths with the root
    // that discovery recorded.
    const std::string root = m.root.string() + "/";
    ASSERT_EQ(r.issues.size(), 5u) << ::testing::PrintToString(r.issues);
    EXPECT_EQ(r.issues[0].rfind("Could not read capture IMG_4.png: Damaged PNG header in " + root + "IMG_4.png", 0), 0u)
        << r.issues[0];
    EXPECT_EQ(r.issues[1], "Could not read Capture Mask object_mask.png: Cannot identify image file " + root +
                               "object_mask.png");
    EXPECT_EQ(r.issues[2].rfind("Could not read probe mask probe_mask.png: Damaged PNG header in ", 0), 0u) << r.issues[2];
    EXPECT_EQ(r.issues[3], "Could not read flat reference flat_reference.jpg: Cannot identify image file " + root +
                               "flat_reference.jpg");
    EXPECT_EQ(r.issues[4], "Could not read correction F1.png: Cannot identify image file " + root +
                               "flat_calibration/F1.png");
    // IMG_4.png is named as an issue but not counted, so it cannot help to reach the minimum of
    // three.
    EXPECT_EQ(r.capture_count, 3);
    EXPECT_EQ(r.material_mask, m.masks.object_mask);
    EXPECT_FALSE(r.material_mask_valid || r.probe_mask_valid || r.flat_reference_valid);
    EXPECT_FALSE(r.ready());

    // Without a readable capture the files are still named after the count.
    for (const char* name : {"IMG_1.png", "IMG_2.png", "IMG_3.png"}) fs::remove(dir / name);
    // Discovery has to run again, because m still lists the removed captures. The count sentence
    // now comes first and the unreadable files follow it.
    const DatasetReadiness none = inspect_dataset_readiness(discover_dataset(dir.path()));
    ASSERT_EQ(none.issues.size(), 6u) << ::testing::PrintToString(none.issues);
    EXPECT_EQ(none.issues[0], "At least three capture images are required; found 0.");
    EXPECT_EQ(none.issues[1].rfind("Could not read capture IMG_4.png: ", 0), 0u) << none.issues[1];
}

// A mask whose pixels libjpeg had to fill in is named by the check that reads its contents.
TEST(DatasetReadiness, MasksWithLostJpegDataAreNamed) {
    namespace mt = morvane_capture::testing;
    TempDir dir;
    DatasetManifest m = three_captures(dir.path());
    m.masks.object_mask = dir / "object_mask.jpg";
    m.masks.probe_mask = dir / "probe_mask.jpg";
    for (const fs::path& mask : {*m.masks.object_mask, *m.masks.probe_mask}) {
        // The mask is first written whole at the capture size and then replaced by its damaged
        // copy. Its dimensions can still be read and agree with the captures, so the fault shows
        // only once the pixels are decoded.
        mt::write_jpeg(mask, mt::pattern_rgb(40, 30, CV_8U, 1));
        write_file(mask, mt::damaged_jpeg(mt::read_file(mask), mt::JpegDamage::scan_cut_end_kept));
    }
    // Valid lights leave the two masks as the only reason for ready() to be false.
    write_lights(dir / "lights" / "lights.txt", THREE);
    const DatasetReadiness r = inspect_dataset_readiness(m);
    const std::string lost = ": Corrupt JPEG data: premature end of data segment";
    // The whole list is compared, so each mask must be reported exactly once, with the decoder's
    // warning carried through to the user.
    EXPECT_EQ(r.issues, (std::vector<std::string>{
                            "Could not read Capture Mask contents from object_mask.jpg: Could not decode the pixels of " +
                                m.masks.object_mask->string() + lost,
                            "Could not read probe mask contents from probe_mask.jpg: Could not decode the pixels of " +
                                m.masks.probe_mask->string() + lost}));
    EXPECT_FALSE(r.material_mask_valid || r.probe_mask_valid);
    EXPECT_FALSE(r.ready());
}

TEST(DatasetReadiness, MaskSamples) {
    TempDir dir;
    // An all-zero mask comes first as the negative case; the same file is then rewritten with one
    // sample set, so an answer remembered by path would fail.
    cv::Mat grey16(8, 8, CV_16UC1, cv::Scalar(0));
    cv::imwrite((dir / "g16.png").string(), grey16);
    EXPECT_FALSE(detail::mask_has_selected_pixels(dir / "g16.png"));
    grey16.at<uint16_t>(3, 3) = 1;  // would vanish in an 8-bit conversion
    cv::imwrite((dir / "g16.png").string(), grey16);
    EXPECT_TRUE(detail::mask_has_selected_pixels(dir / "g16.png"));
    // Selection means any sample above zero, not brightness past a midpoint: luma 76 would be
    // dropped by a threshold at 128.
    cv::Mat red(8, 8, CV_8UC3, cv::Scalar(0, 0, 255));  // BGR: pure red, luma 76
    cv::imwrite((dir / "red.png").string(), red);
    EXPECT_TRUE(detail::mask_has_selected_pixels(dir / "red.png"));
    write_file(dir / "bad.png", "x");
    // An undecodable file must throw; returning false would pass it off as a mask with nothing
    // selected.
    EXPECT_THROW(detail::mask_has_selected_pixels(dir / "bad.png"), std::system_error);
}

// The folder a run writes into is made by the run; whatever else holds its name stops it.
TEST(DatasetReadiness, OutputFolderTakenByAnotherEntry) {
    // Captures and lights are complete, so ready() depends on nothing but the entry that holds the
    // output name.
    TempDir dir;
    const DatasetManifest m = three_captures(dir.path());
    write_lights(dir / "lights" / "lights.txt", THREE);
    write_file(dir / "elsewhere.txt", "user notes");
    fs::create_directory(dir / "elsewhere");
    const fs::path out = dir / "Output_Full_Res";
    const std::string taken = "Output folder " + out.string() + " is taken by ";
    // Links are judged by what they lead to: a link to a folder is accepted like a folder, while a
    // link to a file is refused with its own wording. A link that points to itself can never be
    // resolved and is reported like one whose target is missing. The pipe row also requires the
    // check to look at the entry's type without opening it, since opening a pipe for reading waits
    // for a writer.
    const struct {
        const char* label;
        std::function<void()> make;
        std::string issue;  // empty: none
    } rows[] = {
        {"absent", [] {}, ""},
        {"folder", [&] { fs::create_directory(out); }, ""},
        {"link to a folder", [&] { fs::create_directory_symlink(dir / "elsewhere", out); }, ""},
        {"file", [&] { write_file(out, "x"); }, taken + "a file"},
        {"link to a file", [&] { fs::create_symlink(dir / "elsewhere.txt", out); }, taken + "a link to a file"},
        {"broken link", [&] { fs::create_symlink(dir / "missing", out); }, taken + "a broken link"},
        {"loop of links", [&] { fs::create_symlink(out, out); }, taken + "a broken link"},
        {"named pipe", [&] { ASSERT_EQ(::mkfifo(out.c_str(), 0600), 0); }, taken + "an entry that is not a folder"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.label);
        // remove_all deletes a link itself and not its target, so elsewhere and elsewhere.txt
        // survive from row to row.
        fs::remove_all(out);
        // A failing ASSERT in the pipe row returns from its lambda only; the loop goes on with the
        // checks below.
        r.make();
        const DatasetReadiness readiness = inspect_dataset_readiness(m, out);
        EXPECT_EQ(readiness.issues, r.issue.empty() ? std::vector<std::string>{} : std::vector<std::string>{r.issue});
        EXPECT_EQ(readiness.ready(), r.issue.empty());
        // Without an output folder to check, as the state file's own inspection runs.
        EXPECT_TRUE(inspect_dataset_readiness(m).issues.empty());
    }
    // Read after the last row, to show that neither the inspection nor the clean-up wrote through
    // the link to the user's file.
    EXPECT_EQ(read_file(dir / "elsewhere.txt"), "user notes");
}

// One row per outcome of the light check.
// A dataset the user may not read, or may not write where a run writes, is refused as a whole
// in one sentence, with the system's refusal as its cause; one whose folders are all there to
// be written runs, however its own folder may be written.
TEST(DatasetReadiness, AFolderOutOfTheUsersReachIsRefusedInWords) {
    for (const auto& refusal : morvane_capture::testing::dataset_refusals()) {
        SCOPED_TRACE(refusal.name);
        TempDir dir;
        // fs::canonical resolves links in the temporary path, so the expected sentence and the
        // code under test start from one spelling of it.
        const fs::path root = fs::canonical(dir.path()) / "set", output = root / "Output_Full_Res";
        fs::create_directory(root);
        write_lights(root / "lights" / "lights.txt", THREE);
        // Only the files are needed; the returned manifest is dropped because discovery builds its
        // own.
        three_captures(root);
        // Comes after all the files are written, since the refusal may forbid writing. Being
        // declared after dir, it is also destroyed before it, so the refusal ends before the
        // temporary folder is removed.
        const morvane_capture::testing::ScopedDatasetRefusal scoped(refusal, root, output);
        const std::string sentence = refusal.sentence(root, output);
        try {
            // Discovery and inspection share one try block: the refusal may come from either step,
            // and the user must see the same sentence.
            const DatasetReadiness r = inspect_dataset_readiness(discover_dataset(root), output);
            // Reaching this line means nothing was thrown, which is right only for a case that
            // expects no sentence; the dataset must then be fully ready.
            EXPECT_EQ(sentence, "") << "not refused";
            EXPECT_TRUE(r.ready()) << ::testing::PrintToString(r.issues);
        } catch (const DatasetError& e) {
            EXPECT_EQ(e.what(), sentence);
            try {
                // The cause is held as an exception pointer, and rethrowing it is the way to get
                // at its type and error code.
                std::rethrow_exception(nested_cause(e));
            } catch (const std::system_error& cause) {
                EXPECT_EQ(cause.code(), refusal.cause);
            } catch (...) {
                ADD_FAILURE() << "the system's refusal is not the cause";
            }
        }
    }
}

TEST(DatasetReadiness, LightOutcomes) {
    enum class Json { missing, bound, unbound_four, binding_fails, unreadable };
    enum class Legacy { missing, three, four, unreadable };
    // A readable JSON file decides alone: with a wrong count or a failed binding it is reported as
    // invalid, even though a fitting lights.txt lies beside it. Only an unreadable JSON file gives
    // way, and only to a legacy file that can be read; if that is missing or unreadable too, the
    // JSON error is the one shown. A successful fallback is valid and still carries the JSON
    // error, but a count mismatch in the legacy file replaces it.
    const struct {
        Json json;
        Legacy legacy;
        bool json_path;
        int64_t count;
        bool valid;
        std::string kind;
        std::string error;  // "" absent; "*" a read message of the JSON file; "#" of the legacy file
        bool bound;
    } rows[] = {
        {Json::bound, Legacy::four, true, 3, true, "JSON calibration", "", true},
        {Json::unbound_four, Legacy::three, true, 4, false, "JSON calibration",
         "light_calibration.json has 4 light directions for 3 capture images: IMG_1.png, IMG_2.png, IMG_3.png", false},
        {Json::binding_fails, Legacy::three, true, 3, false, "Invalid JSON calibration", "binding", false},
        {Json::missing, Legacy::three, false, 3, true, "legacy calibration", "", false},
        {Json::missing, Legacy::four, false, 4, false, "legacy calibration",
         "lights.txt has 4 light directions for 3 capture images: IMG_1.png, IMG_2.png, IMG_3.png", false},
        {Json::unreadable, Legacy::three, false, 3, true, "legacy calibration fallback", "*", false},
        {Json::unreadable, Legacy::four, false, 4, false, "legacy calibration fallback",
         "lights.txt has 4 light directions for 3 capture images: IMG_1.png, IMG_2.png, IMG_3.png", false},
        {Json::unreadable, Legacy::missing, true, 0, false, "Invalid JSON calibration", "*", false},
        {Json::unreadable, Legacy::unreadable, true, 0, false, "Invalid JSON calibration", "*", false},
        {Json::missing, Legacy::unreadable, false, 0, false, "Invalid legacy calibration", "#", false},
        {Json::missing, Legacy::missing, false, 0, false, "Not found", "", false},
    };
    for (size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        TempDir dir;
        // Each row gets a fresh folder, because the binding_fails case changes a capture on disk.
        DatasetManifest m = three_captures(dir.path());
        const fs::path json = dir / "lights" / LIGHT_CALIBRATION_FILENAME;
        const fs::path legacy = dir / "lights" / "lights.txt";
        fs::create_directories(dir / "lights");
        switch (r.json) {
            case Json::missing: break;
            case Json::bound: write_light_calibration(json, THREE, {.image_paths = m.images}); break;
            // Without image_paths the file is not tied to any captures, so what fails here is the
            // count, 4 against 3.
            case Json::unbound_four: write_light_calibration(json, FOUR); break;
            case Json::binding_fails:
                write_light_calibration(json, THREE, {.image_paths = m.images});
                // The calibration is bound first and the capture grows afterwards, which changes
                // its recorded size. The temporary stream closes at the end of this statement, so
                // the bytes are on disk before the check. images[1] appears as "capture 2" in the
                // message, which counts from one.
                std::ofstream(m.images[1], std::ios::binary | std::ios::app) << "trailing bytes";
                break;
            case Json::unreadable: write_file(json, "{broken"); break;
        }
        switch (r.legacy) {
            case Legacy::missing: break;
            case Legacy::three: write_lights(legacy, THREE); break;
            case Legacy::four: write_lights(legacy, FOUR); break;
            case Legacy::unreadable: write_file(legacy, "1 2\n"); break;
        }
        const LightReadiness l = detail::inspect_local_lights(m);
        SCOPED_TRACE(i);
        // With no file found there is no path to compare, so json_path has no meaning in that row.
        if (r.kind == "Not found")
            EXPECT_FALSE(l.path.has_value());
        else
            EXPECT_EQ(l.path, r.json_path ? json : legacy);
        // The count is filled in for an invalid file as well, 4 for the mismatches, and is 0 only
        // when no light file could be read.
        EXPECT_EQ(l.count, r.count);
        EXPECT_EQ(l.valid, r.valid);
        EXPECT_EQ(l.kind, r.kind);
        EXPECT_EQ(l.bound_to_captures, r.bound);
        const std::string json_message = "Could not read light calibration " + json.string() + ": ";
        if (r.error.empty())
            EXPECT_FALSE(l.error.has_value());
        else if (r.error == "*")
            EXPECT_EQ(l.error.value_or("").rfind(json_message, 0), 0u) << l.error.value_or("");
        else if (r.error == "#")
            EXPECT_EQ(l.error, "Expected three light-vector values at " + legacy.string() + ":1");
        else if (r.error == "binding")
            EXPECT_EQ(l.error, "Light calibration does not belong to the current ordered capture set: capture 2 file size changed for 'IMG_2.png'");
        else
            EXPECT_EQ(l.error, r.error);
    }
}
