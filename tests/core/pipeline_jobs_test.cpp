// The job frame, the dataset job and the normal-map file job on fake neighbouring services:
// events, choices, names, encodings, cancellation points and what stays on disk.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <cfloat>
#include <cmath>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "morvane_capture/errors.h"
#include "morvane_capture/pipeline.h"
#include "morvane_capture/pipeline_detail.h"
#include "morvane_capture/support/file_system.h"
#include "support/process_kill.h"
#include "support/test_paths.h"

// Options records below name only the fields a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace mc = morvane_capture;
namespace fs = std::filesystem;
using mc::ProgressStage;

using morvane_capture::testing::read_file;

using morvane_capture::testing::tree_listing;
namespace {

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// Kernel size rule of the flattening writer: odd, capped by the image.
int64_t normalized_radius(int64_t radius, int64_t rows, int64_t cols) {
    int64_t maximum = std::min<int64_t>({4095, rows, cols});
    if (maximum % 2 == 0) maximum -= 1;
    maximum = std::max<int64_t>(maximum, 1);
    if (radius % 2 == 0) radius -= 1;
    return std::min(radius, maximum);
}

// A dataset folder "rock" with three captures and fakes for every neighbouring service.
struct Jobs : ::testing::Test {
    mc::testing::TempDir dir;
    fs::path root = dir / "rock";
    int rows = 20, cols = 30;
    size_t captures = 3;
    std::vector<mc::ProgressEvent> events;
    std::vector<std::string> calls;
    mc::detail::PipelineServices s = mc::detail::default_services();
    std::map<std::string, size_t> light_counts;    // file name -> vectors read
    std::set<std::string> broken_calibrations;     // file names whose reading fails
    std::vector<std::string> readiness_issues;
    std::function<void()> on_state_write;          // may throw
    std::function<void(const mc::ProgressEvent&)> on_event;
    mc::DatasetManifest manifest;
    uint32_t observation_bits = 0x7;
    std::function<uint32_t(int row, int col)> observation_at;  // overrides observation_bits
    std::function<void()> during_solve;
    std::map<std::string, cv::Mat> exr_written;                 // file name -> pixels

    void SetUp() override {
        fs::create_directories(root);
        for (size_t i = 0; i < captures; ++i) {
            manifest.images.push_back(root / ("cap_" + std::to_string(i) + ".png"));
            write_file(manifest.images.back(), "capture " + std::to_string(i));
        }
        manifest.root = root;
        s.discover_dataset = [this](const fs::path& r) {
            calls.push_back("discover " + r.filename().native());
            return manifest;
        };
        s.inspect_dataset_readiness = [this](const mc::DatasetManifest&, const fs::path&) {
            return mc::detail::Readiness{readiness_issues, {}};
        };
        s.write_dataset_metadata = [this](const mc::DatasetManifest&, const mc::detail::Readiness&) {
            if (on_state_write) on_state_write();
            return root / "state.json";
        };
        s.read_light_calibration = [this](const fs::path& p) {
            const std::string name = p.filename().native();
            calls.push_back("read " + name);
            if (broken_calibrations.count(name)) throw mc::CalibrationError("Broken calibration: " + name);
            const auto it = light_counts.find(name);
            return mc::detail::LightList(it == light_counts.end() ? captures : it->second, mc::LightVector{0, 0, 1});
        };
        s.validate_calibration_capture_binding = [this](const fs::path& p, const std::vector<fs::path>&) {
            calls.push_back("bind " + p.filename().native());
            return false;
        };
        s.calibrate_lights = [this](const std::vector<fs::path>& images, const fs::path& probe, const fs::path& light_file,
                                    mc::detail::ReportCallback report, std::function<bool()> cancel) {
            calls.push_back("calibrate " + probe.filename().native() + " " + light_file.filename().native());
            for (size_t i = 0; i < images.size(); ++i) {
                if (cancel()) throw mc::ProcessingCancelled();
                report("Finding probe highlight \u00B7 " + images[i].filename().native(), int64_t(i + 1),
                       int64_t(images.size()));
            }
            write_file(light_file.parent_path() / "light_calibration.json", "{}");
            return mc::detail::LightList(images.size(), mc::LightVector{0, 0, 1});
        };
        s.load_processing_region = [this](const fs::path&, int64_t) {
            mc::ProcessingRegion region;
            region.crop_box = {2, 3, 2 + cols, 3 + rows};
            region.mask = cv::Mat(rows, cols, CV_8UC1, cv::Scalar(1));
            region.mask(cv::Rect(0, 0, 5, rows)).setTo(0);
            region.processing_resolution = 4096;
            return region;
        };
        s.solve_photometric_stereo = [this](const mc::DatasetManifest& m, const mc::detail::LightList& lights,
                                            const mc::detail::SolveRequest& request) {
            calls.push_back("solve " + std::to_string(request.resolution) + " " + std::to_string(lights.size()));
            for (size_t i = 0; i < m.images.size(); ++i) {
                if (request.should_cancel()) throw mc::ProcessingCancelled();
                request.report("Preparing capture", int64_t(i + 1), int64_t(m.images.size()));
            }
            request.report("Processing image section", 1, 1);
            mc::PhotometricResult result;
            result.normals = cv::Mat(rows, cols, CV_32FC3, cv::Scalar(0, 0, 1));
            result.albedo = cv::Mat(rows, cols, CV_32FC3, cv::Scalar(0.5, 0.5, 0.5));
            result.pseudo_albedo = result.albedo.clone();
            result.observation_mask = mc::WordImage(rows, cols, 1);
            std::fill(result.observation_mask.data->begin(), result.observation_mask.data->end(), observation_bits);
            if (observation_at) {
                for (int r = 0; r < rows; ++r)
                    for (int c = 0; c < cols; ++c) *result.observation_mask.pixel(r, c) = observation_at(r, c);
            }
            if (during_solve) during_solve();
            return result;
        };
        s.image_dimensions = [this](const fs::path&) { return std::make_pair<int64_t, int64_t>(cols * 2, rows * 2); };
        s.scaled_dimensions = [](int64_t w, int64_t h, int64_t r) {
            return w >= h ? std::make_pair(r, std::max<int64_t>(1, h * r / w)) : std::make_pair(std::max<int64_t>(1, w * r / h), r);
        };
        s.scale_image = [](const cv::Mat& image, int64_t r) {
            const auto [w, h] = image.cols >= image.rows
                                    ? std::make_pair<int, int>(int(r), int(std::max<int64_t>(1, image.rows * r / image.cols)))
                                    : std::make_pair<int, int>(int(std::max<int64_t>(1, image.cols * r / image.rows)), int(r));
            cv::Mat out;
            cv::resize(image, out, cv::Size(w, h), 0, 0, cv::INTER_LANCZOS4);
            return out;
        };
        s.write_tiff16 = [](const fs::path& p, const cv::Mat& m) {
            write_file(p, "tiff " + std::to_string(m.rows) + "x" + std::to_string(m.cols));
        };
        s.write_exr = [this](const fs::path& p, const cv::Mat& m) {
            exr_written[p.filename().native()] = m.clone();
            write_file(p, "exr " + std::to_string(m.rows) + "x" + std::to_string(m.cols) + "x" + std::to_string(m.channels()));
        };
        s.prepare_flattening = [this](const fs::path& p, const mc::detail::FlatteningRequest& request) {
            calls.push_back("prepare " + p.filename().native() + " " + std::to_string(request.max_long_edge));
            int64_t r = rows, c = cols;
            if (request.max_long_edge > 0 && std::max(r, c) > request.max_long_edge) {
                const double scale = double(request.max_long_edge) / double(std::max(r, c));
                r = std::max<int64_t>(1, std::llround(r * scale));
                c = std::max<int64_t>(1, std::llround(c * scale));
            }
            return mc::detail::PreparedFlatteningHandle{{}, r, c};
        };
        s.write_prepared_flattened_normal = [](const mc::detail::PreparedFlatteningHandle& prepared, int64_t radius,
                                               const fs::path& out, const cv::Mat* mask) {
            write_file(out, "flat " + std::to_string(normalized_radius(radius, prepared.rows, prepared.cols)) +
                                (mask ? " masked" : ""));
            return out;
        };
        s.normalize_flatten_radius = normalized_radius;
        s.read_encoded_normal = [this](const fs::path& p) {
            calls.push_back("read normal " + p.filename().native());
            return cv::Mat(rows, cols, CV_32FC3, cv::Scalar(0.5, 0.5, 1.0));
        };
        s.validate_encoded_normal = [this](const fs::path& p) { calls.push_back("validate " + p.filename().native()); };
        s.integrate_normals_fft = [](const cv::Mat& normal, int64_t, const mc::ArrayBackend&, const mc::IntegrationExecution&) {
            return cv::Mat(normal.rows, normal.cols, CV_32FC1, cv::Scalar(0.25));
        };
    }

    mc::ProcessingOutputs run(mc::ProcessingOptions options, mc::CancellationCheck cancel = {}) {
        events.clear();
        mc::CapturePipeline pipeline(
            std::move(options),
            [this](const mc::ProgressEvent& e) {
                events.push_back(e);
                if (on_event) on_event(e);
            },
            std::move(cancel), &s);
        return pipeline.run();
    }

    std::vector<std::string> event_texts() const {
        std::vector<std::string> out;
        for (const auto& e : events) {
            std::string t = std::string(mc::to_string(e.stage)) + ": " + e.message;
            if (e.total) t += " [" + std::to_string(e.current) + "/" + std::to_string(e.total) + "]";
            if (e.stage == ProgressStage::COMPLETE) t = t.substr(0, t.find(" in ") + 4);
            out.push_back(t);
        }
        return out;
    }

    fs::path out_dir() const { return fs::canonical(root) / "Ouput_Full_Res"; }
    void write_json_calibration() { write_file(root / "lights" / "light_calibration.json", "{json}"); }
};

const std::string DOT = "\u00B7";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Job frame

TEST_F(Jobs, FrameValidatesBeforeCancellingAndTouchesNothing) {
    bool asked = false;
    auto stop = [&asked] {
        asked = true;
        return true;
    };
    EXPECT_THROW(run({.path = root, .workers = 0}, stop), std::invalid_argument);
    EXPECT_FALSE(asked);
    EXPECT_THROW(run({.path = root}, stop), mc::ProcessingCancelled);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(fs::exists(root / "lights"));

    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    try {
        run({.path = dir / "pipe"});
        FAIL();
    } catch (const mc::DatasetError& e) {
        EXPECT_EQ(std::string(e.what()), "Input path is neither a file nor directory: " + (dir / "pipe").native());
    }
}

TEST_F(Jobs, FrameIgnoresAStopAfterPublishingAndPassesCallbackErrors) {
    write_json_calibration();
    run({.path = root});  // a previous set: each later run backs up as many files
    int checks = 0;
    run({.path = root}, [&] {
        ++checks;
        return false;
    });
    // A stop answered only after the job's own last check is never asked for: the set is out.
    int n = 0;
    const auto outputs = run({.path = root}, [&] { return ++n > checks; });
    EXPECT_EQ(n, checks);
    EXPECT_TRUE(outputs.depth.has_value());
    EXPECT_EQ(events.back().stage, ProgressStage::COMPLETE);

    on_event = [](const mc::ProgressEvent& e) {
        if (e.stage == ProgressStage::COMPLETE) throw std::runtime_error("printer failed");
    };
    EXPECT_THROW(run({.path = root}), std::runtime_error);
    EXPECT_TRUE(fs::exists(out_dir() / "rock_0_normal.tif"));  // published before the failing event
}

// ---------------------------------------------------------------------------------------------
// Dataset job

TEST_F(Jobs, DatasetEventsNamesAndOutputs) {
    write_json_calibration();
    const auto outputs = run({.path = root});
    const std::vector<std::string> expected = {
        "discovery: Checking the capture images",
        "calibration: Light calibration ready " + DOT + " 3 directions",
        "preprocessing: Preparing capture [1/3]",
        "preprocessing: Preparing capture [2/3]",
        "preprocessing: Preparing capture [3/3]",
        "normals: Processing image section [1/1]",
        "normals: Removed shadows and clipped highlights " + DOT + " 0.0% of samples",
        "output: Saving normal map " + DOT + " rock_0_normal.tif",
        "output: Saving albedo map " + DOT + " rock_0_albedo.exr",
        "flatten: Creating Broad flattened normal",
        "flatten: Creating Medium flattened normal",
        "flatten: Creating Fine flattened normal",
        "flatten: Creating Detail flattened normal",
        "depth: Creating displacement from rock_0_normal.tif",
        "output: Saving displacement " + DOT + " rock_0_displacement.exr",
        "complete: Finished in ",
    };
    EXPECT_EQ(event_texts(), expected);
    EXPECT_TRUE(events.back().message.ends_with(" seconds"));
    const fs::path out = out_dir();
    EXPECT_EQ(outputs.normal, out / "rock_0_normal.tif");
    EXPECT_EQ(outputs.albedo, out / "rock_0_albedo.exr");
    EXPECT_EQ(outputs.lights, fs::canonical(root) / "lights" / "light_calibration.json");
    EXPECT_EQ(outputs.depth, out / "rock_0_displacement.exr");
    EXPECT_EQ(outputs.flattened_normals,
              (std::vector<fs::path>{out / "rock_0_normal.flat-broad-15px.tif", out / "rock_0_normal.flat-medium-3px.tif",
                                     out / "rock_0_normal.flat-fine-1px.tif", out / "rock_0_normal.flat-detail-1px.tif"}));
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().native());
    EXPECT_EQ(names, (std::set<std::string>{".morvane-stage.lock", "rock_0_normal.tif", "rock_0_albedo.exr", "rock_0_displacement.exr",
                                            "rock_0_normal.flat-broad-15px.tif", "rock_0_normal.flat-medium-3px.tif",
                                            "rock_0_normal.flat-fine-1px.tif", "rock_0_normal.flat-detail-1px.tif"}));
    EXPECT_EQ(read_file(out / "rock_0_albedo.exr"), "exr 20x30x3");
    EXPECT_EQ(read_file(out / "rock_0_displacement.exr"), "exr 20x30x1");
    EXPECT_TRUE(fs::is_directory(root / "lights"));
    EXPECT_FALSE(fs::exists(root / "shadows"));
}

TEST_F(Jobs, DatasetWithCaptureMaskAndOtherNaming) {
    write_json_calibration();
    manifest.masks.object_mask = root / "object_mask.png";
    write_file(*manifest.masks.object_mask, "mask");
    cols = 4096;
    rows = 3;
    const auto outputs = run({.path = root, .resolution_in_pixels = 2048, .depth_source = "broad",
                              .basename = "stone", .legacy_output_names = false, .save_intermediates = true});
    const auto texts = event_texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "discovery: Capture Mask ready " + DOT + " 4,096 \u00D7 3 px"),
              texts.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "solve 4096 3"), calls.end());
    const fs::path out = fs::canonical(root) / "Output_2048px";
    EXPECT_EQ(outputs.normal, out / "stone_2048px_normal.tif");
    EXPECT_EQ(outputs.depth, out / "stone_2048px_displacement.flat-broad-3px.exr");
    EXPECT_EQ(read_file(outputs.flattened_normals.front()), "flat 3 masked");
    EXPECT_TRUE(fs::is_directory(root / "shadows"));
}

TEST_F(Jobs, OutsideTheCaptureMaskNothingCounts) {
    write_json_calibration();
    manifest.masks.object_mask = root / "object_mask.png";
    write_file(*manifest.masks.object_mask, "mask");
    // The region's first five columns are outside its mask; there every capture is marked
    // rejected, inside two of three are valid.
    observation_at = [](int, int col) { return col < 5 ? 0u : 0x3u; };
    run({.path = root, .noflat = true});
    const auto texts = event_texts();
    // 1/3 of the samples inside the mask; counting the outside pixels too would give 44.4%.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "normals: Removed shadows and clipped highlights " + DOT + " 33.3% of samples"),
              texts.end());
    const cv::Mat& albedo = exr_written.at("rock_0_albedo.exr");
    const cv::Mat& displacement = exr_written.at("rock_0_displacement.exr");
    const float inside_albedo = std::pow(0.5f, 2.2f) + 0.002f;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            const bool inside = c >= 5;
            EXPECT_EQ(albedo.at<cv::Vec3f>(r, c), inside ? cv::Vec3f::all(inside_albedo) : cv::Vec3f::all(0.0f)) << r << "," << c;
            EXPECT_EQ(displacement.at<float>(r, c), inside ? 0.25f : 0.0f) << r << "," << c;
        }
    }
}

TEST_F(Jobs, EveryInputIsWatchedFromBeforeTheCalibrationToTheSolve) {
    write_json_calibration();
    write_file(root / "lights" / "lights.txt", "0 0 1");
    write_file(dir / "mine.json", "{}");
    manifest.masks.object_mask = root / "object_mask.png";
    manifest.masks.probe_mask = root / "probe_mask.png";
    manifest.masks.flat_reference = root / "flat_reference.png";
    manifest.correction_images = {root / "flat_calibration" / "FLAT_1.png"};
    for (const auto& p : {*manifest.masks.object_mask, *manifest.masks.probe_mask, *manifest.masks.flat_reference,
                          manifest.correction_images[0]})
        write_file(p, "input");
    struct Case {
        fs::path changed;
        bool lights_file;
    };
    const std::vector<Case> cases = {
        {root / "cap_1.png", false},
        {root / "flat_calibration" / "FLAT_1.png", false},
        {root / "object_mask.png", false},
        {root / "probe_mask.png", false},
        {root / "flat_reference.png", false},
        {dir / "mine.json", true},
        {root / "lights" / "light_calibration.json", false},
        {root / "lights" / "lights.txt", false},  // not used while the JSON reads, still an input
    };
    for (const auto& c : cases) {
        const std::string name = c.changed.filename().native();
        // Changed while the solve runs: the check right after it finds it, before any output.
        during_solve = [&] { fs::last_write_time(c.changed, fs::last_write_time(c.changed) + std::chrono::seconds(3)); };
        mc::ProcessingOptions options{.path = root};
        if (c.lights_file) options.lights_file = dir / "mine.json";
        try {
            run(options);
            ADD_FAILURE() << name;
        } catch (const mc::DatasetError& e) {
            EXPECT_EQ(e.what(), "Processing input " + name + " changed during the job. No new output was published; run the dataset again.");
        }
        for (const auto& t : event_texts()) {
            EXPECT_FALSE(t.starts_with("output:") || t.find("Removed shadows") != std::string::npos) << name << ": " << t;
        }
    }
}

TEST_F(Jobs, RejectedObservationPercentage) {
    write_json_calibration();
    rows = 10;
    cols = 10;
    observation_bits = 0x3 | 0xF0;  // two of three captures valid; bits above the count are ignored
    run({.path = root, .nodepth = true, .noflat = true});
    const auto texts = event_texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "normals: Removed shadows and clipped highlights " + DOT + " 33.3% of samples"),
              texts.end());
    run({.path = root, .nodepth = true, .noflat = true, .noshadow = true});
    for (const auto& t : event_texts()) EXPECT_EQ(t.find("Removed shadows"), std::string::npos);
}

TEST(ObservationStatistic, CountsOnlyMaskedPixelsAndCaptureBits) {
    mc::WordImage words(10, 10, 2);
    for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 10; ++c) {
            uint32_t* px = words.pixel(r, c);
            px[0] = 0xFFFFFFFFu;
            px[1] = (r * 10 + c < 70) ? 0x3u : 0x1u;  // capture 33 valid at 70 pixels, bit 34 ignored
        }
    EXPECT_EQ(mc::detail::count_valid_observations(words, 34, nullptr), 100 * 33 + 70);
    cv::Mat mask(10, 10, CV_8UC1, cv::Scalar(0));
    mask.row(0).setTo(1);
    EXPECT_EQ(mc::detail::count_valid_observations(words, 34, &mask), 10 * 34);
    EXPECT_EQ(mc::detail::count_valid_observations(words, 32, &mask), 10 * 32);
}

TEST_F(Jobs, CalibrationSources) {
    struct Case {
        std::string label;
        bool json, legacy, lights_file, json_broken, probe;
        std::vector<std::string> calibration_events;
        std::string used;  // file name, or the error message
    };
    const std::string ready = "calibration: Light calibration ready " + DOT + " 3 directions";
    const std::vector<Case> cases = {
        {"lights file wins", true, true, true, false, false, {ready}, "mine.txt"},
        {"json", true, true, false, false, false, {ready}, "light_calibration.json"},
        {"json broken, legacy", true, true, false, true, true,
         {"calibration: Using the compatible lights.txt calibration", ready}, "lights.txt"},
        {"json broken, no legacy", true, false, false, true, true, {}, "Broken calibration: light_calibration.json"},
        {"legacy only", false, true, false, false, false, {ready}, "lights.txt"},
        {"probe", false, false, false, false, true,
         {"calibration: Creating light calibration from the selected probe",
          "calibration: Finding probe highlight " + DOT + " cap_0.png [1/3]",
          "calibration: Finding probe highlight " + DOT + " cap_1.png [2/3]",
          "calibration: Finding probe highlight " + DOT + " cap_2.png [3/3]"},
         "light_calibration.json"},
        {"nothing", false, false, false, false, false, {}, "No lights file or probe_mask image was found; light calibration cannot run"},
    };
    for (const auto& c : cases) {
        fs::remove_all(root / "lights");
        broken_calibrations.clear();
        manifest.masks.probe_mask.reset();
        if (c.json) write_file(root / "lights" / "light_calibration.json", "{}");
        if (c.legacy) write_file(root / "lights" / "lights.txt", "0 0 1");
        if (c.json_broken) broken_calibrations.insert("light_calibration.json");
        if (c.probe) {
            manifest.masks.probe_mask = root / "probe_mask.png";
            write_file(*manifest.masks.probe_mask, "probe");
        }
        mc::ProcessingOptions options{.path = root, .nodepth = true, .noflat = true};
        if (c.lights_file) {
            options.lights_file = dir / "mine.txt";
            write_file(dir / "mine.txt", "0 0 1");
        }
        try {
            const auto outputs = run(options);
            EXPECT_EQ(outputs.lights->filename().native(), c.used) << c.label;
        } catch (const mc::CalibrationError& e) {
            EXPECT_EQ(e.what(), c.used) << c.label;
        }
        std::vector<std::string> got;
        for (const auto& t : event_texts()) {
            if (t.starts_with("calibration:")) got.push_back(t);
        }
        EXPECT_EQ(got, c.calibration_events) << c.label;
    }
}

TEST_F(Jobs, CalibrationAndInputErrors) {
    write_json_calibration();
    light_counts["light_calibration.json"] = 4;
    try {
        run({.path = root});
        FAIL();
    } catch (const mc::CalibrationError& e) {
        EXPECT_EQ(std::string(e.what()),
                  (fs::canonical(root) / "lights" / "light_calibration.json").native() +
                      " has 4 vectors for 3 images: cap_0.png, cap_1.png, cap_2.png");
    }
    light_counts.clear();
    readiness_issues = {"Capture sizes differ", "Probe mask is 3 x 4"};
    try {
        run({.path = root});
        FAIL();
    } catch (const mc::DatasetError& e) {
        EXPECT_STREQ(e.what(), "Dataset images and setup files do not align:\n- Capture sizes differ\n- Probe mask is 3 x 4");
    }
    readiness_issues.clear();
    manifest.images.pop_back();
    try {
        run({.path = root});
        FAIL();
    } catch (const mc::DatasetError& e) {
        EXPECT_STREQ(e.what(), "Found 2 capture images; at least three are required");
    }
    EXPECT_FALSE(fs::exists(root / "Ouput_Full_Res"));
}

TEST_F(Jobs, DatasetStateFailuresAreReportedOrPropagate) {
    write_json_calibration();
    struct Case {
        std::function<void()> fail;
        std::string event;  // empty: the error propagates
    };
    const std::vector<Case> cases = {
        {[] { throw mc::DatasetError("Could not save dataset readiness metadata: disk full"); },
         "discovery: Dataset information could not be updated " + DOT + " Could not save dataset readiness metadata: disk full"},
        {[] { throw std::system_error(ENOSPC, std::generic_category()); },
         "discovery: Dataset information could not be updated " + DOT + " " + std::error_code(ENOSPC, std::generic_category()).message()},
        {[] { throw mc::ProcessingCancelled(); }, ""},
    };
    for (const auto& c : cases) {
        on_state_write = c.fail;
        if (c.event.empty()) {
            EXPECT_THROW(run({.path = root}), mc::ProcessingCancelled);
            continue;
        }
        run({.path = root});
        const auto texts = event_texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), c.event), texts.end()) << c.event;
    }
}

TEST_F(Jobs, EveryCancellationPointKeepsThePreviousSet) {
    write_json_calibration();
    // The checks made before the publish step begins (it creates its backup folder first).
    int total = 0, before_publication = -1;
    {
        mc::support::ScopedFsFaultHook hook([&](mc::support::FsOp op, const fs::path& p) {
            if (op == mc::support::FsOp::create_directories && p.filename() == "previous") before_publication = total;
        });
        run({.path = root}, [&] {
            ++total;
            return false;
        });
    }
    ASSERT_GT(before_publication, 15);
    // The publish step still calls the check (a console interrupt throws from it), but a stop
    // it answers comes too late and the set is published.
    ASSERT_GT(total, before_publication);
    const auto before = tree_listing(root);
    for (int n = 1; n <= total; ++n) {
        int calls_so_far = 0;
        auto stop_at_n = [&] { return ++calls_so_far == n; };
        if (n <= before_publication) {
            EXPECT_THROW(run({.path = root}, stop_at_n), mc::ProcessingCancelled) << n;
            EXPECT_EQ(tree_listing(root), before) << "stop at check " << n;
        } else {
            EXPECT_NO_THROW(run({.path = root}, stop_at_n)) << n;
        }
    }
}

TEST_F(Jobs, EveryJobFirstPutsRightAPublicationCutShort) {
    write_json_calibration();
    run({.path = root});
    const fs::path out = out_dir();
    const auto before = tree_listing(out);
    // Another process died after its second move, leaving a mixed folder.
    auto killed_publication = [&](const fs::path& folder, const std::vector<std::string>& names) {
        auto publish = [&] {
            mc::detail::OutputTransaction t(folder);
            for (const auto& name : names) write_file(t.stage(folder / name), "never published");
            t.publish({});
        };
        auto move = [](mc::support::FsOp op, const fs::path& p) {
            return op == mc::support::FsOp::rename && !p.filename().native().starts_with(".");
        };
        ASSERT_TRUE(mc::testing::run_until_killed(publish, 2, move));
    };
    killed_publication(out, {"rock_0_albedo.exr", "rock_0_normal.tif"});
    ASSERT_FALSE(tree_listing(out) == before);
    // A run that then fails, on another output folder at that, first restores the set.
    readiness_issues = {"Capture sizes differ"};
    EXPECT_THROW(run({.path = root, .resolution_in_pixels = 2048}), mc::DatasetError);
    EXPECT_TRUE(tree_listing(out) == before);

    // The normal-map file job recovers the folder of its input.
    const fs::path maps = fs::canonical(dir.path());
    write_file(maps / "bark.tif", "bark");
    write_file(maps / "bark.flat200.tif", "old flat");
    const auto maps_before = tree_listing(maps);
    killed_publication(maps, {"bark.flat200.tif", "bark_displacement.exr"});
    EXPECT_THROW(run({.path = maps / "bark.tif"}), mc::DatasetError);
    auto after = tree_listing(maps);
    after.erase(".morvane-stage.lock");
    EXPECT_EQ(after, maps_before);
}

TEST_F(Jobs, ChangedInputFailsTheJobAndPublishesNothing) {
    write_json_calibration();
    run({.path = root, .noflat = true});
    const auto before = tree_listing(root / "Ouput_Full_Res");
    on_event = [&](const mc::ProgressEvent& e) {
        if (e.message.starts_with("Saving normal map")) {
            const auto t = fs::last_write_time(manifest.images[1]);
            fs::last_write_time(manifest.images[1], t + std::chrono::seconds(2));
        }
    };
    try {
        run({.path = root, .noflat = true});
        FAIL();
    } catch (const mc::DatasetError& e) {
        EXPECT_STREQ(e.what(), "Processing input cap_1.png changed during the job. No new output was published; run the dataset again.");
    }
    EXPECT_EQ(tree_listing(root / "Ouput_Full_Res"), before);
}

TEST_F(Jobs, DisplacementSourceMustHaveBeenWritten) {
    write_json_calibration();
    for (const mc::ProcessingOptions& o : {mc::ProcessingOptions{.path = root, .noflat = true, .depth_source = "broad"},
                                           mc::ProcessingOptions{.path = root, .flatten_level = "fine", .depth_source = "broad"},
                                           mc::ProcessingOptions{.path = root, .flatradius = 5, .depth_source = "broad"}}) {
        try {
            run(o);
            FAIL();
        } catch (const mc::DatasetError& e) {
            EXPECT_STREQ(e.what(), "Displacement source 'broad' was selected but that flattened normal was not generated");
        }
        EXPECT_EQ(mc::testing::sorted_names(root / "Ouput_Full_Res"), std::vector<std::string>{".morvane-stage.lock"});
    }
    const auto outputs = run({.path = root, .nodepth = true, .noflat = true});
    EXPECT_TRUE(outputs.flattened_normals.empty());
    EXPECT_FALSE(outputs.depth.has_value());
}

// ---------------------------------------------------------------------------------------------
// Encodings

TEST(Encodings, NormalMapCodes) {
    const float nan = std::nanf("");
    cv::Mat normals(1, 4, CV_32FC3);
    normals.at<cv::Vec3f>(0, 0) = {0.0f, 0.0f, 1.0f};
    normals.at<cv::Vec3f>(0, 1) = {-1.5f, 1.5f, -1.0f};
    normals.at<cv::Vec3f>(0, 2) = {nan, 0.5f, 0.999999f};
    normals.at<cv::Vec3f>(0, 3) = {-0.0f, 1e-9f, -1e-9f};
    const cv::Mat codes = mc::detail::encode_normal_map(normals);
    ASSERT_EQ(codes.type(), CV_16UC3);
    EXPECT_EQ(codes.at<cv::Vec3w>(0, 0), cv::Vec3w(32767, 32767, 65534));
    EXPECT_EQ(codes.at<cv::Vec3w>(0, 1), cv::Vec3w(0, 65534, 0));
    EXPECT_EQ(codes.at<cv::Vec3w>(0, 2), cv::Vec3w(0, uint16_t((0.5f + 1.0f) * 32767.0f), uint16_t((0.999999f + 1.0f) * 32767.0f)));
    EXPECT_EQ(codes.at<cv::Vec3w>(0, 3), cv::Vec3w(32767, 32767, uint16_t((-1e-9f + 1.0f) * 32767.0f)));
}

TEST(Encodings, AlbedoValues) {
    const float nan = std::nanf("");
    const float inf = HUGE_VALF;
    cv::Mat albedo(1, 3, CV_32FC3);
    albedo.at<cv::Vec3f>(0, 0) = {0.0f, -1.0f, nan};
    albedo.at<cv::Vec3f>(0, 1) = {inf, 1e30f, 0.5f};
    albedo.at<cv::Vec3f>(0, 2) = {0.5f, 0.5f, 0.5f};
    const cv::Mat encoded = mc::detail::encode_albedo(albedo, nullptr);
    EXPECT_EQ(encoded.at<cv::Vec3f>(0, 0), cv::Vec3f(0.002f, 0.002f, 0.002f));
    EXPECT_EQ(encoded.at<cv::Vec3f>(0, 1), cv::Vec3f(FLT_MAX, FLT_MAX, std::pow(0.5f, 2.2f) + 0.002f));
    cv::Mat mask = (cv::Mat_<uint8_t>(1, 3) << 1, 1, 0);
    const cv::Mat masked = mc::detail::encode_albedo(albedo, &mask);
    EXPECT_EQ(masked.at<cv::Vec3f>(0, 1)[2], std::pow(0.5f, 2.2f) + 0.002f);
    EXPECT_EQ(masked.at<cv::Vec3f>(0, 2), cv::Vec3f(0, 0, 0));
}

TEST(Encodings, SameBitsOnOneAndManyThreads) {
    cv::Mat normals(257, 131, CV_32FC3), albedo(257, 131, CV_32FC3);
    cv::randu(normals, -1.2, 1.2);
    cv::randu(albedo, -0.5, 3.0);
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    const cv::Mat n1 = mc::detail::encode_normal_map(normals), a1 = mc::detail::encode_albedo(albedo, nullptr);
    cv::setNumThreads(16);
    const cv::Mat n16 = mc::detail::encode_normal_map(normals), a16 = mc::detail::encode_albedo(albedo, nullptr);
    cv::setNumThreads(threads);
    EXPECT_EQ(cv::norm(n1, n16, cv::NORM_INF), 0.0);
    EXPECT_EQ(std::memcmp(a1.data, a16.data, a1.total() * a1.elemSize()), 0);
}

// ---------------------------------------------------------------------------------------------
// Names

TEST(OutputNames, DatasetSets) {
    struct Case {
        int64_t resolution;
        bool legacy;
        std::string basename, folder, output;
    };
    const std::vector<Case> cases = {
        {0, true, "", "Ouput_Full_Res", "rock_0"},
        {0, false, "", "Output_Full_Res", "rock"},
        {2048, true, "", "Output_2048px", "rock_2048"},
        {2048, false, "", "Output_2048px", "rock_2048px"},
        {2048, false, "stone", "Output_2048px", "stone_2048px"},
    };
    for (const auto& c : cases) {
        const auto names = mc::detail::dataset_output_names(
            {.path = "/d/rock", .resolution_in_pixels = c.resolution, .basename = c.basename, .legacy_output_names = c.legacy},
            "/d/rock");
        EXPECT_EQ(names.directory_name, c.folder);
        EXPECT_EQ(names.output_name, c.output);
    }
}

TEST(OutputNames, DisplacementPaths) {
    struct Case {
        std::string normal, basename, displacement;
    };
    const std::vector<Case> cases = {
        {"/o/rock_0_normal.tif", "", "/o/rock_0_displacement.exr"},
        {"/o/rock_0_normal.flat-broad-2999px.tif", "", "/o/rock_0_displacement.flat-broad-2999px.exr"},
        {"/m/scan_normal.png", "", "/m/scan_displacement.exr"},
        {"/m/scan_normal.png", "_v2", "/m/scan_normal_v2_displacement.exr"},
        {"/m/scan_normal_v2.flat-broad-1023px.tif", "", "/m/scan_normal_v2_displacement.flat-broad-1023px.exr"},
        {"/m/bark.tif", "", "/m/bark_displacement.exr"},
        {"/m/X_NORMAL.TIF", "", "/m/X_NORMAL_displacement.exr"},
        {"/m/x_normal.flat-broad-99px.tif", "", "/m/x_displacement.flat-broad-99px.exr"},
        {"/m/x_normal.flat-broad-99px.flat-fine-7px.tif", "", "/m/x_normal.flat-broad-99px_displacement.flat-fine-7px.exr"},
        {"x_normal.flat-fine-127px.tif", "", "x_displacement.flat-fine-127px.exr"},
        {"/m/name.", "", "/m/name._displacement.exr"},
    };
    for (const auto& c : cases) EXPECT_EQ(mc::detail::displacement_output_path(c.normal, c.basename), c.displacement) << c.normal;
}

TEST(OutputNames, FlattenLevels) {
    mc::detail::PipelineServices s;
    s.normalize_flatten_radius = normalized_radius;
    using L = std::vector<mc::detail::FlattenLevel>;
    EXPECT_EQ(mc::detail::flatten_levels({}, 4000, 6000, s), (L{{"broad", 2999}, {"medium", 749}, {"fine", 375}, {"detail", 187}}));
    EXPECT_EQ(mc::detail::flatten_levels({}, 1365, 2048, s), (L{{"broad", 1023}, {"medium", 255}, {"fine", 127}, {"detail", 63}}));
    EXPECT_EQ(mc::detail::flatten_levels({}, 20, 30, s), (L{{"broad", 15}, {"medium", 3}, {"fine", 1}, {"detail", 1}}));
    EXPECT_EQ(mc::detail::flatten_levels({}, 1, 1, s), (L{{"broad", 1}, {"medium", 1}, {"fine", 1}, {"detail", 1}}));
    EXPECT_EQ(mc::detail::flatten_levels({.flatradius = 100, .flatten_level = "fine"}, 2048, 2048, s), (L{{"custom", 99}}));
    EXPECT_EQ(mc::detail::flatten_levels({.flatradius = 10000}, 3000, 2000, s), (L{{"custom", 1999}}));
    EXPECT_EQ(mc::detail::flatten_levels({.flatten_level = "broad"}, 600, 9000, s), (L{{"broad", 599}}));
    EXPECT_EQ(mc::detail::flatten_levels({.flatten_level = "medium"}, 600, 9000, s), (L{{"medium", 599}}));
}

// ---------------------------------------------------------------------------------------------
// Normal-map file job

TEST_F(Jobs, FileJobNamesPerOptions) {
    rows = 2048;
    cols = 2048;
    const fs::path maps = fs::canonical(dir.path());
    write_file(maps / "scan_normal.png", "normal map");
    write_file(maps / "bark.tif", "bark");
    struct Case {
        std::string input;
        mc::ProcessingOptions options;
        std::vector<std::string> flattened;
        std::string displacement;
    };
    const std::vector<Case> cases = {
        {"scan_normal.png", {}, {}, "scan_displacement.exr"},
        {"scan_normal.png", {.generateflat = true}, {"scan_normal.flat200.tif"}, ""},
        {"scan_normal.png", {.flatradius = 51, .generateflat = true}, {"scan_normal.flat51.tif"}, ""},
        {"scan_normal.png", {.generatedepth = true, .generateflat = true}, {"scan_normal.flat200.tif"}, "scan_displacement.exr"},
        {"scan_normal.png", {.generatedepth = true, .flatten_level = "all", .depth_source = "broad", .generateflat = true, .generateflat_variants = true},
         {"scan_normal.flat-broad-1023px.tif", "scan_normal.flat-medium-255px.tif", "scan_normal.flat-fine-127px.tif", "scan_normal.flat-detail-63px.tif"},
         "scan_displacement.flat-broad-1023px.exr"},
        {"scan_normal.png", {.flatradius = 100, .generateflat = true, .generateflat_variants = true}, {"scan_normal.flat-custom-99px.tif"}, ""},
        {"scan_normal.png", {.generatedepth = true, .depth_source = "fine", .generateflat = true, .generateflat_variants = true, .basename = "_v2"},
         {"scan_normal_v2.flat-broad-1023px.tif", "scan_normal_v2.flat-medium-255px.tif", "scan_normal_v2.flat-fine-127px.tif", "scan_normal_v2.flat-detail-63px.tif"},
         "scan_normal_v2_displacement.flat-fine-127px.exr"},
        {"scan_normal.png", {.generatedepth = true, .generateflat = true, .generateflat_variants = true, .basename = "_v2"},
         {"scan_normal_v2.flat-broad-1023px.tif", "scan_normal_v2.flat-medium-255px.tif", "scan_normal_v2.flat-fine-127px.tif", "scan_normal_v2.flat-detail-63px.tif"},
         "scan_normal_v2_displacement.exr"},
        {"bark.tif", {.generatedepth = true}, {}, "bark_displacement.exr"},
    };
    for (auto c : cases) {
        c.options.path = maps / c.input;
        const auto outputs = run(c.options);
        std::vector<std::string> flattened;
        for (const auto& p : outputs.flattened_normals) {
            EXPECT_EQ(p.parent_path(), maps);
            EXPECT_TRUE(fs::is_regular_file(p)) << p;
            flattened.push_back(p.filename().native());
        }
        EXPECT_EQ(flattened, c.flattened) << c.input;
        EXPECT_EQ(outputs.depth ? outputs.depth->filename().native() : "", c.displacement) << c.input;
        EXPECT_FALSE(outputs.normal || outputs.albedo || outputs.lights);
    }
    // The legacy radius 200 names the file; the writer applies kernel 199.
    run({.path = maps / "scan_normal.png", .generateflat = true});
    EXPECT_EQ(read_file(maps / "scan_normal.flat200.tif"), "flat 199");
    for (const auto& e : fs::directory_iterator(maps)) EXPECT_FALSE(e.path().filename().native().starts_with(".morvane-stage-"));
}

TEST_F(Jobs, FileJobReplacesItsManagedSetAndTheSharedDisplacement) {
    const fs::path maps = fs::canonical(dir.path());
    write_file(maps / "scan_normal.png", "normal map");
    write_file(maps / "scan.png", "plain scan");
    run({.path = maps / "scan_normal.png", .generatedepth = true, .generateflat = true, .generateflat_variants = true});
    EXPECT_TRUE(fs::exists(maps / "scan_normal.flat-broad-15px.tif"));
    EXPECT_TRUE(fs::exists(maps / "scan_displacement.exr"));
    // A displacement-only rerun removes the earlier flattened files.
    run({.path = maps / "scan_normal.png", .generatedepth = true});
    EXPECT_FALSE(fs::exists(maps / "scan_normal.flat-broad-15px.tif"));
    EXPECT_TRUE(fs::exists(maps / "scan_displacement.exr"));
    // scan.png shares scan_displacement.exr: its flattening-only run deletes it.
    run({.path = maps / "scan.png", .generateflat = true});
    EXPECT_TRUE(fs::exists(maps / "scan.flat200.tif"));
    EXPECT_FALSE(fs::exists(maps / "scan_displacement.exr"));
    EXPECT_TRUE(fs::exists(maps / "scan_normal.png"));
    EXPECT_TRUE(fs::exists(maps / "scan.png"));
}

TEST_F(Jobs, FileJobRefusals) {
    const fs::path maps = fs::canonical(dir.path());
    write_file(maps / "bark.tif", "bark");
    write_file(maps / "scan_normal.exr", "exr");
    { mc::detail::OutputLock lock(maps); }  // made by the first job that opens a transaction here
    const auto before = tree_listing(maps);
    struct Case {
        mc::ProcessingOptions options;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{.path = maps / "scan_normal.exr"}, "Normal Processing accepts TIFF, PNG, and JPEG normal-map images"},
        {{.path = maps / "bark.tif"}, "A file input must be a normal map used with --generatedepth or --generateflat"},
        {{.path = maps / "bark.tif", .generatedepth = true, .depth_source = "broad", .generateflat = true},
         "Displacement source 'broad' was selected but that flattened normal was not generated"},
    };
    for (const auto& c : cases) {
        calls.clear();
        try {
            run(c.options);
            ADD_FAILURE() << c.message;
        } catch (const mc::DatasetError& e) {
            EXPECT_EQ(e.what(), c.message);
        }
        EXPECT_EQ(tree_listing(maps), before);
        // The .exr is refused before anything is read; bark.tif is read once to validate it.
        if (c.message.starts_with("Normal Processing")) {
            EXPECT_TRUE(calls.empty());
        }
        if (c.message.starts_with("A file input")) {
            EXPECT_EQ(calls, std::vector<std::string>{"validate bark.tif"});
        }
    }
}

TEST_F(Jobs, FileJobStopWhileTheLastLevelIsWritten) {
    const fs::path maps = fs::canonical(dir.path());
    write_file(maps / "scan_normal.png", "normal map");
    { mc::detail::OutputLock lock(maps); }
    const auto before = tree_listing(maps);
    bool stop = false;
    on_event = [&](const mc::ProgressEvent& e) {
        if (e.message.find("flat-detail") != std::string::npos) stop = true;
    };
    EXPECT_THROW(run({.path = maps / "scan_normal.png", .generateflat = true, .generateflat_variants = true}, [&] { return stop; }),
                 mc::ProcessingCancelled);
    EXPECT_EQ(tree_listing(maps), before);
}

TEST_F(Jobs, DisplacementIsReducedNeverEnlargedAndMasked) {
    rows = 2000;
    cols = 3000;
    const fs::path maps = fs::canonical(dir.path());
    write_file(maps / "scan_normal.png", "normal map");
    auto outputs = run({.path = maps / "scan_normal.png", .resolution_in_pixels = 1024});
    EXPECT_EQ(read_file(*outputs.depth), "exr 682x1024x1");
    outputs = run({.path = maps / "scan_normal.png", .resolution_in_pixels = 4096});
    EXPECT_EQ(read_file(*outputs.depth), "exr 2000x3000x1");

    rows = 4;
    cols = 5;
    mc::CapturePipeline pipeline({.path = maps}, {}, {}, &s);
    pipeline.backend = mc::resolve_backend(mc::BackendName::AUTO);
    cv::Mat depth_seen;
    s.write_exr = [&](const fs::path&, const cv::Mat& m) { depth_seen = m.clone(); };
    cv::Mat mask(4, 5, CV_8UC1, cv::Scalar(1));
    mask.at<uint8_t>(1, 2) = 0;
    const fs::path out = pipeline._generate_depth(maps / "x_normal.flat-fine-127px.tif", &mask, int64_t{0}, std::string());
    EXPECT_EQ(out, maps / "x_displacement.flat-fine-127px.exr");
    EXPECT_EQ(depth_seen.at<float>(1, 2), 0.0f);
    EXPECT_EQ(depth_seen.at<float>(0, 0), 0.25f);
    cv::Mat wrong(4, 6, CV_8UC1, cv::Scalar(1));
    depth_seen.release();
    try {
        pipeline._generate_depth(maps / "x.tif", &wrong, int64_t{0});
        FAIL();
    } catch (const mc::DatasetError& e) {
        EXPECT_STREQ(e.what(), "Capture Mask dimensions do not match the generated displacement map");
    }
    EXPECT_TRUE(depth_seen.empty());
    mc::CapturePipeline without_backend({.path = maps}, {}, {}, &s);
    EXPECT_THROW(without_backend._generate_depth(maps / "x.tif"), std::runtime_error);
}
