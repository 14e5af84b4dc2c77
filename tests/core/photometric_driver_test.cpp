/*
 * Tests the photometric solve from the strip reader up to a full run on files. The load_images
 * tests use loaders that block on each other, so the order in which tasks start, fail and end is
 * forced instead of left to timing. The driver tests pass in-memory services to the solve, which
 * makes strip layout, memory budgets and bad input cheap to vary. The last test writes a rendered
 * dataset to disk and goes through the public entry point and its cache. Solves with different
 * strip heights are compared bit for bit.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/photometric.h"
#include "morvane_capture/photometric_detail.h"
#include "morvane_capture/preprocessing.h"
#include "morvane_capture/support/memory_budget.h"
#include "support/renderer.h"
#include "support/sync.h"
#include "support/test_paths.h"

namespace mc = morvane_capture;
namespace detail = morvane_capture::detail;
namespace fs = std::filesystem;
namespace ms = morvane_capture::support;
using mc::testing::EventCount;
using mc::testing::Rendezvous;
using mc::testing::TempDir;
using mc::testing::count_when_this_thread_ends;

namespace {

// Compares row by row because a cv::Mat may be a view with gaps between its rows. The test is on
// bytes, so equal NaNs match while 0.0 and -0.0 do not.
bool same_bytes(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    for (int r = 0; r < a.rows; ++r) {
        if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0) return false;
    }
    return true;
}

// Compares the first rows x cols x words entries and ignores any spare length behind them. Both
// buffers must hold at least that many.
bool same_words(const mc::WordImage& a, const mc::WordImage& b) {
    if (a.rows != b.rows || a.cols != b.cols || a.words != b.words) return false;
    const size_t n = static_cast<size_t>(a.rows) * a.cols * a.words;
    return std::equal(a.data->begin(), a.data->begin() + static_cast<long>(n), b.data->begin());
}

// Sets nothing but the file name, which is what the loaders here use to tell tasks apart.
std::vector<detail::StripLoadTask> tasks_for(int count) {
    std::vector<detail::StripLoadTask> tasks(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) tasks[static_cast<size_t>(i)].filename = "capture" + std::to_string(i) + ".png";
    return tasks;
}

// "capture" has seven letters, so the character at position 7 is the number. It reads one digit,
// which limits these tests to ten tasks.
int index_of(const detail::StripLoadTask& task) { return task.filename.string()[7] - '0'; }

// The single pixel carries the task number, so a test can see which strip ended up in which place.
mc::Strip strip_of(int value) { return mc::Strip{cv::Mat(1, 1, CV_32FC3, cv::Scalar::all(value)), nullptr}; }

// ------------------------------------------------------------------ strip reads

TEST(LoadImages, SurfacesTheFirstFailingCaptureInCaptureOrder) {
    // Capture 1 fails, and its reader has recorded that and ended, while capture 0 still runs:
    // the caller waits for capture 0 all the same and raises the first error in capture order.
    for (const bool first_fails : {false, true}) {
        // Declared inside the loop so that both rounds start from a fresh count and flag.
        EventCount reader_of_1_ended;
        std::atomic<bool> first_finished{false};
        const auto loader = [&](const detail::StripLoadTask& task) -> mc::Strip {
            if (index_of(task) == 0) {
                // Holds capture 0 back until the thread that failed on capture 1 is gone. The
                // later error is therefore certain to be known first.
                EXPECT_TRUE(reader_of_1_ended.wait_for(1)) << "capture 1 never ended";
                first_finished = true;
                if (first_fails) throw std::runtime_error("capture 0 failed");
                return strip_of(0);
            }
            // Registered before the throw, yet counted when the thread ends, which is after the
            // pool has dealt with the exception.
            if (index_of(task) == 1) count_when_this_thread_ends(reader_of_1_ended);
            throw std::runtime_error("capture " + std::to_string(index_of(task)) + " failed");
        };
        try {
            detail::load_images(tasks_for(3), 3, loader);
            ADD_FAILURE() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), first_fails ? "capture 0 failed" : "capture 1 failed");
            // Shows that the caller did not return on the error of capture 1 while capture 0 was
            // still running.
            EXPECT_TRUE(first_finished);
        }
    }
}

TEST(LoadImages, DropsTasksThatHaveNotStarted) {
    // Tasks 0 and 1 run at once, and task 0 fails. When task 1 ends after the failure is
    // recorded, no later task starts; when it ends as task 0 fails, its reader may already be
    // claiming task 2, and nothing after that.
    struct Case {
        const char* label;
        bool second_ends_after_the_failure_is_recorded;
        std::set<int> fewest, most;
    };
    // The sets give the permitted outcomes. With the failure recorded there is just one, {0, 1}.
    // Without that, task 2 may or may not have been claimed, so both {0, 1} and {0, 1, 2} pass.
    for (const Case& c : {Case{"recorded", true, {0, 1}, {0, 1}}, Case{"failing", false, {0, 1}, {0, 1, 2}}}) {
        SCOPED_TRACE(c.label);
        std::mutex mutex;
        std::set<int> started;
        Rendezvous first_two(2);
        EventCount failing, reader_of_0_ended;
        const auto loader = [&](const detail::StripLoadTask& task) -> mc::Strip {
            const int index = index_of(task);
            {
                // Two workers insert at the same time, and std::set has no locking of its own.
                const std::lock_guard lock(mutex);
                started.insert(index);
            }
            if (index < 2) {
                EXPECT_TRUE(first_two.arrive_and_wait()) << "tasks 0 and 1 never ran at once";
            }
            if (index == 0) {
                // The order matters: register the thread, announce the failure, then throw.
                // Anything placed after the throw would never run, and task 1 would wait in vain.
                count_when_this_thread_ends(reader_of_0_ended);
                failing.add();
                throw std::runtime_error("capture 0 failed");
            }
            // The reader of task 0 ends once the pool has recorded its failure. A task after 2
            // never starts: it ends at once, so that the test fails without waiting.
            if (index == 2 || (index == 1 && c.second_ends_after_the_failure_is_recorded)) {
                EXPECT_TRUE(reader_of_0_ended.wait_for(1)) << "the reader of task 0 never ended";
            } else if (index == 1) {
                // This count goes up before the throw, so task 1 can end while the failure is
                // still on its way to being recorded. That is the gap in which task 2 may start.
                EXPECT_TRUE(failing.wait_for(1));
            }
            return strip_of(index);
        };
        EXPECT_THROW(detail::load_images(tasks_for(6), 2, loader), std::runtime_error);
        std::string names;
        for (const int index : started) names += " " + std::to_string(index);
        // Compared as whole sets, so a run that skipped task 1 or started task 3 fails. The names
        // go into the message because a failure depends on timing and may not repeat.
        EXPECT_TRUE(started == c.fewest || started == c.most) << "started:" << names;
    }
}

TEST(LoadImages, CapsConcurrencyAndKeepsTaskOrder) {
    // Tasks 0 and 1 meet, so two run at once; task 0 ends after task 1, and the later tasks
    // run while task 0 still waits, so the tasks end out of their order.
    std::atomic<int> running{0}, most{0};
    std::mutex mutex;
    std::set<std::thread::id> threads;
    Rendezvous first_two(2);
    EventCount ended;
    const auto loader = [&](const detail::StripLoadTask& task) {
        const int now = ++running;
        int seen = most.load();
        // Raises the recorded maximum without a lock. When another thread changes most first, the
        // exchange fails and reloads seen, and the loop ends once most is at least now.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        {
            const std::lock_guard lock(mutex);
            threads.insert(std::this_thread::get_id());
        }
        if (index_of(task) < 2) {
            EXPECT_TRUE(first_two.arrive_and_wait()) << "two tasks never ran at once";
        }
        if (index_of(task) == 0) {
            // Task 0 keeps one worker busy until the other five tasks have ended, so the second
            // worker has to run tasks 1 to 5 by itself.
            EXPECT_TRUE(ended.wait_for(5)) << "tasks 1 to 5 never ended";
        }
        // Counted down before the loader returns, so a worker is never counted twice when it takes
        // its next task.
        --running;
        if (index_of(task) > 0) ended.add();
        return strip_of(index_of(task));
    };
    const auto strips = detail::load_images(tasks_for(6), 2, loader);
    ASSERT_EQ(strips.size(), 6u);
    // Task 0 ended last but its strip must still come first. Results are placed by task number,
    // not by time of completion.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(strips[static_cast<size_t>(i)].pixels.at<cv::Vec3f>(0, 0)[0], i);
    EXPECT_LE(most.load(), 2);
    // Two threads served six tasks, so workers are reused, and the calling thread was not one of
    // them.
    EXPECT_EQ(threads.size(), 2u);
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);

    // The pool has finished, so the set can be cleared without the lock.
    threads.clear();
    const auto recorded = [&](const detail::StripLoadTask& task) {
        const std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
        return strip_of(index_of(task));
    };
    // 16 workers are allowed for 3 tasks, but no more threads than tasks may appear. The check is
    // an upper bound because one quick thread can take several tasks.
    detail::load_images(tasks_for(3), 16, recorded);
    EXPECT_LE(threads.size(), 3u);

    // One worker: the calling thread, in order, stopping at the first failure.
    std::vector<int> order;
    const auto caller = std::this_thread::get_id();
    const auto on_caller = [&](const detail::StripLoadTask& task) -> mc::Strip {
        // With a single worker the loader runs on the calling thread, which is why order needs no
        // lock.
        EXPECT_EQ(std::this_thread::get_id(), caller);
        order.push_back(index_of(task));
        if (index_of(task) == 1) throw std::runtime_error("stop");
        return strip_of(0);
    };
    EXPECT_THROW(detail::load_images(tasks_for(4), 1, on_caller), std::runtime_error);
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
}

// ------------------------------------------------------------------ driver with in-memory strips

// Six captures of a 20 x 16 rendered sphere (linear, gamma 1) served as strips without files.
struct MemoryDataset {
    mc::DatasetManifest manifest;
    std::vector<mc::LightVector> lights;
    std::vector<cv::Mat> images;
    std::vector<std::string> reports;
    int prebuilds = 0;
    // Empty until a solve calls prebuild, then holds the budget passed in the latest call.
    // Comparing it with a number therefore also proves that preparation ran.
    std::optional<uint64_t> preparation_budget;

    MemoryDataset() {
        mc::testing::RenderSpec spec;
        spec.width = 16;
        spec.height = 20;
        spec.lights = mc::testing::ring_lights({40.0, 65.0}, 3);
        spec.spheres = {mc::testing::SphereShape{8, 10, 9}};
        spec.background = mc::testing::BackgroundKind::Textured;
        const auto scene = mc::testing::render_scene(spec);
        for (const auto& l : scene.lights()) lights.push_back({l[0], l[1], l[2]});
        for (size_t k = 0; k < scene.captures.size(); ++k) {
            cv::Mat f;
            // Converts to float without scaling, because strips are handed over as CV_32FC3.
            scene.captures[k].convertTo(f, CV_32FC3);
            images.push_back(f);
            // No such files exist. The path is the key by which the load service finds its image.
            manifest.images.push_back("/data/IMG_" + std::to_string(k) + ".png");
        }
        manifest.root = "/data";
    }

    // The services keep a pointer to this object, so it must outlive every solve that uses them. A
    // positive width_of_capture_2 narrows that one capture to provoke a size mismatch.
    detail::DriverServices services(int width_of_capture_2 = 0) {
        detail::DriverServices s;
        s.prebuild = [this](const fs::path&, const std::vector<mc::CaptureInput>&, const mc::PrebuildOptions& o) {
            ++prebuilds;
            preparation_budget = o.memory_budget;
        };
        // Width comes first, then height, the opposite of the row and column order used for
        // pixels.
        s.processed_size = [this](const fs::path&, int64_t) {
            return std::pair<int64_t, int64_t>{images[0].cols, images[0].rows};
        };
        // Rounds up so that a short last strip is counted: 20 rows in strips of 6 give (20 + 5) /
        // 6 = 4. With a crop box, only the rows from its top to its bottom count.
        s.count_strips = [this](const fs::path&, int64_t, int64_t strip_height, const std::optional<mc::CropBox>& box) {
            const int64_t rows = box ? (*box)[3] - (*box)[1] : images[0].rows;
            return (rows + strip_height - 1) / strip_height;
        };
        s.load = [this, width_of_capture_2](const detail::StripLoadTask& task) {
            // Searches by path without an end check, so the task must name an image of this
            // manifest.
            size_t k = 0;
            while (manifest.images[k] != task.filename) ++k;
            cv::Mat image = images[k];
            // Crops before cutting strips, so strip positions count from the top of the crop, as
            // they do in count_strips.
            if (task.crop_box) {
                const auto& b = *task.crop_box;
                image = image(cv::Range(static_cast<int>(b[1]), static_cast<int>(b[3])),
                              cv::Range(static_cast<int>(b[0]), static_cast<int>(b[2])));
            }
            // Both ends are clamped to the image. With 20 rows and strips of 6, position 3 runs
            // from 18 to min(24, 20) and has two rows.
            const int begin = static_cast<int>(std::min<int64_t>(task.position * task.strip_height, image.rows));
            const int end = static_cast<int>(std::min<int64_t>((task.position + 1) * task.strip_height, image.rows));
            // This is a view and not a copy: the strip shares its pixels with images, which later
            // solves read again.
            cv::Mat strip = image.rowRange(begin, end);
            if (k == 2 && width_of_capture_2 > 0) strip = strip.colRange(0, width_of_capture_2);
            return mc::Strip{strip, nullptr};
        };
        return s;
    }

    // The report callback appends to reports through this object, so a test that counts lines has
    // to clear them between solves.
    mc::PhotometricSolveOptions options(int64_t strip_height, bool no_shadow = false) {
        return mc::PhotometricSolveOptions{.resolution = 0,
                                           .strip_height = strip_height,
                                           .gamma = 1.0,
                                           .no_shadow = no_shadow,
                                           .workers = 3,
                                           .report = [this](const std::string& m, int64_t c, int64_t t) {
                                               reports.push_back(m + " " + std::to_string(c) + "/" + std::to_string(t));
                                           }};
    }

    mc::PhotometricResult solve(const mc::PhotometricSolveOptions& o, const detail::DriverServices& s) {
        return detail::solve_photometric_stereo(manifest, lights, o, s, {});
    }
};

TEST(PhotometricDriver, StripsAssembleToTheOneStripSolve) {
    MemoryDataset data;
    for (bool no_shadow : {false, true}) {
        SCOPED_TRACE(no_shadow);
        data.reports.clear();
        // A strip height of 100 exceeds the 20 rows, so the whole image is one strip and serves as
        // the reference.
        const auto whole = data.solve(data.options(100, no_shadow), data.services());
        EXPECT_EQ(data.reports, (std::vector<std::string>{"Processing image section 1/1"}));
        EXPECT_EQ(whole.normals.rows, 20);
        // Six captures fit into one 32-bit word, so the word count equals the pixel count.
        EXPECT_EQ(whole.observation_mask.data->size(), 20u * 16u);  // one strip: exactly its rows
        data.reports.clear();
        const auto strips = data.solve(data.options(6, no_shadow), data.services());
        // Strips of 6, 6, 6 and 2 rows, so the short last strip is covered as well.
        EXPECT_EQ(data.reports.size(), 4u);
        EXPECT_EQ(data.reports.back(), "Processing image section 4/4");
        EXPECT_EQ(strips.normals.size(), cv::Size(16, 20));
        EXPECT_EQ(strips.observation_mask.rows, 20);
        // Asks for equal bits, not nearly equal values: the height of the strips must not show in
        // the result.
        EXPECT_TRUE(same_bytes(whole.normals, strips.normals));
        EXPECT_TRUE(same_bytes(whole.albedo, strips.albedo));
        EXPECT_TRUE(same_bytes(whole.pseudo_albedo, strips.pseudo_albedo));
        EXPECT_TRUE(same_words(whole.observation_mask, strips.observation_mask));
        EXPECT_EQ(whole.normals.type(), CV_32FC3);
    }
}

// A caller that reads no pseudo albedo gets none, and the other maps are unchanged.
TEST(PhotometricDriver, BuildsNoPseudoAlbedoWhenNotAsked) {
    MemoryDataset data;
    const auto with = data.solve(data.options(6, false), data.services());
    auto options = data.options(6, false);
    // Changes one option and keeps the strips the same, so any other difference between the two
    // results comes from leaving this map out.
    options.pseudo_albedo = false;
    const auto without = data.solve(options, data.services());
    EXPECT_TRUE(without.pseudo_albedo.empty());
    EXPECT_FALSE(with.pseudo_albedo.empty());
    EXPECT_TRUE(same_bytes(with.normals, without.normals));
    EXPECT_TRUE(same_bytes(with.albedo, without.albedo));
    EXPECT_TRUE(same_words(with.observation_mask, without.observation_mask));
}

TEST(PhotometricDriver, PreparationHoldsNoMoreThanTheSolvesStrips) {
    MemoryDataset data;  // six captures of 16 x 20 pixels
    mc::ProcessingRegion region;
    region.crop_box = {2, 3, 14, 18};
    region.mask = cv::Mat(15, 12, CV_8UC1, cv::Scalar(255));
    struct Case {
        int64_t strip_height;
        bool cropped;
        uint64_t expected;  // rows of the largest strip x width x captures x 12 bytes
    };
    // The height is capped at the rows that exist. Strips of 8 give 8 x 16 x 6 x 12 = 9216 bytes,
    // while a height of 100 counts as 20 rows, or as 15 inside the crop. The crop also cuts the
    // width from 16 to 12, so its strips of 4 need 3456 bytes.
    for (const Case& c : {Case{8, false, 8u * 16 * 6 * 12}, Case{100, false, 20u * 16 * 6 * 12},
                          Case{4, true, 4u * 12 * 6 * 12}, Case{100, true, 15u * 12 * 6 * 12}}) {
        auto options = data.options(c.strip_height);
        if (c.cropped) options.processing_region = region;
        data.solve(options, data.services());
        EXPECT_EQ(data.preparation_budget, c.expected) << c.strip_height << " " << c.cropped;
    }
    {
        // 5000 is below the 9216 bytes this solve would ask for, so the smaller figure is the one
        // passed on. The inner block ends the override before the next check reads the budget.
        const ms::ScopedMemoryBudget small(5000);
        data.solve(data.options(8), data.services());
        EXPECT_EQ(data.preparation_budget, 5000u);
    }
    // A capture that cannot be sized leaves its preparation the run's budget (and the error).
    auto services = data.services();
    // Only the size query fails here and loading still works, so the solve must finish and fall
    // back to the general budget.
    services.processed_size = [](const fs::path&, int64_t) -> std::pair<int64_t, int64_t> {
        throw mc::ImageReadError("unreadable");
    };
    data.solve(data.options(8), services);
    EXPECT_EQ(data.preparation_budget, ms::memory_budget_bytes());
}

TEST(PhotometricDriver, RegionCropsAndMasksEveryMap) {
    MemoryDataset data;
    mc::ProcessingRegion region;
    // The box is 14 - 2 = 12 wide and 18 - 3 = 15 high. The mask has to match the crop and not the
    // full image.
    region.crop_box = {2, 3, 14, 18};
    region.mask = cv::Mat(15, 12, CV_8UC1, cv::Scalar(255));
    // A cv::Rect is x, y, width, height, so this clears 4 columns by 6 rows. Strips of 4 rows put
    // the edge of the cleared part in the middle of the second strip.
    region.mask(cv::Rect(0, 0, 4, 6)).setTo(0);
    for (bool no_shadow : {false, true}) {
        SCOPED_TRACE(no_shadow);
        auto options = data.options(4, no_shadow);
        options.processing_region = region;
        const auto result = data.solve(options, data.services());
        ASSERT_EQ(result.normals.size(), cv::Size(12, 15));
        for (int r = 0; r < 15; ++r) {
            for (int c = 0; c < 12; ++c) {
                const bool inside = !(r < 6 && c < 4);
                const uint32_t word = result.observation_mask.pixel(r, c)[0];
                if (!inside) {
                    EXPECT_EQ(result.pseudo_albedo.at<cv::Vec3f>(r, c), cv::Vec3f(0, 0, 0));
                    // A masked pixel gets the unit vector (0, 0, 1) and not zeros, so a normal can
                    // be read there without meeting a zero length.
                    EXPECT_EQ(result.normals.at<cv::Vec3f>(r, c), cv::Vec3f(0, 0, 1));
                    EXPECT_EQ(word, 0u);
                } else if (no_shadow) {
                    // 0x3F has six bits set, one per capture: without shadow handling every
                    // capture counts inside the mask. With shadow handling the word depends on the
                    // pixel, so it is not checked here.
                    EXPECT_EQ(word, 0x3Fu);
                }
            }
        }
    }
    // The options hold a copy of the region, so they are built again after the mask is replaced.
    region.mask = cv::Mat(14, 12, CV_8UC1, cv::Scalar(255));  // one row short
    auto options = data.options(4);
    options.processing_region = region;
    try {
        data.solve(options, data.services());
        FAIL() << "no error";
    } catch (const mc::DatasetError& e) {
        EXPECT_STREQ(e.what(), "Capture Mask dimensions do not match the cropped capture images");
    }
}

TEST(PhotometricDriver, RefusesInconsistentInputsBeforeAnyCacheWork) {
    MemoryDataset data;
    // Returns the text of the error, or "accepted" when there is none, so a missing refusal shows
    // up as a plain text difference.
    const auto message = [&](mc::DatasetManifest manifest, std::vector<mc::LightVector> lights, int width_of_2 = 0) {
        try {
            detail::solve_photometric_stereo(manifest, lights, data.options(8), data.services(width_of_2), {});
        } catch (const mc::DatasetError& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    auto eleven = data.manifest;
    eleven.images.resize(5);
    auto lights12 = data.lights;
    // The dataset has six lights, so lights12 now holds seven for six images.
    lights12.push_back(lights12[0]);
    auto two = data.manifest;
    two.images.resize(2);
    auto flats = data.manifest;
    // Four correction images for six captures, a mismatch that is reported even though all four
    // name the same file.
    flats.correction_images.assign(4, "/data/flat.png");
    EXPECT_EQ(message(data.manifest, lights12), "Light-vector count (7) does not match image count (6)");
    EXPECT_EQ(message(two, {data.lights[0], data.lights[1]}), "Photometric stereo requires at least three capture images");
    EXPECT_EQ(message(flats, data.lights),
              "flat_calibration must contain exactly one sorted correction image per capture (4 != 6)");
    // Has to stand before the next call, which gets as far as reading strips. Up to here the
    // counts alone were enough to refuse, and nothing was prepared.
    EXPECT_EQ(data.prebuilds, 0);
    // Widths can be compared only once strips are loaded. The sizes listed are those of the first
    // strip, 8 rows high, and not of the 20-row image, and each capture appears by file name
    // without its folder.
    EXPECT_EQ(message(data.manifest, data.lights, 15),
              "Capture image dimensions do not match after preprocessing: IMG_0.png: 16 x 8, IMG_1.png: 16 x 8, "
              "IMG_2.png: 15 x 8, IMG_3.png: 16 x 8, IMG_4.png: 16 x 8, IMG_5.png: 16 x 8");

    auto cancelled = data.options(8);
    // Two images and no lights would be refused as well. Getting the cancellation instead shows
    // that it is looked at before the input checks.
    cancelled.should_cancel = [] { return true; };
    EXPECT_THROW(detail::solve_photometric_stereo(two, {}, cancelled, data.services(), {}), mc::ProcessingCancelled);
}

TEST(PhotometricDriver, BufferThatCannotBeSizedIsAMemoryError) {
    MemoryDataset data;
    auto services = data.services();
    // 2^40 strips of 8 rows would make 2^43 rows, far beyond what can be allocated. The failure
    // path runs without using up real memory.
    services.count_strips = [](const fs::path&, int64_t, int64_t, const std::optional<mc::CropBox>&) {
        return int64_t{1} << 40;
    };
    try {
        data.solve(data.options(8), services);
        FAIL() << "no error";
    } catch (const mc::DatasetError& e) {
        EXPECT_STREQ(e.what(),
                     "There is not enough memory to hold the processed maps. Choose a lower processing resolution and "
                     "try again.");
        // The original failure stays attached, so a report can still show the cause behind the
        // friendlier message.
        EXPECT_TRUE(mc::nested_cause(e));
    }
}

TEST(PhotometricDriver, WritesObservationFilesOnlyWhenAsked) {
    TempDir dir;
    MemoryDataset data;
    // Observation files go below the manifest root, so it moves to a temporary folder. The image
    // paths stay as they were, because the load service looks them up.
    data.manifest.root = dir.path();
    // The run without files must come first, since the second one leaves the folder behind.
    data.solve(data.options(8), data.services());
    EXPECT_FALSE(fs::exists(dir / "shadows"));
    auto options = data.options(8);
    options.save_intermediates = true;
    data.solve(options, data.services());
    EXPECT_TRUE(fs::exists(dir / "shadows" / "residual-v1" / "observation_validity.npy"));
    EXPECT_TRUE(fs::exists(dir / "shadows" / "residual-v1" / "rejected_observations.png"));
}

// ------------------------------------------------------------------ end to end through the strip cache

double angle_degrees(const cv::Vec3f& a, const cv::Vec3d& b) {
    const cv::Vec3d ad(a[0], a[1], a[2]);
    // Rounding can push the cosine of two almost equal directions just past 1, where acos returns
    // NaN, so it is clamped. Neither vector may have zero length, because the division would then
    // give NaN.
    return std::acos(std::clamp(ad.dot(b) / (cv::norm(ad) * cv::norm(b)), -1.0, 1.0)) * 180.0 / M_PI;
}

TEST(PhotometricDriver, SolvesARenderedDatasetThroughTheStripCache) {
    TempDir dir;
    mc::testing::RenderSpec spec;
    spec.width = 112;
    spec.height = 128;
    // Two rings of four lights make the eight captures expected further down.
    spec.lights = mc::testing::ring_lights({35.0, 60.0}, 4);
    spec.spheres = {mc::testing::SphereShape{56, 64, 50}};
    spec.albedo_rgb = {0.7, 0.7, 0.7};
    spec.black_white_patches = true;
    const auto scene = mc::testing::render_scene(spec);
    // The files are written with gamma 2.2 and the solve must be given the same value. Otherwise
    // the brightness would not be linear and the normals would come out tilted.
    mc::testing::WriteOptions write{.format = mc::testing::CaptureFormat::Png16, .gamma = 2.2, .ground_truth = false};
    mc::testing::write_dataset(dir.path(), scene, write);
    const mc::DatasetManifest manifest = mc::discover_dataset(dir.path());
    // An assertion that stops the test, since a solve on a partly found dataset would only add
    // confusing failures.
    ASSERT_EQ(manifest.images.size(), 8u);
    std::vector<mc::LightVector> lights;
    for (const auto& l : scene.lights()) lights.push_back({l[0], l[1], l[2]});

    std::vector<std::string> reports;
    mc::PhotometricSolveOptions options{.resolution = 0,
                                        .strip_height = 32,
                                        .gamma = 2.2,
                                        .workers = 4,
                                        .report = [&](const std::string& m, int64_t c, int64_t t) {
                                            reports.push_back(m + " " + std::to_string(c) + "/" + std::to_string(t));
                                        }};
    // Unlike the tests above, this call is given no services, so it reads the files and fills the
    // cache below the dataset folder.
    const auto result = mc::solve_photometric_stereo(manifest, lights, options);
    // 128 rows in strips of 32 give four sections, and the last one must be reported exactly once.
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "Processing image section 4/4"), 1);
    // rfind with position 0 tests for a prefix. There must be one such line per capture, not one
    // per strip.
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(), [](const std::string& r) { return r.rfind("Preparing capture", 0) == 0; }), 8);
    EXPECT_TRUE(fs::is_directory(dir / ".morvane-cache" / "processed-v2"));
    EXPECT_FALSE(fs::exists(dir / "shadows"));

    std::vector<double> angles;
    for (int r = 0; r < 128; ++r) {
        for (int c = 0; c < 112; ++c) {
            // Keeps pixels within 35 of the centre (56, 64), where the sphere's normal tilts by at
            // most about 44 degrees. This leaves out the rim, where the surface turns away from
            // the camera.
            if (std::hypot(c - 56.0, r - 64.0) < 0.7 * 50.0) {
                angles.push_back(angle_degrees(result.normals.at<cv::Vec3f>(r, c), scene.normals.at<cv::Vec3d>(r, c)));
            }
        }
    }
    // Sorting lets the median, the 99th percentile and the maximum be read by position.
    std::sort(angles.begin(), angles.end());
    std::printf("angular error inside 0.7 radius: median %.4f, 99%% %.4f, max %.4f deg\n", angles[angles.size() / 2],
                angles[angles.size() * 99 / 100], angles.back());
    // Only the median has a limit. The two larger figures are printed for information and can grow
    // without failing the test.
    EXPECT_LT(angles[angles.size() / 2], 0.1);

    // A second run reads the cache and agrees with a one-strip solve to the bit.
    reports.clear();
    // 1000 rows is more than the image has, so there is a single strip, and one worker means a
    // different reading path as well. The rest of the options stay the same, or the comparison
    // below would mean nothing.
    options.strip_height = 1000;
    options.workers = 1;
    const auto whole = mc::solve_photometric_stereo(manifest, lights, options);
    EXPECT_EQ(std::count(reports.begin(), reports.end(), "Processing image section 1/1"), 1);
    // Equal bits here show that neither the strip height nor the number of workers affects the
    // maps, also when the pixels come from files.
    EXPECT_TRUE(same_bytes(result.normals, whole.normals));
    EXPECT_TRUE(same_bytes(result.albedo, whole.albedo));
    EXPECT_TRUE(same_bytes(result.pseudo_albedo, whole.pseudo_albedo));
    EXPECT_TRUE(same_words(result.observation_mask, whole.observation_mask));
}

}  // namespace
