// The memory check made before an image is decoded. A header can declare a size that its file
// does not hold (a few kilobytes claiming 30000 x 30000 pixels): what the decode and the step
// reading the image would hold is worked out from the header and compared with the memory
// budget of the run, the one the parallel stages share, so that such a file is refused at once
// instead of taking the machine's memory.
#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/image_io_detail.h"
#include "morvane_capture/support/memory_budget.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/text.h"
#include "morvane_capture/support/unicode.h"

namespace morvane_capture {

namespace detail {

namespace {

constexpr double BYTES_PER_KIB = 1024.0;
constexpr double BYTES_PER_MIB = 1048576.0;
constexpr double BYTES_PER_GIB = 1073741824.0;

// GiB to a tenth, smaller amounts in whole MiB or KiB. The memory needed is rounded up and the
// budget down, so that a refusal never shows the two as equal.
std::string memory_text(uint64_t bytes, bool round_up) {
    const auto rounded = [round_up](double v) { return round_up ? std::ceil(v) : std::floor(v); };
    const double b = static_cast<double>(bytes);
    if (b >= BYTES_PER_GIB) return support::format_fixed(rounded(b / BYTES_PER_GIB * 10.0) / 10.0, 1) + " GiB";
    if (b >= BYTES_PER_MIB) return support::format_fixed(rounded(b / BYTES_PER_MIB), 0) + " MiB";
    return support::format_fixed(rounded(b / BYTES_PER_KIB), 0) + " KiB";
}

uint64_t pixel_count(int64_t width, int64_t height) {
    return static_cast<uint64_t>(std::max<int64_t>(width, 0)) * static_cast<uint64_t>(std::max<int64_t>(height, 0));
}

uint64_t file_bytes(const fs::path& path) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    return ec ? 0 : static_cast<uint64_t>(size);
}

}  // namespace

uint64_t decode_memory_bytes(const ImageHeader& header, uint64_t file_bytes, int result_sample_bytes) {
    const uint64_t pixels = pixel_count(header.width, header.height);
    const uint64_t stored = pixels * static_cast<uint64_t>(std::max(header.channels, 1)) *
                            static_cast<uint64_t>(std::max(header.sample_bytes, 1));
    const uint64_t result = pixels * 3 * static_cast<uint64_t>(std::max(result_sample_bytes, 1));
    return file_bytes + stored + result;
}

void require_memory(const fs::path& path, int64_t width, int64_t height, uint64_t needed) {
    const uint64_t budget = support::memory_budget_bytes();
    if (needed <= budget) return;
    // Named as the budget, not as what is free: it is a share of the machine or of the limits
    // set on the process, whatever other programs hold at the moment.
    throw DatasetError("Image " + support::name_text(support::path_name(path)) + " is " +
                       support::group_thousands(width) + " \u00d7 " + support::group_thousands(height) +
                       " pixels and needs " + memory_text(needed, true) + " of memory to process; " +
                       "the memory budget of this run is " + memory_text(budget, false) + ".");
}

void require_decode_memory(const fs::path& path, const ImageHeader& header, int result_sample_bytes,
                           const WorkingBytes& working_bytes) {
    uint64_t needed = decode_memory_bytes(header, file_bytes(path), result_sample_bytes);
    if (working_bytes) needed += working_bytes(header.width, header.height);
    require_memory(path, header.width, header.height, needed);
}

}  // namespace detail

WorkingBytes working_bytes_per_pixel(uint64_t bytes_per_pixel) {
    return [bytes_per_pixel](int64_t width, int64_t height) {
        return bytes_per_pixel * detail::pixel_count(width, height);
    };
}

void require_memory_to_decode(const fs::path& path, const WorkingBytes& working_bytes) {
    const fs::path resolved = support::resolve_path(path);
    ImageHeader header;
    try {
        header = open_image(resolved);
    } catch (const DatasetError&) {
        throw;
    } catch (const std::system_error&) {
        return;
    } catch (const std::invalid_argument&) {
        return;
    }
    // PNG and TIFF files keep their depth; everything else is decoded at 8 bits.
    const int result_sample_bytes = detail::has_depth_preserving_suffix(resolved) ? header.sample_bytes : 1;
    detail::require_decode_memory(resolved, header, result_sample_bytes, working_bytes);
}

}  // namespace morvane_capture
