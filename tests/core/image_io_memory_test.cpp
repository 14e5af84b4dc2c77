// Images whose header declares more pixels than the memory budget can hold are refused from the
// header, before anything of their size is allocated: the normal-map file job of the console
// program and every reader of a dataset (captures, masks, the flat reference, previews).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "morvane_capture/cli.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/flatten.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/material.h"
#include "morvane_capture/preprocessing_detail.h"
#include "morvane_capture/support/memory_budget.h"
#include "support/image_fixtures.h"
#include "support/test_paths.h"

namespace mc = morvane_capture;
namespace fs = std::filesystem;
using namespace mc::testing;

namespace {

constexpr uint64_t GIB = uint64_t{1} << 30;

// A field of /proc/self/status in bytes ("VmRSS": resident now; "VmHWM": its peak).
uint64_t status_bytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
    ADD_FAILURE() << field << " missing";
    return 0;
}

// How far the resident memory rose above where it was while `f` ran. The peak is reset first,
// so that what earlier work of the process held does not hide it.
uint64_t resident_growth(const std::function<void()>& f) {
    std::ofstream("/proc/self/clear_refs") << "5";
    const uint64_t before = status_bytes("VmRSS");
    f();
    const uint64_t peak = status_bytes("VmHWM");
    return peak > before ? peak - before : 0;
}

struct CapturedErr {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ~CapturedErr() {
        std::fclose(out);
        std::fclose(err);
    }
    std::string err_text() {
        std::fflush(err);
        std::rewind(err);
        std::string text;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, err)) > 0;) text.append(buf, n);
        return text;
    }
};

}  // namespace

TEST(DecodeMemory, TheNormalMapJobRefusesWhatItsBudgetCannotHold) {
    TempDir dir;
    write_jpeg_header_only(dir / "scan_normal.jpg", 30000, 30000);
    write_png_header_only(dir / "map_normal.png", 6000, 4000, 16);
    const std::string map = (dir / "map_normal.png").native();
    struct Case {
        std::string file;
        std::vector<std::string> switches;
        uint64_t budget;
        std::string err;
    };
    // The job holds the decode (the file, the samples as stored and as RGB), the map in floats
    // (12 bytes a pixel) and one flattened level (24) or the displacement's transforms (12) at
    // the size it works at: 42 bytes a pixel of an 8-bit JPEG, 48 of a 16-bit PNG.
    const std::vector<Case> cases = {
        {"scan_normal.jpg", {"--generateflat", "--generatedepth"}, GIB,
         "error: Image scan_normal.jpg is 30,000 \u00d7 30,000 pixels and needs 35.3 GiB of memory to process; "
         "the memory budget of this run is 1.0 GiB.\n"},
        {"map_normal.png", {"--generateflat", "--generatedepth"}, GIB,
         "error: Image map_normal.png is 6,000 \u00d7 4,000 pixels and needs 1.1 GiB of memory to process; "
         "the memory budget of this run is 1.0 GiB.\n"},
        // A 24-megapixel 16-bit map fits a budget of 2 GiB, and at 1000 pixels it fits 1 GiB (its
        // levels and transforms are at that size): the decoder is reached, and it finds no pixels.
        {"map_normal.png", {"--generateflat", "--generatedepth"}, 2 * GIB,
         "error: OpenCV could not read PNG image: " + map + "\n"},
        {"map_normal.png", {"--generateflat", "--generatedepth", "--resolution", "1000"}, GIB,
         "error: OpenCV could not read PNG image: " + map + "\n"},
    };
    for (const Case& c : cases) {
        const mc::support::ScopedMemoryBudget budget(c.budget);
        std::vector<std::string> args{(dir / c.file).native()};
        args.insert(args.end(), c.switches.begin(), c.switches.end());
        CapturedErr io;
        int status = -1;
        const uint64_t growth = resident_growth([&] { status = mc::cli::main(args, {io.out, io.err}); });
        EXPECT_EQ(status, 2) << c.file;
        EXPECT_EQ(io.err_text(), c.err);
        // Decoding 30000 x 30000 pixels would take 2.7 GB at once.
        EXPECT_LT(growth, uint64_t{64} << 20) << c.file;
        // A refusal comes before anything is created beside the input.
        if (c.err.find(" of memory ") != std::string::npos) {
            EXPECT_EQ(sorted_names(dir.path()), (std::vector<std::string>{"map_normal.png", "scan_normal.jpg"}));
        }
    }
}

TEST(DecodeMemory, DatasetReadersRefuseBeforeDecoding) {
    TempDir dir;
    write_png_header_only(dir / "IMG_0001.png", 20000, 10000, 16);
    write_png_header_only(dir / "object_mask.png", 30000, 30000);
    write_png_header_only(dir / "probe_mask.png", 30000, 30000);
    write_png_header_only(dir / "flat_reference.png", 30000, 30000);
    write_dng(dir / "camera.dng");
    struct Case {
        std::string what;
        uint64_t budget;
        std::function<void()> read;
        std::string message;
    };
    // Each reader counts the decode (the file, the samples as stored and as RGB) and what its
    // step holds beside it, per pixel: a capture's float working image 12, a capture mask's float
    // channels and grey 16, a probe mask's grey 1, a normal map's floats 12, a preview nothing.
    // LibRaw holds 22 bytes a pixel of the raw image.
    const std::vector<Case> cases = {
        {"capture", GIB, [&] { mc::detail::preprocess_full_image(dir / "IMG_0001.png", std::nullopt, 0, 2.2); },
         "Image IMG_0001.png is 20,000 \u00d7 10,000 pixels and needs 4.5 GiB of memory to process; the memory "
         "budget of this run is 1.0 GiB."},
        {"capture mask", GIB, [&] { mc::load_processing_region(dir / "object_mask.png", 0); },
         "Image object_mask.png is 30,000 \u00d7 30,000 pixels and needs 18.5 GiB of memory to process; the memory "
         "budget of this run is 1.0 GiB."},
        {"probe mask", GIB, [&] { mc::read_stored_grey8(dir / "probe_mask.png"); },
         "Image probe_mask.png is 30,000 \u00d7 30,000 pixels and needs 5.9 GiB of memory to process; the memory "
         "budget of this run is 1.0 GiB."},
        {"flat reference", GIB, [&] { mc::read_encoded_normal(dir / "flat_reference.png"); },
         "Image flat_reference.png is 30,000 \u00d7 30,000 pixels and needs 15.1 GiB of memory to process; the memory "
         "budget of this run is 1.0 GiB."},
        {"preview", GIB, [&] { mc::read_image(dir / "IMG_0001.png"); },
         "Image IMG_0001.png is 20,000 \u00d7 10,000 pixels and needs 2.3 GiB of memory to process; the memory "
         "budget of this run is 1.0 GiB."},
        {"camera raw", 64 * 1024, [&] { mc::read_image(dir / "camera.dng"); },
         "Image camera.dng is 64 \u00d7 48 pixels and needs 66 KiB of memory to process; the memory budget of this "
         "run is 64 KiB."},
    };
    for (const Case& c : cases) {
        const mc::support::ScopedMemoryBudget budget(c.budget);
        std::string message;
        const uint64_t growth = resident_growth([&] { message = error_message<mc::DatasetError>(c.read); });
        EXPECT_EQ(message, c.message) << c.what;
        EXPECT_LT(growth, uint64_t{64} << 20) << c.what;
    }
}
