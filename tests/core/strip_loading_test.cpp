/*
 * Exercises the loading of corrected capture strips through an on-disk cache, and the building of
 * that cache for many captures at once. The tests write small images into a TempDir, call
 * load_processed_image or prebuild_strip_cache, and compare the pixels with
 * detail::preprocess_full_image, which is given no cache, or ask detail::valid_cache_entry about
 * the files left on disk. Decoder wrappers count the images really decoded, so an unchanged count
 * shows that an entry was reused. The decoder hook and the free-space hook are shared by all
 * threads and outlive a scope unless cleared, so destructors clear them here. Thread timing is
 * forced with events and rendezvous instead of sleeps, so the interesting overlaps really occur.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <random>
#include <thread>

#include <sys/stat.h>

#include <opencv2/imgcodecs.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/preprocessing.h"
#include "morvane_capture/preprocessing_detail.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/memory_budget.h"
#include "morvane_capture/support/npy.h"
#include "morvane_capture/support/paths.h"
#include "support/strip_cache_fixtures.h"
#include "support/sync.h"
#include "support/test_paths.h"

using namespace morvane_capture;
using namespace morvane_capture::testing;
namespace fs = std::filesystem;

namespace {

// Counts decodes (and can slow them down or stop the job) while decoding for real.
class CountingDecoder {
public:
    // The hook keeps a pointer to this object, so the object has to stay in scope until the last
    // load that may decode has ended. The count goes up before on_decode runs, so a callback that
    // blocks or stops the job is already included in it.
    CountingDecoder() {
        detail::set_image_decoder_for_tests([this](const fs::path& p) {
            ++decodes;
            if (on_decode) on_decode();
            return read_image(p);
        });
    }
    // Handing over an empty function takes the hook out, so a later test does not call into a
    // destroyed object.
    ~CountingDecoder() { detail::set_image_decoder_for_tests({}); }
    // Atomic because loads on several threads may decode at the same moment.
    std::atomic<int> decodes{0};
    // Read by every decode without a lock, so set it before the first load starts and leave it
    // alone while loads run.
    std::function<void()> on_decode;
};

// Gives each test its own folder with two captures and an 8-bit flat photo, each 620 rows by 640
// columns, and a cache path beside them that does not exist until a load creates it.
class Loading : public ::testing::Test {
protected:
    void SetUp() override {
        // The extra dot in this name matters: cutting the name at the first dot would give IMG_1,
        // and the preview test expects the full IMG_1.a to survive.
        write_capture_png(dir / "data" / "IMG_1.a.png", 620, 640, 1);
        write_capture_png(dir / "data" / "IMG_2.png", 620, 640, 2);
        write_capture_png(dir / "data" / "flat.png", 620, 640, 3, CV_8U);
        capture = dir / "data" / "IMG_1.a.png";
        cache = dir / "data" / STRIP_CACHE_DIRECTORY;
    }
    // Resolution 0 keeps the capture's own size. Strips are counted in units of their height, so
    // position 1 with height 256 starts at row 256 of the image, or of the crop when a test sets
    // one.
    LoadOptions options(int64_t position, int64_t height, bool cached) {
        return LoadOptions{.read_position = position,
                           .resolution = 0,
                           .strip_height = height,
                           .gamma = 2.2,
                           .corrected_directory = std::nullopt,
                           .cache_directory = cached ? std::optional<fs::path>(cache) : std::nullopt,
                           .crop_box = std::nullopt,
                           .should_cancel = {}};
    }
    TempDir dir;
    fs::path capture, cache;
};

}  // namespace

// Runs the same request three times, first without a cache, then on an empty cache that has to be
// filled, then on the filled one, and holds each result against a slice of the whole preprocessed
// image.
TEST_F(Loading, CachedAndUncachedStripsAreBitEqual) {
    CountingDecoder decoder;
    const cv::Mat working = detail::preprocess_full_image(capture, dir / "data" / "flat.png", 0, 2.2);
    // The reference image above was made with the hook in place, so the count starts again here
    // and covers the loads only.
    decoder.decodes = 0;
    for (bool cached : {false, true, true}) {
        LoadOptions o = options(1, 256, cached);
        // The box is left, top, right, bottom: columns 0 to 500 and rows 100 to 612, which makes
        // 512 rows. Strip 1 of height 256 then begins at row 100 + 256 = 356 and ends at 612, the
        // range compared below.
        o.crop_box = CropBox{0, 100, 500, 612};
        Strip s = load_processed_image(capture, dir / "data" / "flat.png", o);
        ASSERT_EQ(s.pixels.rows, 256);
        ASSERT_EQ(s.pixels.cols, 500);
        EXPECT_TRUE(same_bytes(s.pixels, working(cv::Range(356, 612), cv::Range(0, 500)))) << cached;
        // An owner is present whenever a cache is used, on the load that builds the entry as well
        // as on the one that finds it.
        EXPECT_EQ(static_cast<bool>(s.owner), cached);
    }
    EXPECT_EQ(decoder.decodes.load(), 2 + 2);  // uncached: capture and flat; first cached: both again; then none
    // Position 5 would start at row 1280 of a crop with 512 rows. Reading past the end gives an
    // empty strip, not an error, and with the entry in place it costs no decode.
    LoadOptions past = options(5, 256, true);
    past.crop_box = CropBox{0, 100, 500, 612};
    EXPECT_EQ(load_processed_image(capture, dir / "data" / "flat.png", past).pixels.rows, 0);
    EXPECT_EQ(decoder.decodes.load(), 4);
}

// Eight loads want strips of one capture that is not cached yet. One of them must build the entry
// while the others wait and then use it, so the capture is decoded a single time.
TEST_F(Loading, EightThreadsBuildAMissingEntryOnce) {
    // A load asks whether to stop as it starts and once more before it takes the locks: at its
    // third ask it is past them or waiting for them. The decode goes on once every load is.
    std::array<std::atomic<int>, 8> asks{};
    EventCount at_the_locks;
    CountingDecoder decoder;
    // The decoding thread has made its own third ask before it gets here, so it is one of the
    // eight. Without this wait the first load could finish before the others start, and the test
    // would pass with no contention at all.
    decoder.on_decode = [&] { EXPECT_TRUE(at_the_locks.wait_for(8)) << "the loads never met at the locks"; };
    std::vector<Strip> strips(8);
    {
        // The threads join when this inner block ends, so the decode count and the strips are read
        // only after each load has returned.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                // Positions 0, 1 and 2 of height 200 cover rows 0 to 599, so all three strips are
                // full within the 620 rows.
                LoadOptions o = options(t % 3, 200, true);
                o.should_cancel = [&, t] {
                    // Testing for exactly 3 makes each load count once, however often it asks
                    // again later.
                    if (++asks[static_cast<size_t>(t)] == 3) at_the_locks.add();
                    return false;
                };
                // Each thread writes its own element of a vector that is already sized, so no lock
                // is needed.
                strips[t] = load_processed_image(capture, std::nullopt, o);
            });
        }
    }
    EXPECT_EQ(decoder.decodes.load(), 1);
    // Thread 7 read position 7 % 3 = 1, the same as thread 1, so their strips must match. Threads
    // 3 to 7 are checked against 0 to 2 in this way.
    for (int t = 3; t < 8; ++t) EXPECT_TRUE(same_bytes(strips[t].pixels, strips[t % 3].pixels));
}

// The writer stores the same image again and again, so a reader that sees any other bytes has
// caught a half-written or mixed entry.
TEST_F(Loading, ReadersNeverSeeATornEntryWhileItIsRewritten) {
    const cv::Mat image = float_image(300, 64, 8);
    const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    detail::write_cached_image(cache, key, TEST_SOURCES, image);
    std::atomic<bool> done{false};
    std::atomic<int> mismatches{0};
    EventCount reads;
    std::vector<std::jthread> readers;
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&, t] {
            std::mt19937 rng(t);
            while (!done) {
                // 300 rows in strips of 25 make 12 positions, 0 to 11, so each strip asked for is
                // full and lies inside the image.
                int64_t position = rng() % 12;
                auto strip =
                    detail::load_cached_strip(cache, key, TEST_SOURCES, {300, 64, 3}, position, 25, std::nullopt);
                if (!strip) continue;  // a reader may miss between the renames of a first write only
                if (!same_bytes(strip->pixels, crop_strip(image, position, 25))) ++mismatches;
                // Counted only after a hit has been compared, so misses do not let the writer move
                // on.
                reads.add();
            }
        });
    }
    // Each rewrite waits until the readers have read as often as it has rewritten: the reads
    // run among the rewrites however the threads are scheduled.
    for (int i = 0; i < 60; ++i) {
        // The first round asks for 0 reads and passes at once; round 59 needs 59 finished reads.
        // If the readers stall, the loop ends with a failure instead of rewriting unobserved.
        if (!reads.wait_for(i)) {
            ADD_FAILURE() << "the readers stopped reading";
            break;
        }
        detail::write_cached_image(cache, key, TEST_SOURCES, image);
    }
    EXPECT_TRUE(reads.wait_for(60));
    // The flag must be set before the readers are cleared: clearing joins the threads, and their
    // loops watch nothing but this flag.
    done = true;
    readers.clear();
    // Read after the join, so no reader can still add a mismatch.
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_GT(reads.value(), 0);
}

// The third input repeats the first. It still gets its own progress report, but it shares the
// first one's entry, so three inputs cost two decodes and leave two entries.
TEST_F(Loading, PrebuildReportsEveryPairAndSecondRunDecodesNothing) {
    CountingDecoder decoder;
    std::vector<CaptureInput> inputs{{capture, std::nullopt}, {dir / "data" / "IMG_2.png", std::nullopt}, {capture, std::nullopt}};
    std::vector<std::tuple<std::string, int64_t, int64_t>> reports;
    auto report = [&](const std::string& m, int64_t c, int64_t t) { reports.emplace_back(m, c, t); };
    prebuild_strip_cache(cache, inputs, {.resolution = 320, .gamma = 2.2, .should_cancel = {}, .report = report});
    EXPECT_EQ(reports, (std::vector<std::tuple<std::string, int64_t, int64_t>>{
                           {"Preparing capture", 1, 3}, {"Preparing capture", 2, 3}, {"Preparing capture", 3, 3}}));
    EXPECT_EQ(decoder.decodes.load(), 2);
    reports.clear();
    prebuild_strip_cache(cache, inputs, {.resolution = 320, .gamma = 2.2, .should_cancel = {}, .report = report});
    EXPECT_EQ(reports.size(), 3u);
    // The count was not reset, so staying at 2 means the second run decoded nothing, though it
    // reported three captures again.
    EXPECT_EQ(decoder.decodes.load(), 2);
    EXPECT_EQ(detail::cache_entries(cache).size(), 2u);

    reports.clear();
    // With no inputs nothing is reported, and not even the parent folder of the cache is created.
    prebuild_strip_cache(dir / "elsewhere" / "cache", {}, {.resolution = 320, .gamma = 2.2, .should_cancel = {}, .report = report});
    EXPECT_TRUE(reports.empty());
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// The first load builds the entry but asks for position 1, so the corrected folder must not
// appear. The second load finds that entry and still writes the preview, so the preview does not
// depend on a fresh build.
TEST_F(Loading, PreviewOnlyForThePositionZero) {
    const fs::path corrected = dir / "data" / "corrected";
    LoadOptions o = options(1, 256, true);
    o.corrected_directory = corrected;
    load_processed_image(capture, std::nullopt, o);
    EXPECT_FALSE(fs::exists(corrected));
    o.read_position = 0;
    load_processed_image(capture, std::nullopt, o);
    EXPECT_TRUE(fs::exists(corrected / "IMG_1.a.png"));
    auto [preview, mode] = read_image(corrected / "IMG_1.a.png");
    // The preview has the 256 rows of the strip that was read, not the 620 rows of the capture.
    EXPECT_EQ(preview.rows, 256);
    EXPECT_EQ(preview.depth(), CV_16U);
}

// The stop is raised inside the decode, so the checks made before it let the load through and a
// later one has to end it. Both the list of entries and the entry's own address are looked at,
// since a cancelled build must leave nothing that a later load could take for a result.
TEST_F(Loading, StopDuringPreprocessingWritesNoEntry) {
    CountingDecoder decoder;
    std::atomic<bool> stop{false};
    decoder.on_decode = [&] { stop = true; };
    LoadOptions o = options(0, 256, true);
    o.should_cancel = [&] { return stop.load(); };
    EXPECT_THROW(load_processed_image(capture, std::nullopt, o), ProcessingCancelled);
    EXPECT_TRUE(detail::cache_entries(cache).empty());
    const detail::CacheAddress address = detail::cache_address(capture, std::nullopt, 0, 2.2);
    EXPECT_FALSE(detail::valid_cache_entry(cache, address.key, address.sources, detail::processed_shape(capture, 0)));
}

TEST_F(Loading, NonFiniteCaptureLeavesNoEntry) {
    cv::Mat img(20, 30, CV_32FC3, cv::Scalar(0.5, 0.25, 0.75));
    // A single negative sample is enough: raising a negative number to a power that is not whole
    // gives NaN. The other values are ordinary, so the check has to look at every channel of every
    // pixel.
    img.at<cv::Vec3f>(3, 4)[2] = -1.0f;
    const fs::path tif = dir / "data" / "float.tif";
    ASSERT_TRUE(cv::imwrite(tif.string(), img));
    try {
        load_processed_image(tif, std::nullopt, options(0, 8, true));
        FAIL();
    } catch (const ImageReadError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Preprocessing gave non-finite values (NaN or infinity) for capture image: " + tif.string());
    }
    EXPECT_TRUE(detail::cache_entries(cache).empty());
    // Looks at the folder itself, which also rules out an empty entry folder left behind by the
    // failed build.
    EXPECT_FALSE(fs::exists(detail::cache_entry(cache, detail::cache_key(tif, std::nullopt, 0, 2.2))));
}

// The missing file shows up as a filesystem_error rather than an ImageReadError, even with no
// cache in use, because the load fails before the decoder is called.
TEST_F(Loading, MissingCaptureFailsBeforeDecoding) {
    CountingDecoder decoder;
    EXPECT_THROW(load_processed_image(dir / "data" / "nope.png", std::nullopt, options(0, 8, false)), fs::filesystem_error);
    EXPECT_EQ(decoder.decodes.load(), 0);
}

// ---- a capture changed in place

namespace {

// An uncompressed TIFF: the same dimensions always give the same file size.
std::string tiff_bytes(int rows, int cols, int type, uint64_t seed) {
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    // The upper bound is exclusive, so 256 and 65536 let 8-bit and 16-bit samples take their full
    // range.
    rng.fill(m, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_8U ? 256 : 65536);
    std::vector<uchar> bytes;
    if (!cv::imencode(".tif", m, bytes, {cv::IMWRITE_TIFF_COMPRESSION, 1})) throw std::runtime_error("encode");
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

// Changes first the capture and then the flat photo in a way the cache key cannot see, and expects
// a new build each time.
TEST(SourcesChangedInPlace, CaptureOrPhotoRewrittenWithTheSameSizeAndTimeIsPreparedAgain) {
    TempDir dir;
    const fs::path capture = dir / "IMG_1.tif", flat = dir / "FLAT_1.tif";
    const fs::path cache = dir / STRIP_CACHE_DIRECTORY;
    write_file(capture, tiff_bytes(40, 50, CV_16UC3, 1));
    write_file(flat, tiff_bytes(40, 50, CV_8UC3, 2));
    CountingDecoder decoder;
    const LoadOptions o{.read_position = 0, .resolution = 0, .strip_height = 64, .gamma = 2.2,
                        .corrected_directory = std::nullopt, .cache_directory = cache, .crop_box = std::nullopt,
                        .should_cancel = {}};
    // The returned Strip is a temporary that takes its owner with it at the end of this statement,
    // so the pixels are copied while they are still alive.
    cv::Mat before = load_processed_image(capture, flat, o).pixels.clone();
    const std::string key = detail::cache_key(capture, flat, 0, 2.2);
    uint64_t seed = 10;
    for (const fs::path& source : {capture, flat}) {
        // Rewritten in place with other pixels and its old time restored (a copy that keeps
        // times, a re-export with the capture time): the key cannot tell.
        const int64_t mtime = support::file_stat(source).modified_ns;
        // Keeping the sample type keeps the file size: 40 x 50 x 3 samples take 12000 bytes at 16
        // bits and 6000 at 8 bits. A new seed each time guarantees a different picture request.
        const int type = source == capture ? CV_16UC3 : CV_8UC3;
        write_file(source, tiff_bytes(40, 50, type, ++seed));
        set_mtime_ns(source, mtime);
        // Makes sure the case is the intended one: with an unchanged key, the rebuild below can
        // only come from the sources checked in addition to the key.
        ASSERT_EQ(detail::cache_key(capture, flat, 0, 2.2), key);
        const int decodes = decoder.decodes.load();
        const cv::Mat after = load_processed_image(capture, flat, o).pixels.clone();
        // Two more decodes although one file changed, since the entry holds the combined result of
        // capture and photo.
        EXPECT_EQ(decoder.decodes.load(), decodes + 2) << source;
        EXPECT_FALSE(same_bytes(after, before)) << source;
        // What was prepared anew is what the changed files give.
        EXPECT_TRUE(same_bytes(after, detail::preprocess_full_image(capture, flat, 0, 2.2))) << source;
        // The next round changes the photo, and its result has to differ from this one, not from
        // the very first.
        before = after;
    }
    // And it is reused while nothing changes.
    const int decodes = decoder.decodes.load();
    load_processed_image(capture, flat, o);
    EXPECT_EQ(decoder.decodes.load(), decodes);
}

// ---- what stands in a cache where an entry goes

struct WrongType {
    // Used as the suffix of the test name, so it may hold only letters, digits and underscores and
    // must be unique in the table.
    const char* name;
    // Plants something at the entry's place; `outside` is a folder beyond the cache.
    std::function<void(const fs::path& entry, const fs::path& outside)> plant;
};

class WrongTypeEntry : public ::testing::TestWithParam<WrongType> {};

// Each case puts an obstacle where the cache wants a folder or file, then lets a preparation and
// later a single strip read deal with it. Both must end with correct pixels, real cache folders
// and an untouched folder outside.
TEST_P(WrongTypeEntry, IsRemovedWithoutFollowingItAndRebuilt) {
    TempDir dir;
    const fs::path capture = dir / "data" / "IMG_1.png";
    write_capture_png(capture, 30, 40, 1);
    const fs::path cache = dir / "data" / STRIP_CACHE_DIRECTORY;
    const fs::path outside = dir / "outside";
    fs::create_directories(outside / "inner");
    write_file(outside / "inner" / "keep.txt", "precious");
    // These two carry the names of an entry's files, so code that follows a link would find them,
    // and reading, replacing or deleting through it could reach them.
    write_file(outside / "processed.npy", "not ours");
    write_file(outside / "metadata.json", "{}");
    // A user's folders, shaped like a cache and like one of its old versions.
    fs::create_directories(outside / "2024" / "January");
    write_file(outside / "2024" / "January" / "img1.txt", "photo");
    fs::create_directories(outside / "docs" / "notes");
    write_file(outside / "docs" / "notes" / "n.txt", "note");
    fs::create_directories(outside / "processed-v1" / "trip");
    write_file(outside / "processed-v1" / "trip" / "t.txt", "trip");
    const detail::CacheAddress address = detail::cache_address(capture, std::nullopt, 0, 2.2);
    const fs::path entry = detail::cache_entry(cache, address.key);
    fs::create_directories(cache);
    GetParam().plant(entry, outside);
    // Taken after planting, because one case adds a folder of its own to the outside tree.
    const auto outside_before = tree_listing(outside);
    // The disk looks full at first, so the cache is listed for eviction.
    int queries = 0;
    // The first query answers 0 bytes free and later ones 2^40, so one eviction pass has to walk
    // over the obstacle and the write can then go ahead.
    support::set_free_space_hook([&](const fs::path&) { return queries++ == 0 ? uint64_t{0} : uint64_t{1} << 40; });
    // A destructor clears the hook even when an ASSERT leaves the test early. The hook refers to
    // the local counter, which would be gone by then.
    struct Unhook {
        ~Unhook() { support::set_free_space_hook({}); }
    } unhook;
    // Both levels are checked, the cache folder and the one that holds it, because a link at
    // either would send the whole cache elsewhere.
    auto cache_folders_are_real = [&] {
        return detail::is_real_directory(cache.parent_path()) && detail::is_real_directory(cache);
    };

    const std::vector<CaptureInput> inputs{{capture, std::nullopt}};
    ASSERT_NO_THROW(prebuild_strip_cache(cache, inputs, {.resolution = 0, .gamma = 2.2, .should_cancel = {}, .report = {}}));
    EXPECT_TRUE(detail::valid_cache_entry(cache, address.key, address.sources, detail::processed_shape(capture, 0)));
    EXPECT_EQ(tree_listing(outside), outside_before);
    EXPECT_TRUE(cache_folders_are_real());
    // The same from a strip read alone, without a preparation first.
    fs::remove_all(dir / "data" / ".morvane-cache");
    fs::create_directories(cache);
    // The first half repaired the obstacle, so it is planted again. Planting a second time adds
    // nothing new to the outside folder, so the earlier listing still holds.
    GetParam().plant(entry, outside);
    // Starting the count again makes the disk look full once more for this half.
    queries = 0;
    const Strip strip = load_processed_image(capture, std::nullopt,
                                             {.read_position = 0, .resolution = 0, .strip_height = 64, .gamma = 2.2,
                                              .corrected_directory = std::nullopt, .cache_directory = cache,
                                              .crop_box = std::nullopt, .should_cancel = {}});
    // A strip height of 64 exceeds the 30 rows of the capture, so strip 0 is the whole image and
    // can be compared with the full reference.
    EXPECT_TRUE(same_bytes(strip.pixels, detail::preprocess_full_image(capture, std::nullopt, 0, 2.2)));
    EXPECT_EQ(tree_listing(outside), outside_before);
    EXPECT_TRUE(cache_folders_are_real());
}

// From the entry path, one parent_path gives the two-digit folder, two give the cache folder and
// three give the folder holding it. The cases work outwards through these levels.
INSTANTIATE_TEST_SUITE_P(
    Table, WrongTypeEntry,
    ::testing::Values(
        WrongType{"two_digit_folder_is_a_file",
                  [](const fs::path& e, const fs::path&) { write_file(e.parent_path(), "x"); }},
        WrongType{"two_digit_folder_is_a_link",
                  [](const fs::path& e, const fs::path& out) {
                      // Gives the link's target a folder with the entry's own name, so a lookup
                      // through the link would find something at the entry's path.
                      fs::create_directories(out / e.filename());
                      fs::create_directory_symlink(out, e.parent_path());
                  }},
        WrongType{"two_digit_folder_is_a_dangling_link",
                  [](const fs::path& e, const fs::path& out) { fs::create_symlink(out / "gone", e.parent_path()); }},
        WrongType{"entry_folder_is_a_file",
                  [](const fs::path& e, const fs::path&) {
                      fs::create_directories(e.parent_path());
                      write_file(e, "x");
                  }},
        WrongType{"entry_folder_is_a_link",
                  [](const fs::path& e, const fs::path& out) {
                      fs::create_directories(e.parent_path());
                      fs::create_directory_symlink(out, e);
                  }},
        WrongType{"image_is_a_folder",
                  [](const fs::path& e, const fs::path&) {
                      // The folder has a child, so removing it as if it were a single file or an
                      // empty folder would fail.
                      fs::create_directories(e / "processed.npy" / "x");
                      write_file(e / "metadata.json", "{}");
                  }},
        WrongType{"metadata_is_a_folder",
                  [](const fs::path& e, const fs::path&) {
                      fs::create_directories(e / "metadata.json");
                      write_file(e / "processed.npy", "x");
                  }},
        WrongType{"files_are_links",
                  [](const fs::path& e, const fs::path& out) {
                      fs::create_directories(e);
                      // Both links lead to existing files, so opening them works. Writing through
                      // them would change the outside folder, which the listing would show.
                      fs::create_symlink(out / "processed.npy", e / "processed.npy");
                      fs::create_symlink(out / "metadata.json", e / "metadata.json");
                  }},
        WrongType{"metadata_is_a_fifo",
                  [](const fs::path& e, const fs::path&) {
                      fs::create_directories(e);
                      write_file(e / "processed.npy", "x");
                      // Opening a fifo for reading normally blocks until someone writes to it, so
                      // a cache that opens the metadata before looking at its type would hang
                      // here.
                      ASSERT_EQ(::mkfifo((e / "metadata.json").c_str(), 0644), 0);
                  }},
        // The cache's own folders: processed-v2 and the .morvane-cache folder that holds it.
        WrongType{"cache_folder_is_a_file",
                  [](const fs::path& e, const fs::path&) {
                      const fs::path cache = e.parent_path().parent_path();
                      // The test has already created this folder, so it has to go before something
                      // else can take its name.
                      fs::remove_all(cache);
                      write_file(cache, "x");
                  }},
        WrongType{"cache_folder_is_a_link_to_a_file",
                  [](const fs::path& e, const fs::path& out) {
                      const fs::path cache = e.parent_path().parent_path();
                      fs::remove_all(cache);
                      fs::create_symlink(out / "processed.npy", cache);
                  }},
        WrongType{"own_folder_is_a_file",
                  [](const fs::path& e, const fs::path&) {
                      const fs::path own = e.parent_path().parent_path().parent_path();
                      // Removes the cache folder along with the folder that holds it, so neither
                      // level exists as a folder when the test goes on.
                      fs::remove_all(own);
                      write_file(own, "x");
                  }},
        WrongType{"own_folder_is_a_dangling_link",
                  [](const fs::path& e, const fs::path& out) {
                      const fs::path own = e.parent_path().parent_path().parent_path();
                      fs::remove_all(own);
                      // The target does not exist, so fs::exists answers false although the name
                      // is taken. Code that relies on it would then fail to create the folder.
                      fs::create_symlink(out / "gone", own);
                  }},
        // Links to a folder of the user's, which must not be taken for the cache.
        WrongType{"cache_folder_is_a_link_to_a_folder",
                  [](const fs::path& e, const fs::path& out) {
                      const fs::path cache = e.parent_path().parent_path();
                      fs::remove_all(cache);
                      // The target has folders nested two deep, as a cache does, so listing it for
                      // eviction could take the user's folders for entries.
                      fs::create_directory_symlink(out, cache);
                  }},
        WrongType{"own_folder_is_a_link_to_a_folder",
                  [](const fs::path& e, const fs::path& out) {
                      const fs::path own = e.parent_path().parent_path().parent_path();
                      fs::remove_all(own);
                      fs::create_directory_symlink(out, own);
                  }},
        WrongType{"old_version_is_a_link_to_a_folder",
                  [](const fs::path& e, const fs::path& out) {
                      // Here the entry's own place stays free. The link stands next to the cache
                      // folder under an older version's name, and its target must survive whatever
                      // is done about old versions.
                      fs::create_directory_symlink(out, e.parent_path().parent_path().parent_path() / "processed-v1");
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

// An image file longer or shorter than its header says is no entry: the capture is prepared again.
TEST(ResizedEntry, IsRebuiltFromTheCapture) {
    TempDir dir;
    const fs::path capture = dir / "data" / "IMG_1.png";
    write_capture_png(capture, 30, 40, 1);
    const fs::path cache = dir / "data" / STRIP_CACHE_DIRECTORY;
    const detail::CacheAddress address = detail::cache_address(capture, std::nullopt, 0, 2.2);
    const fs::path image = detail::cache_entry(cache, address.key) / "processed.npy";
    const cv::Mat working = detail::preprocess_full_image(capture, std::nullopt, 0, 2.2);
    // The header length depends on the type and shape written into it, so it is computed for
    // 4-byte floats of shape 30 x 40 x 3 rather than fixed.
    const size_t header = support::npy_header("<f4", std::vector<int64_t>{30, 40, 3}).size();
    // The first change shifts all pixels by 1024 bytes behind an intact header, the second leaves
    // the pixels where they belong and only adds a tail, and the third leaves too few. The second
    // can be noticed only by comparing the file size.
    const std::vector<std::pair<const char*, std::function<std::string(std::string)>>> changes{
        {"a kilobyte after the header", [&](std::string s) { return s.insert(header, std::string(1024, '\x01')); }},
        {"a kilobyte appended", [](std::string s) { return s + std::string(1024, '\x01'); }},
        {"the last kilobyte cut", [](std::string s) { return s.substr(0, s.size() - 1024); }},
    };
    for (const auto& [name, change] : changes) {
        // Builds the entry in the first round. In later rounds it finds the one that the previous
        // load repaired.
        ASSERT_NO_THROW(prebuild_strip_cache(cache, {{capture, std::nullopt}},
                                             {.resolution = 0, .gamma = 2.2, .should_cancel = {}, .report = {}}));
        const std::string sound = read_file(image);
        // 3600 floats of 4 bytes make 14400 bytes after the header, which confirms that the offset
        // used for the insertion is right.
        ASSERT_EQ(sound.size(), header + 30 * 40 * 3 * 4) << name;
        write_file(image, change(sound));
        const Strip strip = load_processed_image(capture, std::nullopt,
                                                 {.read_position = 0, .resolution = 0, .strip_height = 64, .gamma = 2.2,
                                                  .corrected_directory = std::nullopt, .cache_directory = cache,
                                                  .crop_box = std::nullopt, .should_cancel = {}});
        EXPECT_TRUE(same_bytes(strip.pixels, working)) << name;
        // The load must also repair the file on disk, byte for byte, and not merely return correct
        // pixels.
        EXPECT_TRUE(read_file(image) == sound) << name;
    }
}

// An entry whose image and metadata agree on a shape the capture does not give (edited, or
// copied in from another dataset) is no entry of that capture: the preparation, and a strip read
// alone, prepare the capture again.
struct OtherShape {
    const char* name;
    int64_t resolution;
    // Rows, columns and channels that the altered entry will claim to have.
    std::vector<int64_t> shape;
};

class OtherShapeEntry : public ::testing::TestWithParam<OtherShape> {};

// Alters a sound entry twice, once before a preparation and once before a strip read, and expects
// the original image and metadata bytes back each time.
TEST_P(OtherShapeEntry, IsRebuiltFromTheCapture) {
    TempDir dir;
    const fs::path capture = dir / "data" / "IMG_1.png";
    write_capture_png(capture, 30, 40, 1);
    const fs::path cache = dir / "data" / STRIP_CACHE_DIRECTORY;
    const int64_t resolution = GetParam().resolution;
    const fs::path entry = detail::cache_entry(cache, detail::cache_key(capture, std::nullopt, resolution, 2.2));
    const cv::Mat working = detail::preprocess_full_image(capture, std::nullopt, resolution, 2.2);
    const std::vector<CaptureInput> inputs{{capture, std::nullopt}};
    const PrebuildOptions options{.resolution = resolution, .gamma = 2.2, .should_cancel = {}, .report = {}};
    ASSERT_NO_THROW(prebuild_strip_cache(cache, inputs, options));
    const std::string sound_image = read_file(entry / "processed.npy");
    const std::string sound_metadata = read_file(entry / "metadata.json");

    reshape_entry(entry, GetParam().shape);
    ASSERT_NO_THROW(prebuild_strip_cache(cache, inputs, options));
    EXPECT_TRUE(read_file(entry / "processed.npy") == sound_image);
    EXPECT_EQ(read_file(entry / "metadata.json"), sound_metadata);

    // The same from a strip read alone, inside a crop of the capture.
    reshape_entry(entry, GetParam().shape);
    // For a working image of 30 rows and 40 columns the box is 1, 2, 39, 29, which leaves 27 rows
    // of 38 columns. That fits into one strip of 64 rows, so the result is the entire crop.
    const CropBox crop{1, 2, working.cols - 1, working.rows - 1};
    // Declared outside the assertion because the macro runs its statement in a scope of its own.
    Strip strip;
    ASSERT_NO_THROW(strip = load_processed_image(capture, std::nullopt,
                                                 {.read_position = 0, .resolution = resolution, .strip_height = 64,
                                                  .gamma = 2.2, .corrected_directory = std::nullopt,
                                                  .cache_directory = cache, .crop_box = crop, .should_cancel = {}}));
    EXPECT_TRUE(same_bytes(strip.pixels, detail::crop_region(working, crop)));
    EXPECT_TRUE(read_file(entry / "processed.npy") == sound_image);
    EXPECT_EQ(read_file(entry / "metadata.json"), sound_metadata);
}

// With its sides swapped, an image holds the same 3600 values as the right one, so the file size
// cannot give it away and the dimensions have to be compared one by one.
INSTANTIATE_TEST_SUITE_P(
    Table, OtherShapeEntry,
    ::testing::Values(OtherShape{"more_rows_and_columns", 0, {60, 80, 3}},
                      OtherShape{"fewer_rows_and_columns", 0, {15, 20, 3}},
                      OtherShape{"one_channel", 0, {30, 40, 1}},
                      OtherShape{"four_channels", 0, {30, 40, 4}},
                      OtherShape{"sides_swapped", 0, {40, 30, 3}},
                      // What the capture gives at its own size, not at the processing resolution.
                      OtherShape{"source_size_at_a_lower_resolution", 20, {30, 40, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

// A sound entry moved out of the cache and linked back is still no entry: it is neither read nor
// touched there, and the link gives way to a real folder.
TEST(WrongTypeEntryHoldingASoundEntry, IsNotReadThroughTheLink) {
    TempDir dir;
    const fs::path capture = dir / "data" / "IMG_1.png";
    write_capture_png(capture, 30, 40, 1);
    const fs::path cache = dir / "data" / STRIP_CACHE_DIRECTORY;
    const detail::CacheAddress address = detail::cache_address(capture, std::nullopt, 0, 2.2);
    const fs::path entry = detail::cache_entry(cache, address.key);
    const std::vector<CaptureInput> inputs{{capture, std::nullopt}};
    const PrebuildOptions options{.resolution = 0, .gamma = 2.2, .should_cancel = {}, .report = {}};
    ASSERT_NO_THROW(prebuild_strip_cache(cache, inputs, options));
    // Shows that the entry is good before it is moved, so the refusal further down is due to the
    // link alone.
    ASSERT_TRUE(detail::valid_cache_entry(cache, address.key, address.sources, detail::processed_shape(capture, 0)));
    const fs::path outside = dir / "outside";
    fs::create_directories(outside);
    fs::rename(entry.parent_path(), outside / "bucket");
    // Each path into the entry still resolves to the same sound files, now by way of a link in
    // place of the two-digit folder.
    fs::create_directory_symlink(outside / "bucket", entry.parent_path());
    const auto outside_before = tree_listing(outside);

    EXPECT_FALSE(detail::valid_cache_entry(cache, address.key, address.sources, detail::processed_shape(capture, 0)));
    const Strip strip = load_processed_image(capture, std::nullopt,
                                             {.read_position = 0, .resolution = 0, .strip_height = 64, .gamma = 2.2,
                                              .corrected_directory = std::nullopt, .cache_directory = cache,
                                              .crop_box = std::nullopt, .should_cancel = {}});
    EXPECT_TRUE(same_bytes(strip.pixels, detail::preprocess_full_image(capture, std::nullopt, 0, 2.2)));
    EXPECT_EQ(tree_listing(outside), outside_before);
    // The load must have replaced the link with a folder of its own rather than written the new
    // entry through it.
    EXPECT_TRUE(detail::is_real_directory(entry.parent_path()));
    EXPECT_TRUE(detail::valid_cache_entry(cache, address.key, address.sources, detail::processed_shape(capture, 0)));
}

// ---- captures prepared side by side

namespace {

// Decodes for real, after `before` (which may wait or fail), and records how many decodes ran at
// once and on which threads.
class WatchingDecoder {
public:
    explicit WatchingDecoder(std::function<void(const fs::path&)> before = {}) : before_(std::move(before)) {
        detail::set_image_decoder_for_tests([this](const fs::path& p) {
            // The increment returns the new value, so this decode is included in the number it
            // reports.
            const int now = ++in_flight;
            // Raises the maximum without a lock. If another thread gets in between, the failed
            // exchange reloads seen: with now at 3, a stored 2 leads to another try, while a
            // stored 4 ends the loop.
            for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
            }
            ++decodes;
            {
                // The set is not atomic like the counters, so decodes running side by side need
                // the mutex to insert.
                std::lock_guard lock(mutex);
                threads.insert(std::this_thread::get_id());
            }
            // The count goes down in a destructor, so a decode that throws, as some tests make it
            // do, does not stay counted as running.
            struct Leave {
                std::atomic<int>& n;
                ~Leave() { --n; }
            } leave{in_flight};
            if (before_) before_(p);
            return read_image(p);
        });
    }
    ~WatchingDecoder() { detail::set_image_decoder_for_tests({}); }
    std::atomic<int> in_flight{0}, most{0}, decodes{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;

private:
    std::function<void(const fs::path&)> before_;
};

// The capture number in names like IMG_3.png and F_3.png.
int number_of(const fs::path& p) {
    // IMG_3.png has the stem IMG_3, and the text after the first underscore gives 3. A name
    // without a number in that place makes stoi throw.
    const std::string stem = p.stem().string();
    return std::stoi(stem.substr(stem.find('_') + 1));
}

// Keyed by the path relative to the cache, so caches in different folders can be compared
// directly. The lock file lies one level above the cache and is not included.
std::map<std::string, std::string> cache_files(const fs::path& cache) {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(cache)) {
        if (item.is_regular_file()) files[fs::relative(item.path(), cache).string()] = read_file(item.path());
    }
    return files;
}

}  // namespace

// Offers nine inputs for eight captures: those with odd numbers have a flat photo, the even ones
// have none, and the last input repeats capture 2.
class SideBySide : public ::testing::Test {
protected:
    static constexpr int CAPTURES = 8;
    void SetUp() override {
        for (int i = 0; i < CAPTURES; ++i) {
            const fs::path capture = dir / "data" / ("IMG_" + std::to_string(i) + ".png");
            const fs::path flat = dir / "data" / "flat" / ("F_" + std::to_string(i) + ".png");
            // Captures use seeds 1 to 8 and photos 100 to 107, so every image is drawn from a seed
            // of its own and a mix-up would change the bytes.
            write_capture_png(capture, 60, 80, static_cast<uint64_t>(i) + 1);
            write_capture_png(flat, 60, 80, static_cast<uint64_t>(i) + 100, CV_8U);
            inputs.emplace_back(capture, i % 2 ? std::optional<fs::path>(flat) : std::nullopt);
        }
        inputs.push_back(inputs[2]);  // the same pair twice
    }
    PrebuildOptions prebuild(int64_t workers, CancellationCheck should_cancel = {}, ReportCallback report = {}) {
        return PrebuildOptions{.resolution = 0,
                               .gamma = 2.2,
                               .should_cancel = std::move(should_cancel),
                               .report = std::move(report),
                               .workers = workers};
    }
    // Works the address out afresh and looks at the disk, so it can be asked from a decode or a
    // report while the preparation is still running.
    bool ready(const fs::path& cache, size_t index) {
        const auto& [capture, flat] = inputs[index];
        const detail::CacheAddress address = detail::cache_address(capture, flat, 0, 2.2);
        return detail::valid_cache_entry(cache, address.key, address.sources, detail::processed_shape(capture, 0));
    }
    TempDir dir;
    std::vector<CaptureInput> inputs;
};

TEST_F(SideBySide, ReportsInCaptureOrderOnTheCallingThreadAndWritesTheSameBytes) {
    support::ScopedMemoryBudget plenty(uint64_t{1} << 40);
    std::map<int64_t, std::map<std::string, std::string>> files;
    for (int64_t workers : {1, 8}) {
        // Side by side, the first capture is decoded once every later one is ready.
        const fs::path cache = dir / ("workers" + std::to_string(workers)) / STRIP_CACHE_DIRECTORY;
        WatchingDecoder decoder([&](const fs::path& p) {
            // Only capture 0 with several workers is held back. It then finishes last, so reports
            // in capture order cannot simply follow the order of completion.
            if (workers == 1 || p.filename() != "IMG_0.png") return;
            EXPECT_TRUE(wait_until([&] {
                for (size_t i = 1; i < CAPTURES; ++i) {
                    if (!ready(cache, i)) return false;
                }
                return true;
            })) << "the later captures were never ready";
        });
        const auto caller = std::this_thread::get_id();
        std::vector<int64_t> reported;
        auto report = [&](const std::string& message, int64_t current, int64_t total) {
            EXPECT_EQ(message, "Preparing capture");
            EXPECT_EQ(total, static_cast<int64_t>(inputs.size()));
            EXPECT_EQ(std::this_thread::get_id(), caller);
            // With one worker a capture is reported as it starts, with several once it and
            // every capture before it are ready.
            const size_t ready_count = static_cast<size_t>(workers == 1 ? current - 1 : current);
            // At report 3, one worker has finished captures 0 and 1 and is starting capture 2,
            // while several workers have all three ready.
            for (size_t i = 0; i < ready_count; ++i) EXPECT_TRUE(ready(cache, i)) << workers << " " << current << " " << i;
            reported.push_back(current);
        };
        prebuild_strip_cache(cache, inputs, prebuild(workers, {}, report));
        EXPECT_EQ(reported, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9})) << workers;
        // Eight captures and the four photos of the odd ones make 12. The repeated input adds
        // none.
        EXPECT_EQ(decoder.decodes.load(), CAPTURES + CAPTURES / 2) << workers;  // each pair's files once
        if (workers == 1) {
            EXPECT_EQ(decoder.threads, std::set<std::thread::id>{caller});
            EXPECT_EQ(decoder.most.load(), 1);
        } else {
            // Capture 0 stays inside its decode while the others run, so at least two decodes
            // overlap.
            EXPECT_GT(decoder.most.load(), 1);
        }
        files[workers] = cache_files(cache);
    }
    // Eight entries with an image and a metadata file each make 16 files.
    EXPECT_EQ(files[1].size(), 2u * CAPTURES);
    EXPECT_TRUE(files[1] == files[8]);
}

TEST_F(SideBySide, TheMemoryBudgetBoundsTheCapturesAtOnce) {
    // Capture 1 is one of those with a photo, so the estimate covers both files. Twice that plus
    // one byte has room for two such pairs but not for three.
    const uint64_t each = detail::estimated_working_bytes(inputs[1].first, inputs[1].second, 0);
    support::ScopedMemoryBudget two(2 * each + 1);
    Rendezvous two_decodes(2);
    WatchingDecoder decoder([&](const fs::path&) {
        // A decode waits here for a second one, so the test also fails if the budget is applied so
        // strictly that captures run one by one.
        EXPECT_TRUE(two_decodes.arrive_and_wait()) << "two captures never decoded at once";
    });
    prebuild_strip_cache(dir / "cache", inputs, prebuild(8));
    EXPECT_LE(decoder.most.load(), 2);  // a build decodes its photo once the capture is decoded
    EXPECT_GE(decoder.threads.size(), 2u);
    for (size_t i = 0; i < inputs.size(); ++i) EXPECT_TRUE(ready(dir / "cache", i));
}

TEST_F(SideBySide, ThePreparationsOwnBudgetBoundsTheCapturesAtOnce) {
    // The general budget is far larger than needed, so the limit seen below comes from the
    // preparation's own option.
    support::ScopedMemoryBudget plenty(uint64_t{1} << 40);
    uint64_t largest = 0;
    for (const auto& [capture, flat] : inputs) largest = std::max(largest, detail::estimated_working_bytes(capture, flat, 0));
    struct Case {
        uint64_t budget;
        int most;  // captures decoding at once, at most
    };
    // Twice the largest estimate plus one byte admits two captures of any kind. One byte is too
    // little for even one, yet the work must still go on, a single capture at a time.
    for (const Case& c : {Case{2 * largest + 1, 2}, Case{1, 1}}) {
        Rendezvous decodes_at_once(c.most);
        WatchingDecoder decoder([&](const fs::path&) {
            EXPECT_TRUE(decodes_at_once.arrive_and_wait()) << c.most << " captures never decoded at once";
        });
        // A folder for each budget makes both cases start with an empty cache, so that there is
        // something to decode.
        const fs::path cache = dir / ("budget" + std::to_string(c.budget)) / "cache";
        PrebuildOptions options = prebuild(8);
        options.memory_budget = c.budget;
        prebuild_strip_cache(cache, inputs, options);
        EXPECT_LE(decoder.most.load(), c.most) << c.budget;
        // Room for one capture only: one after the other on the calling thread.
        if (c.most == 1) {
            EXPECT_EQ(decoder.threads, std::set<std::thread::id>{std::this_thread::get_id()});
        } else {
            EXPECT_GE(decoder.threads.size(), 2u);
        }
        for (size_t i = 0; i < inputs.size(); ++i) EXPECT_TRUE(ready(cache, i)) << c.budget << " " << i;
    }
}

// Captures 2 and 5 both fail, and with several workers 5 is made to fail first. The error that
// comes out must still be that of capture 2, as it would be with one worker.
TEST_F(SideBySide, TheFirstFailureInCaptureOrderWins) {
    support::ScopedMemoryBudget plenty(uint64_t{1} << 40);
    for (int64_t workers : {1, 8}) {
        // Capture 2 fails late: side by side, once capture 5 has failed and its worker has
        // ended.
        EventCount worker_of_5_ended;
        WatchingDecoder decoder([&](const fs::path& p) {
            const int n = number_of(p);
            // Photos are let through, so only a capture's own decode can wait or fail.
            if (p.filename().string().rfind("IMG_", 0) != 0) return;
            if (n == 2 && workers > 1) {
                EXPECT_TRUE(worker_of_5_ended.wait_for(1)) << "the worker of capture 5 never ended";
            }
            // Registered before the throw below, since the signal is to come when this thread ends
            // and not when the decode fails.
            if (n == 5 && workers > 1) count_when_this_thread_ends(worker_of_5_ended);
            if (n == 2 || n == 5) throw ImageReadError("cannot decode " + p.filename().string());
        });
        std::vector<int64_t> reported;
        const std::string message = error_message<ImageReadError>([&] {
            prebuild_strip_cache(dir / ("w" + std::to_string(workers)), inputs,
                                 prebuild(workers, {}, [&](const std::string&, int64_t c, int64_t) { reported.push_back(c); }));
        });
        EXPECT_EQ(message, "cannot decode IMG_2.png") << workers;
        EXPECT_TRUE(ready(dir / ("w" + std::to_string(workers)), 1)) << workers;
        // One worker reports a capture as it starts, so the failing third input is reported too.
        // Several workers report only finished captures, which stops the list after 1 and 2.
        EXPECT_EQ(reported, (workers == 1 ? std::vector<int64_t>{1, 2, 3} : std::vector<int64_t>{1, 2}));
    }
}

TEST_F(SideBySide, AStopReachesEveryWorker) {
    support::ScopedMemoryBudget plenty(uint64_t{1} << 40);
    std::vector<CaptureInput> captures;
    // Leaves the photos out, so each capture needs exactly one decode and the decode count equals
    // the number of captures started.
    for (const auto& [capture, flat] : inputs) captures.emplace_back(capture, std::nullopt);
    // Drops the repeated input, so eight different captures remain for the three workers.
    captures.pop_back();
    std::atomic<bool> stop{false};
    // The stop comes while each of the three workers decodes.
    Rendezvous three_decodes(3);
    WatchingDecoder decoder([&](const fs::path&) {
        // Each decode waits until three have arrived, so the stop cannot come before all three
        // workers are busy.
        EXPECT_TRUE(three_decodes.arrive_and_wait()) << "three captures never decoded at once";
        stop = true;
    });
    EXPECT_THROW(prebuild_strip_cache(dir / "cache", captures, prebuild(3, [&] { return stop.load(); })),
                 ProcessingCancelled);
    // At most the captures already decoding when the stop came; none started after it, and no
    // stopped capture left an entry.
    EXPECT_LE(decoder.decodes.load(), 3);
    EXPECT_TRUE(detail::cache_entries(dir / "cache").empty());
}
