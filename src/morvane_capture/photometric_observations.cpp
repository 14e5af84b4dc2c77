// The observation-validity files written beside a dataset when intermediates are saved.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/photometric_detail.h"
#include "morvane_capture/preprocessing.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/ids.h"
#include "morvane_capture/support/json_writer.h"
#include "morvane_capture/support/npy.h"
#include "morvane_capture/support/paths.h"

namespace morvane_capture::detail {

namespace {

// Saves, for one dataset directory, which captures were used at each pixel: the packed mask words
// as a NumPy array, a JSON description of how to read them, and a PNG preview of the rejected
// share. write_observation_mask drives the other helpers. It writes array and metadata under
// temporary names through OpenFile, closes both, renames them into place, and then builds the
// preview from the mask in memory. On failure the temporaries are removed before the error goes
// on.
constexpr int64_t PREVIEW_LONG_EDGE = 1024;

// Closes a descriptor that an error left open; the close result no longer matters then.
class OpenFile {
public:
    explicit OpenFile(const fs::path& path) : path_(path), fd_(support::open_exclusive(path)) {}
    ~OpenFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }
    // Forgets the descriptor before closing it, so that if close_fd throws, the destructor does
    // not close the same number a second time.
    void close() {
        const int fd = fd_;
        fd_ = -1;
        support::close_fd(fd, path_);
    }

private:
    fs::path path_;
    int fd_;
};

std::string metadata_text(const WordImage& mask, int capture_count) {
    using support::JsonValue;
    const JsonValue document = JsonValue::object({
        {"bit_order", "capture index; bit 0 is the first sorted capture"},
        {"capture_count", capture_count},
        {"dtype", "uint32"},
        {"format", "morvane-observation-validity"},
        {"meaning", "1 = observation used; 0 = shadow, highlight, or unusable geometry"},
        {"shape", JsonValue::array({static_cast<int64_t>(mask.rows), static_cast<int64_t>(mask.cols),
                                    static_cast<int64_t>(mask.words)})},
        {"version", OBSERVATION_MASK_VERSION},
    });
    return support::to_json_text(document, {.indent = 2, .ensure_ascii = true}) + "\n";
}

// Share of rejected captures per pixel, black outside the processing mask.
cv::Mat rejected_share(const WordImage& mask, int capture_count, const std::optional<cv::Mat>& processing_mask) {
    cv::Mat counts(mask.rows, mask.cols, CV_16UC1);
    for (int r = 0; r < mask.rows; ++r) {
        uint16_t* row = counts.ptr<uint16_t>(r);
        for (int c = 0; c < mask.cols; ++c) {
            const uint32_t* words = mask.pixel(r, c);
            uint16_t rejected = 0;
            for (int k = 0; k < capture_count; ++k) {
                // Capture k sits in word k / 32 at bit k % 32, so capture 37 is bit 5 of word 1. A
                // clear bit counts as a rejection.
                if (((words[k / 32] >> (k % 32)) & 1u) == 0u) ++rejected;
            }
            row[c] = rejected;
        }
    }
    // Done before scaling, so pixels outside the processing mask stay black even where their bits
    // are all clear.
    if (processing_mask) counts.setTo(0, *processing_mask == 0);
    if (std::max(counts.rows, counts.cols) > PREVIEW_LONG_EDGE) counts = scale_image(counts, PREVIEW_LONG_EDGE);
    cv::Mat share;
    counts.convertTo(share, CV_32FC1);
    // Two rejected captures out of eight give 0.25. The lower bound of 1 avoids dividing by zero
    // when there are no captures.
    share /= static_cast<float>(std::max(capture_count, 1));
    return share;
}

}  // namespace

void write_observation_mask(const fs::path& directory, const WordImage& mask, int capture_count,
                            const std::optional<cv::Mat>& processing_mask) {
    support::create_directories(directory);
    // Process id and random part keep the temporary names of two runs in the same directory apart.
    // The temporaries lie beside their targets, so each rename stays on one file system.
    const std::string unique = std::to_string(::getpid()) + "-" + support::random_uuid_hex();
    const fs::path array_path = directory / "observation_validity.npy";
    const fs::path metadata_path = directory / "observation_validity.json";
    const fs::path array_temporary = directory / ("observation_validity." + unique + ".tmp");
    const fs::path metadata_temporary = directory / ("observation_validity." + unique + ".json.tmp");
    const std::string metadata = metadata_text(mask, capture_count);

    // Runs after success too, when the renames have already taken the temporary names away, so it
    // has to accept files that are not there.
    const auto remove_temporaries = [&] {
        support::remove_file_quietly(array_temporary);
        support::remove_file_quietly(metadata_temporary);
    };
    try {
        {
            OpenFile file(array_temporary);
            const std::vector<int64_t> shape = {mask.rows, mask.cols, mask.words};
            const size_t elements = static_cast<size_t>(mask.rows) * static_cast<size_t>(mask.cols) *
                                    static_cast<size_t>(mask.words);
            // The words go out as they lie in memory, and "<u4" tells the reader to take them as
            // little-endian unsigned 32-bit values.
            support::write_npy(file.fd(), array_temporary, "<u4", shape, mask.empty() ? nullptr : mask.data->data(),
                               elements * sizeof(uint32_t));
            // Closed here rather than by the destructor, which ignores the result: a write error
            // that only shows at close must stop the rename below.
            file.close();
        }
        {
            OpenFile file(metadata_temporary);
            support::write_all(file.fd(), metadata.data(), metadata.size(), metadata_temporary);
            file.close();
        }
        // Reached once both temporaries are complete and closed, so a failed write of either one
        // leaves the earlier pair in place.
        support::rename_replace(array_temporary, array_path);
        support::rename_replace(metadata_temporary, metadata_path);
        write_preview(directory / "rejected_observations.png", rejected_share(mask, capture_count, processing_mask));
    } catch (const std::system_error&) {
        remove_temporaries();
        raise_from_current(DatasetError("Could not save observation validity data under " + support::path_text(directory)));
    } catch (...) {
        remove_temporaries();
        throw;
    }
    remove_temporaries();
}

}  // namespace morvane_capture::detail
