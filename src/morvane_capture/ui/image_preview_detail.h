#pragma once
// Internals of the preview loaders that tests reach.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <QSize>
#include <opencv2/core.hpp>

#include "morvane_capture/ui/image_preview.h"

namespace morvane_capture::ui::detail {

/// The size an image of `image` pixels takes to fit within `bound`: unchanged when it fits;
/// otherwise the binding side in full and the other side floored or ceiled, whichever keeps
/// the aspect ratio closer (floored on a tie), at least 1.
QSize fit_within(QSize image, QSize bound);

/// The size the full decode reduces an image to before its 8-bit conversion: every side times
/// min(1, bound / side), floored, at least 1.
QSize full_decode_size(QSize image, QSize bound);

/// Turns an 8-bit image (grey, RGB or RGBA, in that channel order) upright for its EXIF
/// orientation, makes it RGB, follows its orientation with `original_size` (a swap when the
/// preview is portrait and the size landscape or the reverse, squares counting as landscape)
/// and shrinks it to fit `maximum_size`.
PreviewResult finish_preview(const cv::Mat& image, int exif_orientation, QSize original_size, QSize maximum_size);

/// What LibRaw hands out as an embedded thumbnail.
struct RawThumbnail {
    enum class Kind { jpeg, bitmap, other };
    Kind kind = Kind::other;
    int width = 0;
    int height = 0;
    int colors = 0;
    int bits = 0;
    const unsigned char* data = nullptr;
    std::size_t data_size = 0;
};

/// An upright-able thumbnail image: 8-bit grey or RGB pixels and the EXIF orientation of a
/// JPEG thumbnail (1 for a bitmap). None for a thumbnail whose facts do not fit its buffer.
struct DecodedThumbnail {
    cv::Mat pixels;
    int exif_orientation = 1;
};
std::optional<DecodedThumbnail> decode_raw_thumbnail(const RawThumbnail& thumbnail);

/// The embedded thumbnail of a camera raw file, with image_dimensions for the size; none for
/// any failure before finishing.
std::optional<PreviewResult> load_embedded_raw_preview(const fs::path& path, QSize maximum_size);

}  // namespace morvane_capture::ui::detail
