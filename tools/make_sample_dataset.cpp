// Renders the default sample dataset: a sphere and a relief under 12 lights, a mirror probe
// sphere on a grey card with its mask, and no light calibration, so processing computes the
// lights from the probe. Usage: make_sample_dataset <folder> [--format png8|png16|jpeg|tiff16] [--flat]
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "support/renderer.h"

namespace mt = morvane_capture::testing;

// Parses the arguments in one pass over the sample defaults, checks the target folder, then
// renders the scene and writes it out. Nothing is rendered or written until the arguments and the
// folder have passed. The exit status is 0 on success or help, 2 for bad arguments, and 1 for a
// conflicting folder or an exception.
int main(int argc, char** argv) {
    const char* usage = "usage: make_sample_dataset <folder> [--format png8|png16|jpeg|tiff16] [--flat]\n";
    std::filesystem::path folder;
    mt::RenderSpec spec = mt::sample_spec();
    mt::WriteOptions options = mt::sample_write_options();
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A trailing --format with no value fails this test and, starting with a dash, ends in the
        // usage error below.
        if (a == "--format" && i + 1 < argc) {
            const std::string f = argv[++i];
            if (f == "png8") options.format = mt::CaptureFormat::Png8;
            else if (f == "png16") options.format = mt::CaptureFormat::Png16;
            else if (f == "jpeg") options.format = mt::CaptureFormat::Jpeg8;
            else if (f == "tiff16") options.format = mt::CaptureFormat::Tiff16;
            else { std::fputs(usage, stderr); return 2; }
        } else if (a == "--flat") {
            // The flag touches both stages: the vignette goes into the render, the calibration
            // setting into the writing.
            spec.vignette = mt::VignetteSpec{};
            options.flat_calibration = true;
        } else if (a == "-h" || a == "--help") {
            std::fputs(usage, stdout);
            // Arguments are read in order, so help wins over mistakes after it but not before it.
            return 0;
        } else if (!a.empty() && a[0] != '-' && folder.empty()) {
            // Only the first plain argument is taken; a second one, or an empty one, is a usage
            // error.
            folder = a;
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
    }
    if (folder.empty()) { std::fputs(usage, stderr); return 2; }
    try {
        // Captures of another format left by an earlier run would join this dataset's captures.
        std::error_code ec;
        // With the error code overload a missing folder just gives false, and the check is
        // skipped.
        if (std::filesystem::is_directory(folder, ec)) {
            const std::string suffix = mt::capture_suffix(options.format);
            for (const auto& entry : std::filesystem::directory_iterator(folder)) {
                const std::string name = entry.path().filename().string();
                // Both conditions must hold, so unrelated files and captures with the same suffix
                // do not stop the run. extension() keeps its leading dot, which the suffix must
                // have too.
                if (name.rfind(options.capture_prefix, 0) == 0 && entry.path().extension() != suffix) {
                    std::fprintf(stderr, "make_sample_dataset: %s already holds %s from another format; "
                                 "remove it or choose another folder\n", folder.string().c_str(), name.c_str());
                    return 1;
                }
            }
        }
        const mt::RenderedScene scene = mt::render_scene(spec, false);
        const auto paths = mt::write_dataset(folder, scene, options);
        std::printf("Rendered %zu captures (%d x %d) with object_mask.png and probe_mask.png into %s\n",
                    paths.size(), spec.width, spec.height, folder.string().c_str());
        std::printf("Ground truth (lights, normals, albedo) is in %s\n", (folder / "ground_truth").string().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_sample_dataset: %s\n", e.what());
        return 1;
    }
    return 0;
}
