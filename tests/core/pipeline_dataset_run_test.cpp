// The dataset job end to end on the real subsystems: a rendered dataset with a capture mask
// and a light calibration file, processed by the console program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "morvane_capture/backends.h"
#include "morvane_capture/calibration.h"
#include "morvane_capture/cli.h"
#include "morvane_capture/depth.h"
#include "morvane_capture/flatten.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/material.h"
#include "morvane_capture/pipeline_detail.h"
#include "morvane_capture/support/file_system.h"
#include "support/renderer.h"
#include "support/strip_cache_fixtures.h"
#include "support/test_paths.h"

extern char** environ;

namespace mc = morvane_capture;
namespace mt = morvane_capture::testing;
namespace fs = std::filesystem;

using morvane_capture::testing::read_file;
using morvane_capture::testing::tree_listing;
namespace {

// A flat-surface normal map beside the captures: gently tilted, varying across the frame.
void write_flat_reference(const fs::path& root, int width, int height) {
    cv::Mat normals(height, width, CV_64FC3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const double nx = 0.05 * std::sin(x / 60.0), ny = 0.03 * std::cos(y / 45.0);
            const double length = std::sqrt(nx * nx + ny * ny + 1.0);
            normals.at<cv::Vec3d>(y, x) = cv::Vec3d(nx / length, ny / length, 1.0 / length);
        }
    }
    mt::write_rgb_image(root / "flat_reference.tif", mt::encode_normals16(normals), mt::CaptureFormat::Tiff16);
}

// Every output file of a folder, by name (hidden files, such as the output lock, left out).
std::map<std::string, std::string> folder_files(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) {
        const std::string name = e.path().filename().native();
        if (!name.starts_with(".")) files[name] = read_file(e.path());
    }
    return files;
}

// A sphere on a flat background under 12 lights, with a capture mask and lights/lights.txt,
// or with a probe sphere and no light calibration.
mt::RenderedScene write_sphere_dataset(const fs::path& folder, int width, int height, bool probe = false) {
    mt::RenderSpec spec;
    spec.width = width;
    spec.height = height;
    spec.lights = mt::ring_lights({35.0, 60.0}, 6);
    spec.spheres = {mt::SphereShape{width * 0.5, height * 0.5, height * 0.4}};
    if (probe) {
        spec.spheres = {mt::SphereShape{width * 0.3, height * 0.5, height * 0.3}};
        // The probe is as large as the frame allows: a highlight is located to a whole
        // preview pixel, so the light directions sharpen with the probe's radius.
        const double probe_radius = height * 0.3;
        spec.probe = mt::ProbeSpec{width - probe_radius - 10.0, probe_radius + 10.0, probe_radius};
    }
    const mt::RenderedScene scene = mt::render_scene(spec, false);
    mt::WriteOptions options;
    options.format = mt::CaptureFormat::Tiff16;
    options.gamma = 2.2;
    options.ground_truth = false;
    mt::write_dataset(folder, scene, options);
    if (probe) return scene;
    std::vector<mc::LightVector> lights;
    for (const auto& l : scene.lights()) lights.push_back({l[0], l[1], l[2]});
    fs::create_directories(folder / "lights");
    mc::write_lights(folder / "lights" / "lights.txt", lights);
    return scene;
}

int run_cli(const std::vector<std::string>& args, std::string* out_text = nullptr, bool expect_success = true) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const int status = mc::cli::main(args, {out, err});
    std::rewind(out);
    std::rewind(err);
    std::string text, errors;
    char b[4096];
    size_t n;
    while ((n = std::fread(b, 1, sizeof b, out)) > 0) text.append(b, n);
    while ((n = std::fread(b, 1, sizeof b, err)) > 0) errors.append(b, n);
    std::fclose(out);
    std::fclose(err);
    if (out_text) *out_text = text;
    if (status != 0 && expect_success) ADD_FAILURE() << errors;
    if (out_text && !expect_success) *out_text += errors;
    return status;
}

// Angular errors (degrees) of the stored normal map against the truth, inside `radius` of the
// sphere centre (cx, cy), sorted.
std::vector<double> normal_errors(const fs::path& root, const mt::RenderedScene& scene, const std::string& output_name,
                                  double cx, double cy, double radius) {
    const mc::ProcessingRegion region = mc::load_processing_region(root / "object_mask.png", 0);
    const cv::Mat codes = cv::imread((root / "Ouput_Full_Res" / (output_name + "_normal.tif")).native(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(codes.type(), CV_16UC3);
    EXPECT_EQ(codes.cols, region.width());
    EXPECT_EQ(codes.rows, region.height());
    std::vector<double> errors;
    for (int y = 0; y < codes.rows; ++y)
        for (int x = 0; x < codes.cols; ++x) {
            const int sx = x + int(region.crop_box[0]), sy = y + int(region.crop_box[1]);
            if (std::hypot(sx - cx, sy - cy) > radius) continue;
            const cv::Vec3w c = codes.at<cv::Vec3w>(y, x);  // stored BGR
            const cv::Vec3d n(c[2] / 32767.0 - 1.0, c[1] / 32767.0 - 1.0, c[0] / 32767.0 - 1.0);
            const cv::Vec3d t = scene.normals.at<cv::Vec3d>(sy, sx);
            const double cosine = n.dot(t) / cv::norm(n) / cv::norm(t);
            errors.push_back(std::acos(std::clamp(cosine, -1.0, 1.0)) * 180.0 / M_PI);
        }
    std::sort(errors.begin(), errors.end());
    return errors;
}

// Runs the real program; standard error is captured, standard streams closed when asked,
// standard output a pipe without reader when asked.
int spawn_program(const std::vector<std::string>& args, bool close_std, std::string* err_text,
                  bool readerless_stdout = false) {
    int err_pipe[2], out_pipe[2];
    EXPECT_EQ(::pipe(err_pipe), 0);
    EXPECT_EQ(::pipe(out_pipe), 0);
    if (readerless_stdout) ::close(out_pipe[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (close_std) {
        for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addclose(&actions, fd);
    } else {
        if (readerless_stdout) {
            posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        } else {
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        }
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    }
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "morvane-capture").native();
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(err_pipe[1]);
    ::close(out_pipe[1]);
    if (!readerless_stdout) ::close(out_pipe[0]);
    std::string err;
    char b[4096];
    ssize_t n;
    while ((n = ::read(err_pipe[0], b, sizeof b)) > 0) err.append(b, size_t(n));
    ::close(err_pipe[0]);
    if (err_text) *err_text = err;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(DatasetRun, StatusesOfTheRealProgram) {
    mc::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "sphere";
    write_sphere_dataset(root, 96, 72);

    // Without standard streams the job completes, and no progress text lands in a file.
    EXPECT_EQ(spawn_program({root.native(), "--nodepth"}, true, nullptr), 0);
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content.find("discovery: "), std::string::npos) << e.path();
    }
    EXPECT_TRUE(fs::is_regular_file(root / "Ouput_Full_Res" / "sphere_0_normal.tif"));

    // Standard output whose reader is gone: the first progress line fails the job (status 1)
    // and the previous set stays.
    const auto before = tree_listing(root / "Ouput_Full_Res");
    std::string err;
    EXPECT_EQ(spawn_program({root.native()}, false, &err, true), 1);
    EXPECT_NE(err.find("unexpected error: system_error: "), std::string::npos) << err;
    EXPECT_EQ(tree_listing(root / "Ouput_Full_Res"), before);

    // A broken light calibration: one clear error line, status 2.
    { std::ofstream(root / "lights" / "lights.txt") << "0 0 1\n"; }
    EXPECT_EQ(spawn_program({root.native()}, false, &err), 2);
    EXPECT_TRUE(err.starts_with("error: ") && err.find('\n') == err.size() - 1) << err;

    // A file where the "lights" folder belongs: refused in words, status 2.
    fs::remove_all(root / "lights");
    { std::ofstream(root / "lights") << "not a folder"; }
    EXPECT_EQ(spawn_program({root.native()}, false, &err), 2);
    EXPECT_EQ(err, "error: " + (root / "lights").native() + " is a file where a folder belongs\n");
}

TEST(DatasetRun, NormalsMatchTheRenderedSphere) {
    mc::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "sphere";
    const mt::RenderedScene scene = write_sphere_dataset(root, 200, 150);
    std::string out;
    ASSERT_EQ(run_cli({root.native()}, &out), 0);
    const fs::path result = root / "Ouput_Full_Res";
    for (const char* name : {"sphere_0_normal.tif", "sphere_0_albedo.exr", "sphere_0_displacement.exr",
                             "sphere_0_normal.flat-broad-59px.tif", "sphere_0_normal.flat-medium-15px.tif",
                             "sphere_0_normal.flat-fine-7px.tif", "sphere_0_normal.flat-detail-3px.tif"}) {
        EXPECT_TRUE(fs::is_regular_file(result / name)) << name << "\n" << out;
    }
    EXPECT_NE(out.find("light calibration: " + (root / "lights" / "lights.txt").native() + "\n"), std::string::npos);

    // Inside the sphere, away from its grazing rim.
    const std::vector<double> errors = normal_errors(root, scene, "sphere_0", 100.0, 75.0, 0.8 * 60.0);
    ASSERT_GT(errors.size(), 1000u);
    EXPECT_LT(errors[errors.size() / 2], 0.05);
    EXPECT_LT(errors.back(), 0.5);
}

// One worker and sixteen write the same bytes into every output file: capture mask, flat
// reference, several strips, four levels and a displacement from a level.
TEST(DatasetRun, SameFilesForEveryWorkerCount) {
    mc::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "sphere";
    write_sphere_dataset(root, 520, 360);
    write_flat_reference(root, 520, 360);
    std::map<std::string, std::string> first;
    for (const std::string workers : {"1", "16"}) {
        std::string out;
        ASSERT_EQ(run_cli({root.native(), "--workers", workers, "--strip_height", "100", "--depth-source", "medium"}, &out),
                  0);
        auto files = folder_files(root / "Ouput_Full_Res");
        EXPECT_EQ(files.size(), 7u) << out;
        EXPECT_TRUE(files.count("sphere_0_displacement.flat-medium-35px.exr")) << out;
        if (first.empty()) {
            first = std::move(files);
            continue;
        }
        ASSERT_EQ(files.size(), first.size());
        for (const auto& [name, bytes] : first) EXPECT_TRUE(files[name] == bytes) << name << " differs with " << workers << " workers";
    }
}

// The job takes the staged normal map from the codes it wrote: its levels and displacement are
// those that reading the published normal map gives.
TEST(DatasetRun, LevelsAndDisplacementAsFromTheNormalMapFile) {
    mc::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "sphere";
    write_sphere_dataset(root, 200, 150);
    ASSERT_EQ(run_cli({root.native(), "--flat-level", "fine"}), 0);
    const fs::path out = root / "Ouput_Full_Res";
    const fs::path normal = out / "sphere_0_normal.tif";
    const mc::ProcessingRegion region = mc::load_processing_region(root / "object_mask.png", 0);

    const mc::PreparedFlattening prepared = mc::prepare_flattening(normal, std::nullopt, false);
    mc::write_prepared_flattened_normal(prepared, 7, dir / "fine.tif", region.mask);
    EXPECT_TRUE(read_file(dir / "fine.tif") == read_file(out / "sphere_0_normal.flat-fine-7px.tif"));

    cv::Mat depth = mc::integrate_normals_fft(mc::read_encoded_normal(normal), 0, {});
    depth.setTo(0.0f, region.mask == 0);
    mc::write_exr(dir / "displacement.exr", depth);
    EXPECT_TRUE(read_file(dir / "displacement.exr") == read_file(out / "sphere_0_displacement.exr"));
}

TEST(DatasetRun, LightsFromTheProbe) {
    mc::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "probe";
    const mt::RenderedScene scene = write_sphere_dataset(root, 1400, 960, true);
    std::string out;
    ASSERT_EQ(run_cli({root.native(), "--nodepth", "--noflat"}, &out), 0);
    EXPECT_NE(out.find("calibration: Creating light calibration from the selected probe\n"
                       "calibration: Finding probe highlight - IMG_0001.tif [1/12]\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Light calibration ready"), std::string::npos);
    EXPECT_NE(out.find("light calibration: " + (root / "lights" / "light_calibration.json").native() + "\n"),
              std::string::npos);
    EXPECT_TRUE(fs::is_regular_file(root / "lights" / "lights.txt"));
    const std::vector<double> errors = normal_errors(root, scene, "probe_0", 420.0, 480.0, 0.8 * 288.0);
    ASSERT_GT(errors.size(), 1000u);
    // Light directions read from a probe preview carry up to half a preview pixel of offset
    // (under 0.1 degrees of light direction for a probe of radius 288).
    std::printf("angular error inside 0.8 radius: median %.4f, 99%% %.4f, max %.4f deg\n", errors[errors.size() / 2],
                errors[errors.size() * 99 / 100], errors.back());
    EXPECT_LT(errors[errors.size() / 2], 0.3);
    EXPECT_LT(errors[errors.size() * 99 / 100], 0.5);
}

TEST(DatasetRun, InterruptWhileStagedOutputsAreWritten) {
    mc::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "sphere";
    write_sphere_dataset(root, 96, 72);
    ASSERT_EQ(run_cli({root.native()}), 0);
    const auto before = tree_listing(root / "Ouput_Full_Res");
    // Ctrl+C arrives while the albedo is written into the staging folder.
    mc::detail::PipelineServices services = mc::detail::default_services();
    const auto real_write_exr = services.write_exr;
    services.write_exr = [&](const fs::path& path, const cv::Mat& pixels) {
        ::raise(SIGINT);
        real_write_exr(path, pixels);
    };
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(mc::cli::main(std::vector<std::string>{root.native()}, {out, err}, &services), 130);
    std::fclose(out);
    std::fclose(err);
    EXPECT_EQ(tree_listing(root / "Ouput_Full_Res"), before);  // no staging folder left either
}

TEST(DatasetRun, InterruptKeepsThePreviousOutputSet) {
    mc::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "sphere";
    write_sphere_dataset(root, 640, 480);
    ASSERT_EQ(run_cli({root.native(), "--nodepth"}), 0);
    const auto before = tree_listing(root / "Ouput_Full_Res");

    int out_pipe[2], err_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    ASSERT_EQ(::pipe(err_pipe), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
    posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
    const std::string program = (fs::read_symlink("/proc/self/exe").parent_path() / "morvane-capture").native();
    const std::string dataset = root.native();
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(dataset.c_str()), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // Interrupt at the first preprocessing line.
    std::string out;
    char c;
    bool sent = false;
    while (::read(out_pipe[0], &c, 1) == 1) {
        out += c;
        if (!sent && c == '\n' && out.find("preprocessing: ") != std::string::npos) {
            ::kill(pid, SIGINT);
            sent = true;
        }
    }
    std::string err;
    char b[4096];
    ssize_t n;
    while ((n = ::read(err_pipe[0], b, sizeof b)) > 0) err.append(b, size_t(n));
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(sent) << out;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 130) << out << err;
    EXPECT_EQ(err, "\nProcessing interrupted. Existing completed outputs were kept.\n");
    EXPECT_EQ(tree_listing(root / "Ouput_Full_Res"), before);
}

TEST(DatasetRun, NoWriteFollowsALinkOutOfTheDataset) {
    mc::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "probe";
    const fs::path outside = fs::canonical(dir.path()) / "outside";
    fs::create_directories(outside);
    // A probe calibration (previews, both calibration files), the state file, the strip cache,
    // the diagnostics and an output set: every kind of file a job writes inside a dataset.
    write_sphere_dataset(root, 240, 160, true);
    const auto inputs = tree_listing(root);
    ASSERT_EQ(run_cli({root.native(), "--save-intermediates"}), 0);
    std::vector<fs::path> written;
    for (const auto& [relative, value] : tree_listing(root)) {
        // The two lock files are opened, never written; a link there fails the job (below).
        if (value != "dir" && !inputs.count(relative) && !relative.ends_with(".lock")) written.push_back(root / relative);
    }
    auto has = [&](const std::string& part) {
        return std::any_of(written.begin(), written.end(), [&](const fs::path& p) { return p.native().find(part) != std::string::npos; });
    };
    for (const char* part : {"/lights/probe_previews/0001_IMG_0001_probe.jpg", "/lights/light_calibration.json",
                             "/lights/lights.txt", "/.morvane/dataset.json", "/.morvane-cache/", "/shadows/",
                             "/corrected/", "/Ouput_Full_Res/probe_0_normal.tif"})
        ASSERT_TRUE(has(part)) << part;

    // Each of them becomes a link to a file outside the dataset. The calibration files point
    // at nothing (a file there would be read as the calibration): no write may create it.
    std::map<fs::path, fs::path> targets;
    for (size_t i = 0; i < written.size(); ++i) {
        const fs::path& p = written[i];
        const bool calibration = p.parent_path().filename() == "lights";
        const fs::path target = outside / ("target_" + std::to_string(i) + (calibration ? ".missing" : ""));
        if (!calibration) mt::write_file(target, "outside " + std::to_string(i));
        fs::remove(p);
        fs::create_symlink(target, p);
        targets[p] = target;
    }
    const auto outside_before = tree_listing(outside);
    // The output links stop the publication; everything else is written before it.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    EXPECT_EQ(mc::cli::main(std::vector<std::string>{root.native(), "--save-intermediates"}, {out, err}), 2);
    std::rewind(err);
    char b[4096];
    const std::string errors(b, std::fread(b, 1, sizeof b, err));
    std::fclose(out);
    std::fclose(err);
    EXPECT_TRUE(errors.starts_with("error: Managed output path is a symbolic link and was not changed: ")) << errors;
    EXPECT_EQ(tree_listing(outside), outside_before);

    // The output folder's lock file, too.
    fs::remove(root / "Ouput_Full_Res" / ".morvane-stage.lock");
    fs::create_symlink(outside / "lock.missing", root / "Ouput_Full_Res" / ".morvane-stage.lock");
    std::string ignored;
    EXPECT_EQ(run_cli({root.native(), "--nodepth"}, &ignored, false), 2);
    EXPECT_FALSE(fs::exists(fs::symlink_status(outside / "lock.missing")));
}

TEST(DatasetRun, AFullDiskNamesTheOutputAndTheReason) {
    mc::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "sphere";
    write_sphere_dataset(root, 96, 72);
    ASSERT_EQ(run_cli({root.native()}), 0);
    const fs::path out = root / "Ouput_Full_Res";
    const auto before = tree_listing(out);
    const std::string full = std::error_code(ENOSPC, std::generic_category()).message();
    std::string flattened;
    for (const auto& [name, value] : before)
        if (name.find(".flat-fine-") != std::string::npos) flattened = name;
    for (const std::string& name :
         std::vector<std::string>{"sphere_0_normal.tif", "sphere_0_albedo.exr", flattened, "sphere_0_displacement.exr"}) {
        // The disk fills up while this output is written into the staging folder.
        const std::string temporary_start = "." + name.substr(0, name.rfind('.')) + ".";
        mc::support::ScopedFsFaultHook hook([&](mc::support::FsOp op, const fs::path& p) {
            if (op == mc::support::FsOp::write && p.parent_path().filename().native().starts_with(".morvane-stage-") &&
                p.filename().native().starts_with(temporary_start))
                throw std::system_error(ENOSPC, std::generic_category(), "write");
        });
        std::string errors;
        EXPECT_EQ(run_cli({root.native()}, &errors, false), 2) << name;
        EXPECT_TRUE(errors.ends_with("error: Could not write " + name + " in " + out.native() + ": " + full + "\n"))
            << errors;
        EXPECT_TRUE(tree_listing(out) == before) << name;
    }
}

// The cache's own folders replaced by something else give way, once, and the run writes what
// it writes with a sound cache; a lock path of the wrong type is named.
TEST(DatasetRun, CacheFoldersOfTheWrongTypeGiveWay) {
    mc::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "sphere";
    write_sphere_dataset(root, 96, 72);
    ASSERT_EQ(run_cli({root.native(), "--nodepth"}), 0);
    const auto outputs = folder_files(root / "Ouput_Full_Res");
    const fs::path own = root / ".morvane-cache";
    for (const fs::path& place : {own, own / "processed-v2"}) {
        fs::remove_all(own);
        fs::create_directories(place.parent_path());
        mt::write_file(place, "not a folder");
        ASSERT_EQ(run_cli({root.native(), "--nodepth"}), 0) << place;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(own / "processed-v2"))) << place;
        EXPECT_TRUE(folder_files(root / "Ouput_Full_Res") == outputs) << place;
    }
    fs::remove(own / ".lock");
    fs::create_directory(own / ".lock");
    std::string errors;
    EXPECT_EQ(run_cli({root.native(), "--nodepth"}, &errors, false), 2);
    EXPECT_TRUE(errors.ends_with("error: Could not open the processing cache lock " + (own / ".lock").native() + ": " +
                                 std::error_code(EISDIR, std::generic_category()).message() + "\n"))
        << errors;
}

// Cache entries whose image and metadata agree on a shape their captures do not give (edited, or
// copied in from another dataset) are prepared again: the outputs are a clean run's.
TEST(DatasetRun, CacheEntriesOfAnotherShapeArePreparedAgain) {
    mc::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "sphere";
    write_sphere_dataset(root, 64, 48);
    ASSERT_EQ(run_cli({root.native(), "--nodepth"}), 0);
    const auto outputs = folder_files(root / "Ouput_Full_Res");
    for (const std::vector<int64_t>& shape : {std::vector<int64_t>{96, 128, 3}, {48, 64, 1}, {64, 48, 3}}) {
        for (const auto& bucket : fs::directory_iterator(root / mc::STRIP_CACHE_DIRECTORY)) {
            for (const auto& entry : fs::directory_iterator(bucket.path())) mt::reshape_entry(entry.path(), shape);
        }
        std::string errors;
        EXPECT_EQ(run_cli({root.native(), "--nodepth"}, &errors, false), 0) << errors;
        EXPECT_TRUE(folder_files(root / "Ouput_Full_Res") == outputs) << shape[0] << " " << shape[1] << " " << shape[2];
    }
}

// The same for the probe previews a calibration from the probe writes.
TEST(DatasetRun, AFullDiskNamesTheProbePreviewAndTheReason) {
    mc::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "probe";
    write_sphere_dataset(root, 240, 120, true);
    const fs::path previews = root / "lights" / "probe_previews";
    mc::support::ScopedFsFaultHook hook([&](mc::support::FsOp op, const fs::path& p) {
        if (op == mc::support::FsOp::write && p.parent_path() == previews)
            throw std::system_error(ENOSPC, std::generic_category(), "write");
    });
    std::string errors;
    EXPECT_EQ(run_cli({root.native(), "--nodepth", "--noflat"}, &errors, false), 2);
    EXPECT_TRUE(errors.ends_with("error: Could not write 0001_IMG_0001_probe.jpg in " + previews.native() + ": " +
                                 std::error_code(ENOSPC, std::generic_category()).message() + "\n"))
        << errors;
}

TEST(DatasetRun, InterruptDuringPublicationRollsBackUntilTheLastNewFile) {
    mc::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "sphere";
    write_sphere_dataset(root, 96, 72);
    ASSERT_EQ(run_cli({root.native(), "--noflat"}), 0);
    const fs::path out = root / "Ouput_Full_Res";
    const std::string interrupted = "\nProcessing interrupted. Existing completed outputs were kept.\n";
    // A warm run moves three files out and three new ones in. Ctrl+C arriving before the
    // first move (k = 0) or during any but the last rolls back and says so; arriving during the
    // last move, it finds the set published: the run has succeeded.
    for (int k = 0; k <= 6; ++k) {
        const auto before = tree_listing(out);
        int moves = 0;
        mc::support::ScopedFsFaultHook hook([&](mc::support::FsOp op, const fs::path& p) {
            if (k == 0 && op == mc::support::FsOp::create_directories && p.filename() == "previous") ::raise(SIGINT);
            const bool move = op == mc::support::FsOp::rename && !p.filename().native().starts_with(".") &&
                              (p.parent_path() == out || p.parent_path().filename().native().starts_with(".morvane-stage-"));
            if (move && ++moves == k) ::raise(SIGINT);
        });
        std::FILE* out_file = std::tmpfile();
        std::FILE* err_file = std::tmpfile();
        const int status = mc::cli::main(std::vector<std::string>{root.native(), "--noflat"}, {out_file, err_file});
        std::rewind(out_file);
        std::rewind(err_file);
        char b[8192];
        const std::string text(b, std::fread(b, 1, sizeof b, out_file));
        const std::string errors(b, std::fread(b, 1, sizeof b, err_file));
        std::fclose(out_file);
        std::fclose(err_file);
        if (k < 6) {
            EXPECT_EQ(status, 130) << k;
            EXPECT_EQ(errors, interrupted) << k;
            EXPECT_TRUE(tree_listing(out) == before) << k;
        } else {
            EXPECT_EQ(status, 0) << errors;
            EXPECT_NE(text.find("normal: " + (out / "sphere_0_normal.tif").native() + "\n"), std::string::npos) << text;
            EXPECT_FALSE(tree_listing(out) == before);
            for (const auto& e : fs::directory_iterator(out))
                EXPECT_FALSE(e.path().filename().native().starts_with(".morvane-stage-")) << e.path();
        }
    }
}

TEST(DatasetRun, DisplacementFromAFlattenedLevelOnAFirstRun) {
    mc::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "sphere";
    write_sphere_dataset(root, 96, 72);
    // No earlier set: the level exists only in the staging folder when the displacement is made.
    std::string out_text;
    ASSERT_EQ(run_cli({root.native(), "--depth-source", "fine"}, &out_text), 0);
    const fs::path out = root / "Ouput_Full_Res";
    fs::path fine, displacement;
    for (const auto& e : fs::directory_iterator(out)) {
        const std::string name = e.path().filename().native();
        if (name.starts_with("sphere_0_normal.flat-fine-")) fine = e.path();
        if (name.starts_with("sphere_0_displacement")) displacement = e.path();
    }
    ASSERT_FALSE(fine.empty());
    const std::string level = fine.filename().native().substr(std::string("sphere_0_normal.").size());
    EXPECT_EQ(displacement, out / ("sphere_0_displacement." + level.substr(0, level.size() - 4) + ".exr"));
    EXPECT_NE(out_text.find("depth: Creating displacement from " + fine.filename().native() + "\n"), std::string::npos);

    // It is the fine level integrated (and nothing outside the capture mask), not the normal map.
    const mc::ArrayBackend backend = mc::resolve_backend(mc::BackendName::CPU);
    const cv::Mat mask = mc::load_processing_region(root / "object_mask.png", 0).mask;
    auto integrated = [&](const fs::path& normal) {
        cv::Mat depth = mc::integrate_normals_fft(mc::read_encoded_normal(normal), 0, backend);
        depth.setTo(0.0f, mask == 0);
        return depth;
    };
    cv::Mat got;
    cv::extractChannel(mc::read_exr(displacement), got, 0);
    EXPECT_EQ(cv::norm(got, integrated(fine), cv::NORM_INF), 0.0);
    EXPECT_GT(cv::norm(got, integrated(out / "sphere_0_normal.tif"), cv::NORM_INF), 0.01);
}

TEST(DatasetRun, TheSampleDisplacementShowsItsShapes) {
    mc::testing::TempDir dir;
    const fs::path root = fs::canonical(dir.path()) / "sample";
    mt::write_dataset(root, mt::render_scene(mt::sample_spec(), false), mt::sample_write_options());
    ASSERT_EQ(run_cli({root.native()}), 0);
    cv::Mat depth;
    cv::extractChannel(mc::read_exr(root / "Ouput_Full_Res" / "sample_0_displacement.exr"), depth, 0);
    const cv::Mat mask = mc::load_processing_region(root / "object_mask.png", 0).mask;
    std::vector<float> inside;
    for (int y = 0; y < depth.rows; ++y)
        for (int x = 0; x < depth.cols; ++x)
            if (mask.at<uint8_t>(y, x)) inside.push_back(depth.at<float>(y, x));
    std::sort(inside.begin(), inside.end());
    // With the sphere's grazing rim in the capture mask, one rim pixel took the top of the
    // range and everything else lay within 0.50 to 0.52.
    const float low = inside[inside.size() / 20], high = inside[inside.size() * 19 / 20];
    EXPECT_GT(high - low, 0.2f) << low << " .. " << high;
}
