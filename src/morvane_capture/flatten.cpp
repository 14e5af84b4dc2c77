/*
 * Flattens encoded normal maps by subtracting a low-frequency version of the map and turning the
 * remainder back into unit vectors. prepare_flattening loads the map, may shrink it, and brings in
 * an optional reference either as a fixed low frequency or as a difference taken at once. The
 * resulting PreparedFlattening does not depend on the flatten radius, so one preparation can serve
 * several radii. encode_flattened_level then blurs where no fixed low frequency exists, subtracts,
 * normalises and writes 16-bit codes. Sizes and radii pass through normalize_flatten_radius, which
 * keeps the blur kernel odd and no larger than the image.
 */
#include "morvane_capture/flatten.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/imgproc.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/flatten_detail.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/preprocessing.h"
#include "morvane_capture/support/numeric.h"
#include "morvane_capture/support/parallel.h"
#include "morvane_capture/support/text.h"

namespace morvane_capture {

namespace {

// Kernel side, in pixels, for a reference used directly as the low frequency. The radius the
// caller asks for plays no part in that blur.
constexpr int64_t REFERENCE_LOW_FREQUENCY_RADIUS = 199;

// Ties go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4.
int64_t nearest_even(double v) { return static_cast<int64_t>(support::round_half_even(v)); }

// Rows and columns come first, which is the order normalize_flatten_radius reads; a channel count
// above one is appended and only shows up in its error text.
std::vector<int64_t> shape_of(const cv::Mat& m) {
    std::vector<int64_t> shape;
    for (int i = 0; i < m.dims; ++i) shape.push_back(m.size[i]);
    if (m.channels() > 1) shape.push_back(m.channels());
    return shape;
}

// NaN passes through, as an array clip lets it.
inline float clip_unit(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// Re-centring decode, renormalisation and re-encoding of one difference vector (x, y, z).
inline void normalize_vector(float* v) {
    const float offset = 0.00390625f;
    // z is shifted and clipped but not expanded to -1..1 like x and y, so a negative z becomes 0.
    // A zero difference arrives as (0.5, 0.5, 0.5) and gives x = y = 0.00390625 and z = 1, which
    // is stored as roughly (0.50195, 0.50195, 0.99998).
    const float z = clip_unit(v[2] + 0.5f);
    const float y = clip_unit(v[1]) * 2.0f - 1.0f + offset;
    const float x = clip_unit(v[0]) * 2.0f - 1.0f + offset;
    float magnitude = std::sqrt((x * x + y * y) + z * z);
    // Avoids dividing by zero; a zero vector is then stored as (0.5, 0.5, 0).
    if (magnitude == 0.0f) magnitude = 1.0f;
    v[0] = (x / magnitude + 1.0f) / 2.0f;
    v[1] = (y / magnitude + 1.0f) / 2.0f;
    // z is stored as it is, without the (v + 1) / 2 encoding used for x and y.
    v[2] = z / magnitude;
}

int thread_count(int64_t workers) {
    // Clamping comes before the cast so that a huge 64-bit count cannot wrap when narrowed to int.
    // Negative counts become 0.
    return support::resolve_thread_count(static_cast<int>(std::clamp<int64_t>(workers, 0, 1024)));
}

// Rows per band of the per-pixel passes and the blur: enough work per band to pay for a thread.
constexpr int64_t BAND_ROWS = 32;

}  // namespace

namespace detail {

// Converts the first three channels to floats and, in the same pass, gathers statistics that
// decide whether the image is plausibly a normal map. Further channels are stepped over and
// dropped.
cv::Mat encoded_normal_from_decoded(const cv::Mat& image, ImageMode mode, const std::string& path_text) {
    const bool eight_bit = mode == ImageMode::STANDARD_8_BIT;
    const double encoded_maximum = eight_bit ? 255.0 : 65535.0;
    // Two scales are in use: the plausibility tests divide by the largest code, the returned
    // samples by the number of codes. An 8-bit 255 is judged as 1.0 but returned as 0.99609375.
    const double divisor = eight_bit ? 256.0 : 65536.0;
    const int rows = image.rows, cols = image.cols, channels = image.channels();
    if (image.dims != 2 || channels < 3) {
        throw DatasetError("The selected image does not look like an encoded RGB normal map. Choose a normal-map image instead: " +
                           path_text);
    }
    const float lower_background = 0.02f, upper_background = 0.98f;
    const float shortest = 0.65f, longest = 1.35f, lowest_z = -0.1f;

    int64_t candidates = 0, plausible = 0, forward = 0;
    cv::Mat result(rows, cols, CV_32FC3);
    cv::Mat row_values;
    for (int r = 0; r < rows; ++r) {
        // Converting each row to double lets one loop serve every sample depth, and only one row
        // is held in that format at a time.
        image.row(r).convertTo(row_values, CV_MAKETYPE(CV_64F, channels));
        const double* samples = row_values.ptr<double>();
        float* out = result.ptr<float>(r);
        for (int c = 0; c < cols; ++c) {
            const double* s = samples + static_cast<size_t>(c) * channels;
            float encoded[3], sign[3];
            for (int ch = 0; ch < 3; ++ch) {
                encoded[ch] = static_cast<float>(s[ch] / encoded_maximum);
                sign[ch] = encoded[ch] * 2.0f - 1.0f;
                out[3 * c + ch] = static_cast<float>(s[ch] / divisor);
            }
            const bool dark = encoded[0] <= lower_background && encoded[1] <= lower_background &&
                              encoded[2] <= lower_background;
            const bool bright = encoded[0] >= upper_background && encoded[1] >= upper_background &&
                                encoded[2] >= upper_background;
            // Near-black and near-white pixels are left out of the vote as background. Their
            // samples are already in the result by this point, so the output has no holes.
            if (dark || bright) continue;
            ++candidates;
            const float magnitude = std::sqrt((sign[0] * sign[0] + sign[1] * sign[1]) + sign[2] * sign[2]);
            // A unit normal has length close to 1: 8-bit (128, 128, 255) decodes to about 1.0 and
            // counts, while mid-grey (128, 128, 128) decodes to about 0.007 and does not.
            if (shortest <= magnitude && magnitude <= longest) ++plausible;
            if (sign[2] >= lowest_z) ++forward;
        }
    }
    // An image of fewer than 16 pixels needs all of its pixels to be candidates; a 3x3 image needs
    // 9.
    const int64_t minimum_count = std::min<int64_t>(16, static_cast<int64_t>(rows) * cols);
    if (candidates < minimum_count) {
        throw DatasetError("The selected image does not contain enough encoded normal-map pixels: " + path_text);
    }
    const std::string not_a_map =
        "The selected image does not look like an encoded RGB normal map. Choose a normal-map image instead: " + path_text;
    // At least half of the candidates must have a plausible length and, tested separately, at
    // least half must face forward. Exactly half is enough.
    if (static_cast<double>(plausible) / static_cast<double>(candidates) < 0.5) throw DatasetError(not_a_map);
    if (static_cast<double>(forward) / static_cast<double>(candidates) < 0.5) throw DatasetError(not_a_map);
    return result;
}

cv::Mat read_encoded_normal_file(const fs::path& path) {
    const auto [image, mode] =
        read_image(path, ImageReadOptions{.working_bytes = working_bytes_per_pixel(NORMAL_MAP_BYTES_PER_PIXEL)});
    return encoded_normal_from_decoded(image, mode, path.string());
}

// Picks a smaller working size when the image or the kernel is too large to blur directly. One
// scale applies to the sides and the kernel, so the blur covers about the same part of the
// picture. At scale 0.25, 4000x3000 with radius 401 becomes 1000x750, and the radius goes 100.25,
// 100, then 99 once made odd.
BlurGeometry blur_geometry(int64_t rows, int64_t cols, int64_t radius) {
    radius = normalize_flatten_radius(radius, std::vector<int64_t>{rows, cols});
    const double scale =
        std::min({1.0, static_cast<double>(MAX_BLUR_WORKING_LONG_EDGE) / static_cast<double>(std::max(rows, cols)),
                  static_cast<double>(MAX_BLUR_WORKING_KERNEL) / static_cast<double>(radius)});
    BlurGeometry geometry{cols, rows, radius};
    if (scale < 1.0) {
        // The floor of 1 keeps a very thin image from rounding to a zero-sized side.
        geometry.width = std::max<int64_t>(1, nearest_even(static_cast<double>(cols) * scale));
        geometry.height = std::max<int64_t>(1, nearest_even(static_cast<double>(rows) * scale));
        // Normalised again because rounding can give an even radius or one larger than the reduced
        // sides.
        geometry.radius = normalize_flatten_radius(std::max<int64_t>(1, nearest_even(static_cast<double>(radius) * scale)),
                                                   std::vector<int64_t>{geometry.height, geometry.width});
    }
    return geometry;
}

cv::Mat gaussian_blur_bands(const cv::Mat& image, int k, int threads) {
    // The blur is separable: the horizontal pass, then the vertical pass over its result, each
    // in row bands on the workers. The kernels and filters are those of the one-pass call (a
    // one-tap kernel is an exact copy). A band of a matrix keeps its parent, so the vertical
    // pass reads the rows above and below a band and meets the border only at the image's own
    // edges. Like the one-pass call, a view into a larger image blurs with the rows and
    // columns around it: the horizontal pass covers the rows within reach of the kernel.
    const cv::Mat kernel = cv::getGaussianKernel(k, -1, CV_32F);
    const cv::Mat identity = cv::Mat::ones(1, 1, CV_32F);
    cv::Size whole;
    cv::Point offset;
    image.locateROI(whole, offset);
    // Rows available above the view, up to half the kernel. With k = 99 and a view starting at row
    // 10 of its parent, min(49, 10) = 10 rows are added; an image that is not a view gets none.
    const int above = std::min(k / 2, offset.y);
    const int below = std::min(k / 2, whole.height - offset.y - image.rows);
    cv::Mat reach = image;
    // Only the local header grows; the caller's `image` keeps its bounds.
    reach.adjustROI(above, below, 0, 0);
    cv::Mat across(reach.size(), image.type()), low(image.size(), image.type());
    const auto pass = [&](const cv::Mat& from, cv::Mat& to, const cv::Mat& kx, const cv::Mat& ky) {
        support::parallel_ranges(from.rows, threads, BAND_ROWS, [&](int64_t begin, int64_t end) {
            cv::Mat band = to.rowRange(static_cast<int>(begin), static_cast<int>(end));
            // `band` already has the size and type the filter needs, so the result lands directly
            // in `to`. Bands cover separate rows, so the threads need no locking.
            cv::sepFilter2D(from.rowRange(static_cast<int>(begin), static_cast<int>(end)), band, -1, kx, ky);
        });
    };
    pass(reach, across, kernel, identity);
    // The extra rows are cut off as a view, not a copy, so the vertical kernel can still read them
    // beyond the view's edges.
    pass(across.rowRange(above, above + image.rows), low, identity, kernel);
    return low;
}

cv::Mat blur_low_frequency(const cv::Mat& image, int64_t radius, int threads) {
    // Called only for its checks; the adjusted radius is discarded because blur_geometry works it
    // out again.
    normalize_flatten_radius(radius, shape_of(image));
    const int H = image.rows, W = image.cols;
    const BlurGeometry geometry = blur_geometry(H, W, radius);
    cv::Mat work = image;
    if (geometry.width != W || geometry.height != H) {
        // Area averaging is used for shrinking, so every source pixel contributes and fine detail
        // does not alias into the low frequency.
        cv::resize(image, work, cv::Size(static_cast<int>(geometry.width), static_cast<int>(geometry.height)), 0, 0,
                   cv::INTER_AREA);
    }
    cv::Mat low = gaussian_blur_bands(work, static_cast<int>(geometry.radius), support::resolve_thread_count(threads));
    if (low.rows != H || low.cols != W) {
        cv::Mat restored;
        // Cubic enlargement can overshoot the input range slightly; the clipping in
        // normalize_vector takes that up later.
        cv::resize(low, restored, cv::Size(W, H), 0, 0, cv::INTER_CUBIC);
        low = restored;
    }
    // Callers read the rows through float pointers, so the result must be 32-bit float.
    if (low.depth() != CV_32F) low.convertTo(low, CV_MAKETYPE(CV_32F, low.channels()));
    return low;
}

cv::Mat& normalize_vectors(cv::Mat& normal_map) {
    // The loop steps through raw floats three at a time, so another type would be read wrongly or
    // out of bounds. The map is changed in place and returned for chaining.
    CV_Assert(normal_map.type() == CV_32FC3);
    for (int r = 0; r < normal_map.rows; ++r) {
        float* row = normal_map.ptr<float>(r);
        for (int c = 0; c < normal_map.cols; ++c) normalize_vector(row + 3 * c);
    }
    return normal_map;
}

// n - low + 0.5 per sample (z gets its +0.5 here and again when normalised), as unit vectors.
cv::Mat normalized_difference(const cv::Mat& normal_map, const cv::Mat& low) {
    // `low` is read with the bounds of `normal_map`, so it must be a CV_32FC3 map of the same
    // size.
    cv::Mat difference(normal_map.rows, normal_map.cols, CV_32FC3);
    for (int r = 0; r < normal_map.rows; ++r) {
        const float* n = normal_map.ptr<float>(r);
        const float* l = low.ptr<float>(r);
        float* d = difference.ptr<float>(r);
        for (int i = 0; i < normal_map.cols * 3; ++i) d[i] = n[i] - l[i] + 0.5f;
    }
    return normalize_vectors(difference);
}

cv::Mat encode_flattened_level(const PreparedFlattening& prepared, int64_t radius,
                               const std::optional<cv::Mat>& output_mask, const FlattenExecution& execution) {
    const auto check_cancelled = [&] {
        if (execution.should_cancel && execution.should_cancel()) throw ProcessingCancelled();
    };
    const int threads = thread_count(execution.workers);
    const cv::Mat& normal_map = prepared.normal_map;
    // Checked even when a fixed low frequency makes the radius irrelevant, so an invalid radius
    // fails either way.
    radius = normalize_flatten_radius(radius, shape_of(normal_map));
    const cv::Mat low = prepared.fixed_low_frequency ? *prepared.fixed_low_frequency
                                                     : blur_low_frequency(normal_map, radius, threads);
    // Cancellation is polled after the blur and after the encoding, not inside them, so a request
    // takes effect when the current stage ends.
    check_cancelled();
    const bool masked = output_mask.has_value();
    if (masked && (output_mask->rows != normal_map.rows || output_mask->cols != normal_map.cols ||
                   output_mask->channels() != 1)) {
        throw DatasetError("Capture Mask dimensions do not match the flattened normal output");
    }
    cv::Mat keep;
    // The comparison yields an 8-bit 0 or 255 mask whatever the input depth, which is what lets
    // the row loop read it as uchar.
    if (masked) keep = *output_mask != 0;
    // Difference, renormalisation, 16-bit codes and the mask fill in one pass per row, without
    // a full-size difference map.
    cv::Mat encoded(normal_map.rows, normal_map.cols, CV_16UC3);
    support::parallel_ranges(normal_map.rows, threads, BAND_ROWS, [&](int64_t begin, int64_t end) {
        for (int64_t r = begin; r < end; ++r) {
            const int row = static_cast<int>(r);
            const float* n = normal_map.ptr<float>(row);
            const float* l = low.ptr<float>(row);
            const uchar* m = masked ? keep.ptr<uchar>(row) : nullptr;
            uint16_t* e = encoded.ptr<uint16_t>(row);
            for (int c = 0; c < normal_map.cols; ++c) {
                if (m && m[c] == 0) {
                    // Pixels outside the mask get a fixed flat normal: 32767 is 0.5 * 65535
                    // without its fraction, for x and y, and z sits near the top of the range.
                    e[3 * c] = 32767;
                    e[3 * c + 1] = 32767;
                    e[3 * c + 2] = 65534;
                    continue;
                }
                float v[3];
                for (int ch = 0; ch < 3; ++ch) v[ch] = n[3 * c + ch] - l[3 * c + ch] + 0.5f;
                normalize_vector(v);
                for (int ch = 0; ch < 3; ++ch) e[3 * c + ch] = support::trunc_u16(v[ch] * 65535.0f);
            }
        }
    });
    check_cancelled();
    return encoded;
}

}  // namespace detail

cv::Mat read_encoded_normal(const fs::path& path) { return detail::read_encoded_normal_file(path); }

// Does the full read and check and drops the pixels; failure is reported only by exception, at the
// cost of a normal read.
void validate_encoded_normal(const fs::path& path) { (void)detail::read_encoded_normal_file(path); }

// Returns an odd kernel side between 1 and the shorter image side, as the Gaussian kernel needs.
// For radius 200 on a 150x400 map, where MAX_FLATTEN_KERNEL is not the tighter limit, the maximum
// drops from 150 to 149, the radius from 200 to 199, and the result is 149. Radius 2 becomes 1,
// which blurs nothing.
int64_t normalize_flatten_radius(int64_t radius, std::span<const int64_t> shape) {
    if (radius <= 0) throw DatasetError("Flatten radius must be greater than zero");
    if (shape.size() < 2 || shape[0] < 1 || shape[1] < 1) {
        throw DatasetError("Cannot flatten an empty normal map with shape " + support::tuple_text(shape));
    }
    int64_t maximum = std::min({MAX_FLATTEN_KERNEL, shape[0], shape[1]});
    if (maximum % 2 == 0) maximum -= 1;
    maximum = std::max<int64_t>(1, maximum);
    const int64_t normalised = radius % 2 == 0 ? radius - 1 : radius;
    return std::min(normalised, maximum);
}

// The reference is resized to its processing size, cropped, and then matched to the normal map.
// This order matters because the crop box is given in pixels of the processed reference.
PreparedFlattening prepare_flattening(const fs::path& normal_path, const std::optional<fs::path>& reference_path,
                                      bool use_reference_as_low_frequency, const PrepareFlatteningOptions& options) {
    // `normal_path` is read only when no decoded map is supplied. A supplied map shares its pixels
    // with the caller, so the reduction below writes to a new matrix instead of over it.
    cv::Mat normal_map = options.decoded_normal_map ? *options.decoded_normal_map
                                                    : detail::read_encoded_normal_file(normal_path);
    const int H = normal_map.rows, W = normal_map.cols;
    if (options.max_long_edge > 0 && std::max(H, W) > options.max_long_edge) {
        // For a 6000x4000 map and a limit of 1500 the scale is 0.25, giving 1500x1000. Maps within
        // the limit are not enlarged.
        const double scale = static_cast<double>(options.max_long_edge) / std::max(H, W);
        const int width = static_cast<int>(std::max<int64_t>(1, nearest_even(W * scale)));
        const int height = static_cast<int>(std::max<int64_t>(1, nearest_even(H * scale)));
        cv::Mat reduced;
        cv::resize(normal_map, reduced, cv::Size(width, height), 0, 0, cv::INTER_AREA);
        normal_map = reduced;
    }
    if (!reference_path) return PreparedFlattening{normal_map, std::nullopt};

    cv::Mat reference = detail::read_encoded_normal_file(*reference_path);
    // An explicit shape takes precedence over the resolution, and is matched exactly on both sides
    // even if that changes the proportions.
    if (!options.reference_processing_shape) {
        if (options.reference_processing_resolution > 0) {
            reference = scale_image(reference, options.reference_processing_resolution);
        }
    } else {
        const auto [target_height, target_width] = *options.reference_processing_shape;
        if (target_height < 1 || target_width < 1) {
            throw DatasetError("Processed flat-reference dimensions must both be greater than zero");
        }
        if (reference.rows != target_height || reference.cols != target_width) {
            cv::Mat resized;
            cv::resize(reference, resized, cv::Size(static_cast<int>(target_width), static_cast<int>(target_height)), 0, 0,
                       cv::INTER_LANCZOS4);
            reference = resized;
        }
    }
    if (options.reference_crop_box) {
        const auto [left, top, right, bottom] = *options.reference_crop_box;
        const int64_t height = reference.rows, width = reference.cols;
        // The box is half-open: right and bottom may equal the width and height, but an empty box
        // is refused.
        if (left < 0 || top < 0 || right > width || bottom > height || left >= right || top >= bottom) {
            throw DatasetError("Capture Mask crop is outside the processed flat-reference image: " +
                               support::tuple_text({left, top, right, bottom}) + " for " + std::to_string(width) + "x" +
                               std::to_string(height));
        }
        // The clone detaches the crop from the full reference. gaussian_blur_bands reads the
        // pixels around a view, so an uncopied crop could pull in content from outside the box.
        reference = reference(cv::Range(static_cast<int>(top), static_cast<int>(bottom)),
                              cv::Range(static_cast<int>(left), static_cast<int>(right)))
                        .clone();
    }
    reference = scale_to_shape(reference, {normal_map.rows, normal_map.cols});
    if (use_reference_as_low_frequency) {
        // The reference is blurred once here; the subtraction is left to encode_flattened_level,
        // which then skips its own blur.
        return PreparedFlattening{normal_map, detail::blur_low_frequency(reference, REFERENCE_LOW_FREQUENCY_RADIUS)};
    }
    // Here the reference is subtracted at full detail, and encode_flattened_level later removes a
    // blurred copy of this difference as a second step.
    cv::Mat difference = detail::normalized_difference(normal_map, reference);
    return PreparedFlattening{difference, std::nullopt};
}

fs::path write_prepared_flattened_normal(const PreparedFlattening& prepared, int64_t radius, const fs::path& output_path,
                                         const std::optional<cv::Mat>& output_mask, const FlattenExecution& execution) {
    // Encoding finishes before the file is touched, so a cancellation or a mask mismatch leaves
    // nothing written.
    const cv::Mat encoded = detail::encode_flattened_level(prepared, radius, output_mask, execution);
    write_tiff16(output_path, encoded);
    return output_path;
}

fs::path generate_flattened_normal(const fs::path& normal_path, const std::optional<fs::path>& reference_path,
                                   int64_t radius, const fs::path& output_path, bool use_reference_as_low_frequency,
                                   const PrepareFlatteningOptions& options, const std::optional<cv::Mat>& output_mask) {
    // One-shot form that repeats the preparation on each call; for several radii, prepare once and
    // call write_prepared_flattened_normal for each.
    const PreparedFlattening prepared =
        prepare_flattening(normal_path, reference_path, use_reference_as_low_frequency, options);
    return write_prepared_flattened_normal(prepared, radius, output_path, output_mask);
}

}  // namespace morvane_capture
