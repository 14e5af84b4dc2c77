/*
 * Finds the part of a picture that a mask selects and flattens broad tilt and curvature out of a
 * normal map inside that part. For a processing region, the mask is averaged to grey, thresholded
 * at half its maximum, resized until the selection's long edge reaches the requested size, and
 * cropped. For a material normal, the steps run in a fixed order: a mask and confidence at preview
 * size, a smooth bias of the x/z and y/z slopes fitted under that mask, then the bias removed from
 * the full-size normals row by row and written as 16-bit samples. Masks pass between the steps as
 * 0/1 bytes, and the fit requires its mask, confidence and normal preview to have equal
 * dimensions. Selections that are too small are refused with an error before later steps divide by
 * their size or fit to them.
 */
#include "morvane_capture/material.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Dense>
#include <Eigen/SVD>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/material_detail.h"
#include "morvane_capture/preprocessing.h"
#include "morvane_capture/support/numeric.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/text.h"

namespace morvane_capture {

namespace {

// Lower limit shared by three checks: the selection before the resolution search, the selection
// that becomes a region, and the weighted pixels left for the bias fit.
constexpr int64_t MIN_SELECTED_PIXELS = 16;
// Fraction of the brightest grey value, not an absolute level, so a dim mask with a maximum of 40
// is cut at 20.
constexpr double SELECTION_THRESHOLD = 0.5;
constexpr const char* NO_SELECTED_PIXELS = "Capture Mask contains no selected pixels: ";
constexpr const char* TOO_FEW_SELECTED = "Capture mask selects too few pixels";
// Thrown by estimate_material_mask when the final mask covers too small a fraction of the preview,
// whichever source the mask came from.
constexpr const char* TOO_SMALL_REGION =
    "Could not identify a sufficiently large capture region. Create or review the Capture Mask before processing.";

// A capture mask is read into grey beside its decode: its three channels as floats and their
// mean, 16 bytes a pixel.
ImageReadOptions mask_read_options() { return ImageReadOptions{.working_bytes = working_bytes_per_pixel(16)}; }

// Rounds by the current floating-point mode, which by default sends halves to the even neighbour:
// 2.5 gives 2 and 3.5 gives 4. Sizes derived here would shift by a pixel under half-up rounding.
double rne(double v) { return std::nearbyint(v); }

// The cast has no defined result for NaN or for values outside 64 bits, so a caller must bound its
// argument first.
int64_t rne_int(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

// Rows [lo, hi) and columns [c0, c1) of a label image, clamped to the image as a slice is.
void fill_box(cv::Mat& labels, int64_t r0, int64_t r1, int64_t c0, int64_t c1, uint8_t value) {
    // Callers may pass bounds outside the image, such as rows - margin when the margin is larger
    // than the picture. Clamping here keeps the cv::Range below valid.
    r0 = std::clamp<int64_t>(r0, 0, labels.rows);
    r1 = std::clamp<int64_t>(r1, 0, labels.rows);
    c0 = std::clamp<int64_t>(c0, 0, labels.cols);
    c1 = std::clamp<int64_t>(c1, 0, labels.cols);
    // An empty or reversed box writes nothing, which is what a tiny picture can produce after
    // rounding.
    if (r1 <= r0 || c1 <= c0) return;
    labels(cv::Range(static_cast<int>(r0), static_cast<int>(r1)), cv::Range(static_cast<int>(c0), static_cast<int>(c1)))
        .setTo(value);
}

// 0/1 CV_8UC1 of a mask whose non-zero pixels are set.
cv::Mat as_zero_one(const cv::Mat& mask) {
    cv::Mat out;
    // OpenCV marks a true comparison with 255, so the mask is cut down to its lowest bit to give
    // 1. Later code multiplies by these values and by 255, and would be wrong with any other
    // non-zero value.
    cv::compare(mask, 0, out, cv::CMP_NE);
    out &= 1;
    return out;
}

double fraction_set(const cv::Mat& mask) {
    // An empty mask has no defined fraction. NaN fails the coverage test in
    // estimate_material_mask, because that test is written as a negated >=.
    if (mask.empty()) return std::numeric_limits<double>::quiet_NaN();
    return static_cast<double>(cv::countNonZero(mask)) / static_cast<double>(mask.total());
}

}  // namespace

namespace detail {

// ---------------------------------------------------------------- processing region

cv::Mat mask_grey(const cv::Mat& rgb) {
    if (rgb.channels() < 3) {
        throw std::invalid_argument("A capture mask must be decoded with three channels");
    }
    cv::Mat samples;
    // The conversion keeps the sample scale: an 8-bit 255 becomes 255.0. Thresholds are relative
    // to the maximum, so no normalisation is needed.
    rgb.convertTo(samples, CV_MAKETYPE(CV_32F, rgb.channels()));
    cv::Mat grey(rgb.rows, rgb.cols, CV_32FC1);
    const int channels = rgb.channels();
    for (int r = 0; r < rgb.rows; ++r) {
        const float* s = samples.ptr<float>(r);
        float* g = grey.ptr<float>(r);
        // The first three channels are averaged and further ones are stepped over without
        // counting. A pixel of (255, 0, 0) gives 85. The sum is made in float from left to right,
        // so reordering it could move a value that sits on the threshold.
        for (int c = 0; c < rgb.cols; ++c, s += channels) g[c] = ((s[0] + s[1]) + s[2]) / 3.0f;
    }
    return grey;
}

// Propagates NaN, which std::max would not do dependably. A NaN maximum makes every threshold
// comparison in select_half_maximum false, so the selection comes out empty. An image without
// pixels gives minus infinity.
double grey_maximum(const cv::Mat& grey) {
    CV_Assert(grey.type() == CV_32FC1);
    double best = -std::numeric_limits<double>::infinity();
    for (int r = 0; r < grey.rows; ++r) {
        const float* g = grey.ptr<float>(r);
        for (int c = 0; c < grey.cols; ++c) {
            if (g[c] != g[c]) return std::numeric_limits<double>::quiet_NaN();
            best = std::max(best, static_cast<double>(g[c]));
        }
    }
    return best;
}

// The comparison includes the threshold itself: a maximum of 255 gives 127.5, so 128 is selected
// and 127 is not. With a maximum of 0, an all-black image would be selected completely, which is
// why callers that load a mask refuse that case first.
cv::Mat select_half_maximum(const cv::Mat& grey, double maximum) {
    CV_Assert(grey.type() == CV_32FC1);
    const double threshold = SELECTION_THRESHOLD * maximum;
    cv::Mat selected(grey.rows, grey.cols, CV_8UC1);
    for (int r = 0; r < grey.rows; ++r) {
        const float* g = grey.ptr<float>(r);
        uint8_t* s = selected.ptr<uint8_t>(r);
        for (int c = 0; c < grey.cols; ++c) s[c] = static_cast<double>(g[c]) >= threshold ? 1 : 0;
    }
    return selected;
}

// Finds the bounding box and pixel count in one pass. The right and bottom sides are exclusive:
// set pixels in columns 3 to 7 give left 3 and right 8, so right - left is the width of 5.
SelectionBox selection_box(const cv::Mat& selected) {
    CV_Assert(selected.type() == CV_8UC1);
    SelectionBox box;
    // These starting values are beyond any real index in the opposite direction, so the first set
    // pixel replaces all four.
    int64_t left = selected.cols, top = selected.rows, right = -1, bottom = -1;
    for (int r = 0; r < selected.rows; ++r) {
        const uint8_t* s = selected.ptr<uint8_t>(r);
        for (int c = 0; c < selected.cols; ++c) {
            if (!s[c]) continue;
            ++box.count;
            left = std::min<int64_t>(left, c);
            right = std::max<int64_t>(right, c);
            top = std::min<int64_t>(top, r);
            bottom = std::max<int64_t>(bottom, r);
        }
    }
    // Without this return an empty selection would report the starting values as an inverted box.
    if (box.count == 0) return box;
    box.left = left;
    box.top = top;
    box.right = right + 1;
    box.bottom = bottom + 1;
    return box;
}

namespace {

// Digits of a non-negative integral double with thousands separators.
std::string grouped_integral(double v) {
    // The largest finite double has 309 digits before the decimal point, so the buffer holds any
    // finite value written without a fraction.
    char digits[400];
    const auto end = std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, 0).ptr;
    const std::string plain(digits, end);
    std::string out;
    for (size_t i = 0; i < plain.size(); ++i) {
        // A comma goes in where the number of digits still to write is a multiple of three. For
        // 1234567 that happens before the 2, with six left, and before the 5, with three left.
        if (i > 0 && (plain.size() - i) % 3 == 0) out += ',';
        out += plain[i];
    }
    return out;
}

// The first processing resolution as an integer, refused like any other oversized attempt
// when it is beyond the image limit. The long edge alone then exceeds the limit, so the check
// fails whatever the short edge; the sizes for the message are computed without overflow.
int64_t checked_first_resolution(double resolution, int64_t columns, int64_t rows) {
    // Within the limit the value is small enough to convert exactly, and the search then makes its
    // own size check for each attempt.
    if (resolution <= static_cast<double>(MAX_PROCESSING_PIXELS)) return static_cast<int64_t>(resolution);
    const int64_t long_side = std::max(columns, rows), short_side = std::min(columns, rows);
    // Below 2^62 the value still fits a 64-bit integer, so the shared size check can word the
    // refusal. The short edge is scaled through a 128-bit product because the 64-bit one could
    // overflow.
    if (resolution < 0x1p62) {
        const auto p = static_cast<int64_t>(resolution);
        const auto scaled_short = std::max<int64_t>(
            1, static_cast<int64_t>(static_cast<double>(static_cast<__int128>(short_side) * p) /
                                    static_cast<double>(long_side)));
        // The long edge takes the resolution, so the orientation decides whether it is passed as
        // width or height.
        if (columns >= rows) {
            check_processing_size(p, scaled_short, p);
        } else {
            check_processing_size(scaled_short, p, p);
        }
    }
    // Beyond 2^62 an integer conversion could overflow, so the sizes stay in double and are turned
    // into text directly. Truncation and the minimum of 1 follow the integer branch above.
    const double scaled_short =
        std::max(1.0, std::trunc(static_cast<double>(short_side) * resolution / static_cast<double>(long_side)));
    const std::string p_text = grouped_integral(resolution);
    const std::string short_text = grouped_integral(scaled_short);
    throw DatasetError("Processing resolution " + p_text + " gives an image of " +
                       (columns >= rows ? p_text + " \u00d7 " + short_text : short_text + " \u00d7 " + p_text) +
                       " pixels; Capture supports up to " + support::group_thousands(MAX_PROCESSING_PIXELS) +
                       " pixels per image. Choose a lower processing resolution.");
}

RegionResizeHook& region_resize_hook() {
    // Created on first use and shared by the whole process; search_resize skips it while it is
    // empty.
    static RegionResizeHook hook;
    return hook;
}

// Every resize of the resolution search, so that a test sees each one as it is made.
cv::Mat search_resize(const cv::Mat& source, cv::Size size) {
    if (region_resize_hook()) region_resize_hook()(source, size);
    cv::Mat scaled;
    cv::resize(source, scaled, size, 0, 0, cv::INTER_AREA);
    return scaled;
}

}  // namespace

// The hook stays in place until it is replaced; setting an empty one switches the observation off
// again.
void set_region_resize_hook_for_tests(RegionResizeHook hook) { region_resize_hook() = std::move(hook); }

// Looks for the image size at which the selection's long edge measures exactly the target. It
// starts from a proportional guess and corrects it by the measured error, in at most four
// attempts. With a 4000-pixel long edge, a 1000-pixel selection and a target of 500, the first
// guess is 2000. If the selection then measures 502, the next is 2000 * 500 / 502, rounded to
// 1992.
ResolutionSearch search_processing_resolution(const cv::Mat& grey, const fs::path& path, int64_t target) {
    const SelectionBox full = selection_box(select_half_maximum(grey, grey_maximum(grey)));
    // Must come before the first guess, which divides by the long edge of this box.
    if (full.count < MIN_SELECTED_PIXELS) {
        throw DatasetError(std::string(TOO_FEW_SELECTED) + ": " + support::shown_path(path));
    }
    const int64_t columns = grey.cols, rows = grey.rows;
    const int64_t long_edge = std::max(columns, rows);
    const double first = std::max(
        1.0, rne(static_cast<double>(long_edge) * (static_cast<double>(target) / static_cast<double>(full.long_edge()))));
    // The guess is unbounded, since a tiny selection and a large target multiply the image size,
    // so it is converted to an integer through a checked step.
    int64_t resolution = checked_first_resolution(first, columns, rows);

    ResolutionSearch result;
    for (int attempt = 1; attempt <= 4; ++attempt) {
        const auto [width, height] = scaled_dimensions(columns, rows, resolution);
        // Refuse before the resize allocates anything of that size.
        check_processing_size(width, height, resolution);
        // Always from the full-size grey image: resizing an earlier attempt would compound
        // the area averaging.
        const cv::Mat scaled = search_resize(grey, cv::Size(static_cast<int>(width), static_cast<int>(height)));
        // The threshold is taken from the resized image's own maximum, because area averaging can
        // lower a narrow peak. The cut from the full-size image could then select too little.
        result.selected = select_half_maximum(scaled, grey_maximum(scaled));
        result.resolution = resolution;
        const SelectionBox box = selection_box(result.selected);
        // An empty selection (only possible with non-finite samples) ends the search; the
        // region then refuses it as too few pixels.
        if (box.count == 0) break;
        const int64_t edge = box.long_edge();
        // The fourth result is accepted even if it misses the target. processing_region_from_mask
        // can widen a selection that came out short; one that came out long stays as it is.
        if (edge == target || attempt == 4) break;
        // resolution and target are both within the image limit here, so the product fits.
        int64_t adjusted = std::max<int64_t>(
            1, rne_int(static_cast<double>(resolution * target) / static_cast<double>(edge)));
        // If rounding returns the same resolution, the next attempt would only repeat this one, so
        // it moves one step towards the target instead.
        if (adjusted == resolution) adjusted += edge < target ? 1 : -1;
        // The downward step above could reach 0, which is not a usable image size.
        resolution = std::max<int64_t>(1, adjusted);
    }
    return result;
}

// ---------------------------------------------------------------- subject mask

cv::Mat preview_image(const cv::Mat& image) {
    const int long_edge = std::max(image.rows, image.cols);
    cv::Mat out;
    // Small pictures are not enlarged, but they are still converted, so callers can read floats
    // whichever way the image came in.
    if (long_edge <= MATERIAL_PREVIEW_SIZE) {
        image.convertTo(out, CV_MAKETYPE(CV_32F, image.channels()));
        return out;
    }
    // The long edge lands on the preview size and the other follows the same ratio. At a scale of
    // 0.25 a side of 1002 gives 250.5, rounded to the even 250. The minimum of 1 keeps a very thin
    // strip from losing a dimension.
    const double scale = static_cast<double>(MATERIAL_PREVIEW_SIZE) / static_cast<double>(long_edge);
    const int width = static_cast<int>(std::max<int64_t>(1, rne_int(static_cast<double>(image.cols) * scale)));
    const int height = static_cast<int>(std::max<int64_t>(1, rne_int(static_cast<double>(image.rows) * scale)));
    cv::Mat resized;
    // The averaging happens in the source's own sample type, so for integer images the means are
    // rounded before they become floats.
    cv::resize(image, resized, cv::Size(width, height), 0, 0, cv::INTER_AREA);
    resized.convertTo(out, CV_MAKETYPE(CV_32F, image.channels()));
    return out;
}

// Stretches the three channels separately so that their 1st and 99th percentiles land on 0 and
// 255. A few extreme samples therefore saturate instead of squeezing the remaining contrast that
// GrabCut works from.
cv::Mat display_rgb(const cv::Mat& image) {
    if (image.channels() != 3) throw std::invalid_argument("The display image needs three channels");
    cv::Mat values;
    image.convertTo(values, CV_32FC3);
    const int rows = values.rows, cols = values.cols;
    const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);
    cv::Mat display(rows, cols, CV_8UC3);
    std::vector<float> channel(count);
    for (int ch = 0; ch < 3; ++ch) {
        size_t i = 0;
        for (int r = 0; r < rows; ++r) {
            const float* v = values.ptr<float>(r);
            // NaN samples are replaced before the percentiles are taken, since NaN has no place in
            // a sorted order. The stretch below reads this buffer, not the original values.
            for (int c = 0; c < cols; ++c) channel[i++] = support::nan_to_num(v[3 * c + ch]);
        }
        const double low = support::percentile_linear(std::span<const float>(channel), 1.0);
        const double high = support::percentile_linear(std::span<const float>(channel), 99.0);
        i = 0;
        // A flat channel has no range to divide by, so it becomes mid-grey. The negated comparison
        // also sends a NaN percentile this way.
        if (!(high > low)) {
            for (int r = 0; r < rows; ++r) {
                uint8_t* d = display.ptr<uint8_t>(r);
                for (int c = 0; c < cols; ++c) d[3 * c + ch] = 127;
            }
            continue;
        }
        const float lo = static_cast<float>(low);
        const float span = static_cast<float>(high) - lo;
        for (int r = 0; r < rows; ++r) {
            uint8_t* d = display.ptr<uint8_t>(r);
            for (int c = 0; c < cols; ++c) {
                // With low 10 and high 210, a sample of 60 gives 0.25, then 63.75, stored as 63.
                // The buffer is read in the same row order in which it was filled, so the index
                // needs no row arithmetic.
                float t = (channel[i++] - lo) / span;
                t = std::clamp(t, 0.0f, 1.0f);
                d[3 * c + ch] = support::trunc_u8(static_cast<double>(t * 255.0f));
            }
        }
    }
    return display;
}

cv::Mat observation_confidence(const std::optional<WordImage>& observation_mask, int64_t light_count,
                               cv::Size preview_shape) {
    // Without observation data, every pixel counts as fully confident, and the later confidence
    // tests and weights have no effect.
    if (!observation_mask || observation_mask->empty()) {
        return cv::Mat::ones(preview_shape, CV_32FC1);
    }
    const WordImage& words = *observation_mask;
    // A light count of zero or less is treated as 1 to avoid dividing by zero.
    const float denominator = static_cast<float>(std::max<int64_t>(light_count, 1));
    cv::Mat confidence(words.rows, words.cols, CV_32FC1);
    for (int r = 0; r < words.rows; ++r) {
        float* out = confidence.ptr<float>(r);
        for (int c = 0; c < words.cols; ++c) {
            const uint32_t* w = words.pixel(r, c);
            // The count is kept in 16 bits, as wide as any real capture set needs.
            uint16_t valid = 0;
            // Each set bit counts as one observation, summed over the pixel's words. With 24
            // lights and 18 bits set, the confidence is 0.75.
            for (int k = 0; k < words.words; ++k) valid = static_cast<uint16_t>(valid + std::popcount(w[k]));
            out[c] = static_cast<float>(valid) / denominator;
        }
    }
    if (confidence.size() != preview_shape) {
        cv::Mat resized;
        cv::resize(confidence, resized, preview_shape, 0, 0, cv::INTER_AREA);
        confidence = resized;
    }
    for (int r = 0; r < confidence.rows; ++r) {
        float* v = confidence.ptr<float>(r);
        // More set bits than the given light count would push the ratio above 1, so the result is
        // limited to the range that weights and previews expect.
        for (int c = 0; c < confidence.cols; ++c) v[c] = std::clamp(v[c], 0.0f, 1.0f);
    }
    return confidence;
}

cv::Mat mask_from_file(const fs::path& path, cv::Size shape) {
    auto decoded = read_image(path, mask_read_options());
    cv::Mat grey = mask_grey(decoded.first);
    // The decoded picture is released before the resize, so the two are not held in memory
    // together with the resized copy.
    decoded.first.release();
    // The mask is stretched to the preview shape in both directions separately; a mask with other
    // proportions is distorted, not refused.
    if (grey.size() != shape) {
        cv::Mat resized;
        cv::resize(grey, resized, shape, 0, 0, cv::INTER_AREA);
        grey = resized;
    }
    const double maximum = grey_maximum(grey);
    // An all-black mask would have a threshold of 0 and select every pixel, so it is refused here.
    // A NaN maximum gets past this test but selects nothing, and the coverage check in the caller
    // then refuses it.
    if (maximum <= 0.0) throw DatasetError(NO_SELECTED_PIXELS + support::shown_path(path));
    return select_half_maximum(grey, maximum);
}

// Width of the frame taken as sure background: 2.5 % of the short side, at least 2 pixels. A short
// side of 1000 gives 25, and one of 60 gives 1.5, rounded to 2.
int64_t border_margin(int rows, int cols) {
    return std::max<int64_t>(2, rne_int(static_cast<double>(std::min(rows, cols)) * 0.025));
}

// Radius for the mask clean-up: 0.6 % of the short side, at least 1 pixel. A short side of 1000
// gives 6.
int64_t morphology_radius(int rows, int cols) {
    return std::max<int64_t>(1, rne_int(static_cast<double>(std::min(rows, cols)) * 0.006));
}

// Starting labels for GrabCut. Everything begins as probable background, the frame is fixed as
// background and the middle 30 % in each direction as foreground. At 1000 rows by 800 columns the
// margin is 20, and the centre box spans rows 350 to 650 and columns 280 to 520.
cv::Mat grabcut_seeds(int rows, int cols) {
    cv::Mat labels(rows, cols, CV_8UC1, cv::Scalar(cv::GC_PR_BGD));
    const int64_t margin = border_margin(rows, cols);
    // GrabCut keeps sure labels fixed and may change probable ones, so the area between frame and
    // centre is what it decides.
    fill_box(labels, 0, margin, 0, cols, cv::GC_BGD);
    fill_box(labels, rows - margin, rows, 0, cols, cv::GC_BGD);
    fill_box(labels, 0, rows, 0, margin, cv::GC_BGD);
    fill_box(labels, 0, rows, cols - margin, cols, cv::GC_BGD);
    // The centre box is written last, so it wins over the border on a small picture.
    fill_box(labels, rne_int(rows * 0.35), rne_int(rows * 0.65), rne_int(cols * 0.35), rne_int(cols * 0.65),
             cv::GC_FGD);
    return labels;
}

// Outlines the material without a user's mask: GrabCut proposes an area, poorly observed pixels
// are dropped, one component is kept, and its edge is smoothed and drawn inwards. The confidence
// image must have the preview's size, because both are read with the same indices.
cv::Mat automatic_material_mask(const cv::Mat& albedo_preview, const cv::Mat& confidence) {
    const cv::Mat display = display_rgb(albedo_preview);
    const int rows = display.rows, cols = display.cols;
    const int64_t margin = border_margin(rows, cols);
    cv::Mat labels = grabcut_seeds(rows, cols);
    cv::Mat mask;
    try {
        // GrabCut stores a colour model as 65 doubles: five Gaussians with one weight, three means
        // and nine covariance entries each.
        cv::Mat background = cv::Mat::zeros(1, 65, CV_64F);
        cv::Mat foreground = cv::Mat::zeros(1, 65, CV_64F);
        // GrabCut draws from the calling thread's generator; a fixed seed gives every run
        // and every thread the same outline.
        cv::setRNGSeed(0);
        // The rectangle is ignored in mask mode, so the seeds alone steer the five iterations. The
        // labels are updated in place.
        cv::grabCut(display, labels, cv::Rect(), background, foreground, 5, cv::GC_INIT_WITH_MASK);
        mask = cv::Mat(rows, cols, CV_8UC1);
        for (int r = 0; r < rows; ++r) {
            const uint8_t* l = labels.ptr<uint8_t>(r);
            uint8_t* m = mask.ptr<uint8_t>(r);
            for (int c = 0; c < cols; ++c) m[c] = (l[c] == cv::GC_FGD || l[c] == cv::GC_PR_FGD) ? 1 : 0;
        }
    } catch (const cv::Exception& e) {
        // Running out of memory is not a segmentation failure; report it as such.
        if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
        // GrabCut refuses seeds it cannot model (an empty seed class); the picture inside
        // the sure-background frame is the best remaining guess.
        mask = cv::Mat::zeros(rows, cols, CV_8UC1);
        // The frame left out here is the same margin that the seeds marked as sure background.
        fill_box(mask, margin, rows - margin, margin, cols - margin, 1);
    }
    for (int r = 0; r < rows; ++r) {
        const float* c = confidence.ptr<float>(r);
        uint8_t* m = mask.ptr<uint8_t>(r);
        // A pixel needs a confidence of at least 0.5, the same cut that estimate_material_mask
        // applies to masks from its other sources.
        for (int k = 0; k < cols; ++k) m[k] = (m[k] && c[k] >= 0.5f) ? 1 : 0;
    }
    // Stray components go before the closing below, which could otherwise join nearby ones to the
    // material.
    mask = largest_central_component(mask);

    const int radius = static_cast<int>(morphology_radius(rows, cols));
    // The odd size 2r + 1 centres the ellipse on its pixel: a radius of 6 gives a 13 by 13 kernel.
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(2 * radius + 1, 2 * radius + 1));
    cv::Mat step;
    // The order matters. Closing fills small holes and gaps first, opening then removes thin spurs
    // and specks, and the final erosion pulls the outline inwards so that mixed edge pixels stay
    // out of the fit.
    cv::morphologyEx(mask, step, cv::MORPH_CLOSE, kernel);
    mask = as_zero_one(step);
    cv::morphologyEx(mask, step, cv::MORPH_OPEN, kernel);
    mask = as_zero_one(step);
    cv::erode(mask, step, kernel);
    mask = as_zero_one(step);
    // Opening and erosion can cut a narrow neck and split the area, so one component is chosen
    // again.
    return largest_central_component(mask);
}

// Keeps a single connected area, preferring the middle of the picture over sheer size. The
// component under the centre pixel wins; failing that, the one with the most pixels in the central
// window; failing that, the largest overall.
cv::Mat largest_central_component(const cv::Mat& mask) {
    const cv::Mat binary = as_zero_one(mask);
    cv::Mat labels, stats, centroids;
    // Pixels touching at a corner count as connected. The returned count includes the background,
    // which has label 0.
    const int count = cv::connectedComponentsWithStats(binary, labels, stats, centroids, 8, CV_32S);
    // A count of 1 means background alone, so the empty mask is returned unchanged.
    if (count <= 1) return binary;
    const int rows = binary.rows, cols = binary.cols;
    int chosen = labels.at<int>(rows / 2, cols / 2);
    if (chosen == 0) {
        std::vector<int64_t> in_window(static_cast<size_t>(count), 0);
        // The window covers the middle half in each direction: rows 25 to 74 of 100.
        for (int r = rows / 4; r < (3 * rows) / 4; ++r) {
            const int* l = labels.ptr<int>(r);
            for (int c = cols / 4; c < (3 * cols) / 4; ++c) ++in_window[static_cast<size_t>(l[c])];
        }
        // The background would often have the most pixels in the window, so its tally is cleared.
        in_window[0] = 0;
        int64_t best = 0;
        for (int k = 1; k < count; ++k) {
            // The strict comparison leaves ties with the lower label and leaves chosen at 0 when
            // no component reaches the window.
            if (in_window[static_cast<size_t>(k)] > best) {
                best = in_window[static_cast<size_t>(k)];
                chosen = k;
            }
        }
    }
    // Reached when everything set lies outside the central window; total area then decides.
    if (chosen == 0) {
        int best = -1;
        for (int k = 1; k < count; ++k) {
            const int area = stats.at<int>(k, cv::CC_STAT_AREA);
            if (area > best) {
                best = area;
                chosen = k;
            }
        }
    }
    cv::Mat out;
    cv::compare(labels, chosen, out, cv::CMP_EQ);
    out &= 1;
    return out;
}

// ---------------------------------------------------------------- material bias

int64_t odd_kernel(int64_t value, int64_t limit) {
    // GaussianBlur accepts only odd window sizes. Even values go up by one and the limit is
    // lowered to an odd number: 10 with a limit of 100 gives 11, and 200 gives 99. The minimum of
    // 3 wins even over a smaller limit.
    int64_t k = std::max<int64_t>(3, value);
    if (k % 2 == 0) k += 1;
    const int64_t cap = (limit % 2 != 0) ? limit : limit - 1;
    return std::max<int64_t>(3, std::min(k, cap));
}

// Converts a smoothing scale given in full-size pixels to a window in preview pixels. A scale of
// 400 on a 4000-pixel width, seen in a 1000-pixel preview, gives 100 and then the odd 101, if the
// preview's short side allows it.
int64_t local_kernel(int64_t flatten_scale, int preview_width, int preview_height, int full_width) {
    // The widths set the ratio. The product is exact; the quotient is the correctly rounded
    // one as long as the product fits a double's mantissa, which any real request does.
    const double ratio = static_cast<double>(static_cast<__int128>(flatten_scale) * preview_width) /
                         static_cast<double>(full_width);
    // A request far past the preview is capped by the kernel limit anyway.
    const double preview_scale = std::min(rne(ratio), 4.0e18);
    return odd_kernel(static_cast<int64_t>(preview_scale), std::min(preview_height, preview_width));
}

// The inverse of local_kernel, telling the caller which scale was really used after rounding and
// capping. A kernel of 101 with widths 4000 and 1000 gives 404, where 400 was requested.
int64_t applied_scale(int64_t kernel, int full_width, int preview_width) {
    return std::max<int64_t>(1, rne_int(static_cast<double>(kernel * full_width) / static_cast<double>(preview_width)));
}

// Smooths the slopes as a weighted mean: the blur of value times weight, divided by the blur of
// the weight. Pixels of weight 0 therefore have no influence, and the area outside the mask does
// not drag values near its edge towards zero.
cv::Mat normalized_blur(const cv::Mat& slopes, const cv::Mat& weights, int kernel) {
    CV_Assert(slopes.type() == CV_32FC2 && weights.type() == CV_32FC1 && slopes.size() == weights.size());
    const cv::Size window(kernel, kernel);
    cv::Mat blurred_weight;
    // A sigma of 0 lets OpenCV derive it from the window size. The numerator is blurred with the
    // same window, and the division is a true mean only while both match.
    cv::GaussianBlur(weights, blurred_weight, window, 0);
    cv::Mat channels[2];
    cv::split(slopes, channels);
    cv::Mat result[2];
    const int rows = slopes.rows, cols = slopes.cols;
    for (int ch = 0; ch < 2; ++ch) {
        cv::Mat weighted(rows, cols, CV_32FC1);
        std::vector<float> weighted_values;
        for (int r = 0; r < rows; ++r) {
            const float* v = channels[ch].ptr<float>(r);
            const float* w = weights.ptr<float>(r);
            float* out = weighted.ptr<float>(r);
            for (int c = 0; c < cols; ++c) {
                // NaN times a weight of 0 is still NaN, and the blur would spread it over the
                // whole window, so the value is zeroed before multiplying.
                out[c] = (std::isfinite(v[c]) ? v[c] : 0.0f) * w[c];
                if (w[c] > 0.0f) weighted_values.push_back(v[c]);
            }
        }
        cv::Mat numerator;
        cv::GaussianBlur(weighted, numerator, window, 0);
        // Stands in where the window holds almost no weight and the quotient would be mostly
        // rounding noise. The median of the weighted samples is a neutral level for the channel.
        const float fallback = support::median(std::span<const float>(weighted_values));
        result[ch] = cv::Mat(rows, cols, CV_32FC1);
        for (int r = 0; r < rows; ++r) {
            const float* n = numerator.ptr<float>(r);
            const float* b = blurred_weight.ptr<float>(r);
            float* out = result[ch].ptr<float>(r);
            // A blurred product of 0.06 over a blurred weight of 0.2 gives 0.3. At or below 1e-5
            // the fallback is used.
            for (int c = 0; c < cols; ++c) out[c] = b[c] > 1e-5f ? n[c] / std::max(b[c], 1e-5f) : fallback;
        }
    }
    cv::Mat merged;
    cv::merge(result, 2, merged);
    return merged;
}

namespace {

// The number of products of powers of x and y up to total degree 3: 1 + 2 + 3 + 4. Fit and
// evaluation both rely on the term order in cubic_terms, so the two must change together.
constexpr int POLYNOMIAL_TERMS = 10;

// 1, x, y, x^2, xy, y^2, x^3, x^2 y, x y^2, y^3
inline void cubic_terms(double x, double y, double* t) {
    const double xx = x * x, yy = y * y;
    t[0] = 1.0;
    t[1] = x;
    t[2] = y;
    t[3] = xx;
    t[4] = x * y;
    t[5] = yy;
    t[6] = xx * x;
    t[7] = xx * y;
    t[8] = x * yy;
    t[9] = yy * y;
}

// Evenly spaced values from -1 to 1 inclusive; a single value is -1.
std::vector<double> linspace_unit(int count) {
    std::vector<double> v(static_cast<size_t>(std::max(count, 0)));
    if (count <= 0) return v;
    if (count == 1) {
        v[0] = -1.0;
        return v;
    }
    // Five values have a step of 0.5: -1, -0.5, 0, 0.5, 1.
    const double step = 2.0 / static_cast<double>(count - 1);
    for (int i = 0; i < count; ++i) v[static_cast<size_t>(i)] = static_cast<double>(i) * step + -1.0;
    // Repeated rounding in the step could leave the last value just off 1, so it is set exactly.
    v.back() = 1.0;
    return v;
}

// Minimum-norm least squares: singular values at or below the cut-off count as zero, so a
// rank-deficient design (all samples on one row, say) still gives one definite answer.
Eigen::MatrixXd minimum_norm_solve(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
    Eigen::BDCSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
    // Singular values come sorted in descending order, so the first is the largest and sets the
    // scale for the cut-off.
    const Eigen::VectorXd& s = svd.singularValues();
    const double largest = s.size() > 0 ? s(0) : 0.0;
    const double cutoff = std::numeric_limits<double>::epsilon() *
                          static_cast<double>(std::max<Eigen::Index>(a.rows(), a.cols())) * largest;
    Eigen::MatrixXd projected = svd.matrixU().transpose() * b;
    // The right-hand side is expressed in the left singular vectors, and each component is divided
    // by its singular value. Dividing by a value near zero would blow up the noise, so those
    // components are dropped, which is also what keeps the solution's norm minimal.
    for (Eigen::Index i = 0; i < s.size(); ++i) {
        if (s(i) > cutoff) {
            projected.row(i) /= s(i);
        } else {
            projected.row(i).setZero();
        }
    }
    return svd.matrixV() * projected;
}

}  // namespace

cv::Mat polynomial_design(const std::vector<double>& x, const std::vector<double>& y) {
    // Coordinates are taken as given, one row for each sample, in cubic_terms order. They should
    // use the -1 to 1 range if the matrix is to match the fitted coefficients.
    if (x.size() != y.size()) throw std::invalid_argument("x and y must have the same length");
    cv::Mat design(static_cast<int>(x.size()), POLYNOMIAL_TERMS, CV_64FC1);
    for (size_t i = 0; i < x.size(); ++i) cubic_terms(x[i], y[i], design.ptr<double>(static_cast<int>(i)));
    return design;
}

// Turns the coefficients back into a slope image. Rows of the coefficient matrix are terms and its
// two columns are the x and y slopes.
cv::Mat evaluate_polynomial(const cv::Mat& coefficients, cv::Size shape) {
    if (coefficients.rows != POLYNOMIAL_TERMS || coefficients.cols != 2 || coefficients.type() != CV_64FC1) {
        throw std::invalid_argument("The polynomial needs 10 x 2 coefficients of 64-bit floats");
    }
    // The picture's edges map to -1 and 1, as they do in fit_polynomial_coefficients. A side of
    // one pixel gives -1 in both places, so a surface is evaluated where its samples were taken.
    const std::vector<double> xs = linspace_unit(shape.width);
    const std::vector<double> ys = linspace_unit(shape.height);
    cv::Mat surface(shape, CV_32FC2);
    double terms[POLYNOMIAL_TERMS];
    for (int r = 0; r < shape.height; ++r) {
        float* out = surface.ptr<float>(r);
        for (int c = 0; c < shape.width; ++c) {
            cubic_terms(xs[static_cast<size_t>(c)], ys[static_cast<size_t>(r)], terms);
            for (int ch = 0; ch < 2; ++ch) {
                double sum = 0.0;
                for (int k = 0; k < POLYNOMIAL_TERMS; ++k) sum += coefficients.at<double>(k, ch) * terms[k];
                out[2 * c + ch] = static_cast<float>(sum);
            }
        }
    }
    return surface;
}

// Picks which usable pixels take part in the fit, limiting its cost on large masks. Up to the
// limit all of them do; beyond it they are evenly spaced. With a limit of 5, 11 pixels would give
// a stride of 2.5 and positions 0, 2, 5, 7 and 10.
std::vector<int64_t> polynomial_sample_positions(int64_t n) {
    std::vector<int64_t> positions;
    if (n <= POLYNOMIAL_SAMPLE_LIMIT) {
        positions.resize(static_cast<size_t>(std::max<int64_t>(n, 0)));
        for (int64_t i = 0; i < n; ++i) positions[static_cast<size_t>(i)] = i;
        return positions;
    }
    // More pixels than the limit makes the stride larger than 1, so rounding down does not pick a
    // pixel twice.
    const double stride = static_cast<double>(n - 1) / static_cast<double>(POLYNOMIAL_SAMPLE_LIMIT - 1);
    positions.resize(static_cast<size_t>(POLYNOMIAL_SAMPLE_LIMIT));
    for (int64_t i = 0; i < POLYNOMIAL_SAMPLE_LIMIT; ++i) {
        positions[static_cast<size_t>(i)] = static_cast<int64_t>(std::floor(static_cast<double>(i) * stride));
    }
    // i * stride can land just below n - 1; the last usable pixel always takes part.
    positions.back() = n - 1;
    return positions;
}

// Fits one cubic surface to each slope channel by weighted least squares, repeated so that pixels
// far from the surface lose influence. Fine relief and outliers then bend the broad trend less
// than in a plain fit.
cv::Mat fit_polynomial_coefficients(const cv::Mat& slopes, const cv::Mat& usable, const cv::Mat& confidence) {
    CV_Assert(slopes.type() == CV_32FC2 && usable.type() == CV_8UC1 && confidence.type() == CV_32FC1);
    const int h = usable.rows, w = usable.cols;
    // Collected row by row, so evenly spaced positions in this list spread the samples over the
    // whole usable area.
    std::vector<std::pair<int, int>> pixels;
    for (int r = 0; r < h; ++r) {
        const uint8_t* u = usable.ptr<uint8_t>(r);
        for (int c = 0; c < w; ++c) {
            if (u[c]) pixels.emplace_back(r, c);
        }
    }
    const std::vector<int64_t> positions = polynomial_sample_positions(static_cast<int64_t>(pixels.size()));
    const Eigen::Index n = static_cast<Eigen::Index>(positions.size());
    // A side of one pixel would otherwise divide by zero.
    const double x_den = static_cast<double>(std::max(w - 1, 1));
    const double y_den = static_cast<double>(std::max(h - 1, 1));

    Eigen::MatrixXd design(n, POLYNOMIAL_TERMS);
    Eigen::MatrixXd values(n, 2);
    Eigen::VectorXd base_weight(n);
    double terms[POLYNOMIAL_TERMS];
    for (Eigen::Index i = 0; i < n; ++i) {
        const auto [r, c] = pixels[static_cast<size_t>(positions[static_cast<size_t>(i)])];
        // Maps columns to -1 to 1: with a width of 101, column 50 gives 0. Small, centred
        // coordinates keep the cubic terms comparable in size and the solve well conditioned.
        const double x = static_cast<double>(c) * 2.0 / x_den - 1.0;
        const double y = static_cast<double>(r) * 2.0 / y_den - 1.0;
        cubic_terms(x, y, terms);
        for (int k = 0; k < POLYNOMIAL_TERMS; ++k) design(i, k) = terms[k];
        const float* s = slopes.ptr<float>(r) + 2 * c;
        values(i, 0) = s[0];
        values(i, 1) = s[1];
        const double conf = confidence.at<float>(r, c);
        // Confidence enters squared, as in the weights of fit_material_bias: 0.5 counts a quarter
        // as much as 1.
        base_weight(i) = conf * conf;
    }

    Eigen::VectorXd weight = base_weight;
    Eigen::MatrixXd coefficients;
    for (int solve = 0; solve < 4; ++solve) {
        // Scaling a row by the root of its weight makes its squared error count by the weight
        // itself. The floor of 1e-8 keeps every weight positive.
        const Eigen::VectorXd root = weight.cwiseMax(1e-8).cwiseSqrt();
        coefficients = minimum_norm_solve(root.asDiagonal() * design, root.asDiagonal() * values);
        // Four solves need only three rounds of reweighting, so the last coefficients leave the
        // loop directly.
        if (solve == 3) break;
        const Eigen::MatrixXd error = design * coefficients - values;
        std::vector<double> residual(static_cast<size_t>(n));
        for (Eigen::Index i = 0; i < n; ++i) {
            // Both slope errors are combined into one length, so a pixel that is off in one
            // channel loses weight in both.
            residual[static_cast<size_t>(i)] = std::sqrt(error(i, 0) * error(i, 0) + error(i, 1) * error(i, 1));
        }
        const double centre = support::median(std::span<const double>(residual));
        std::vector<double> deviation(residual.size());
        for (size_t i = 0; i < residual.size(); ++i) deviation[i] = std::abs(residual[i] - centre);
        // The median absolute deviation times 1.4826 estimates the standard deviation of normally
        // distributed errors while ignoring outliers. The small addend avoids a division by zero
        // when the surface fits perfectly.
        const double scale = support::median(std::span<const double>(deviation)) * 1.4826 + 1e-06;
        for (Eigen::Index i = 0; i < n; ++i) {
            const double ratio = residual[static_cast<size_t>(i)] / (3.0 * scale);
            // A residual of 3 scales halves the weight and one of 9 scales leaves a tenth.
            // Starting from base_weight each round keeps the reductions from piling up, so a pixel
            // can regain influence.
            weight(i) = base_weight(i) * (1.0 / (1.0 + ratio * ratio));
        }
    }
    cv::Mat out(POLYNOMIAL_TERMS, 2, CV_64FC1);
    for (int k = 0; k < POLYNOMIAL_TERMS; ++k) {
        out.at<double>(k, 0) = coefficients(k, 0);
        out.at<double>(k, 1) = coefficients(k, 1);
    }
    return out;
}

cv::Mat fit_polynomial_bias(const cv::Mat& slopes, const cv::Mat& usable, const cv::Mat& confidence) {
    return evaluate_polynomial(fit_polynomial_coefficients(slopes, usable, confidence), usable.size());
}

// Gives the share of the correction at each preview pixel: 0 outside the material, rising smoothly
// to 1 a short way inside, so no seam appears along the mask's outline.
cv::Mat correction_weight(const cv::Mat& material_mask) {
    const cv::Mat inside = as_zero_one(material_mask);
    cv::Mat distance;
    cv::distanceTransform(inside, distance, cv::DIST_L2, 5);
    // The ramp is 1.5 % of the short side wide, at least 2 pixels: 15 pixels for a short side of
    // 1000.
    const double feather = std::max(2.0, 0.015 * static_cast<double>(std::min(inside.rows, inside.cols)));
    const float feather_f = static_cast<float>(feather);
    cv::Mat weight(inside.size(), CV_32FC1);
    for (int r = 0; r < inside.rows; ++r) {
        const float* d = distance.ptr<float>(r);
        float* w = weight.ptr<float>(r);
        for (int c = 0; c < inside.cols; ++c) {
            const float t = std::clamp(d[c] / feather_f, 0.0f, 1.0f);
            // A smooth step that is level at both ends: 0.25 becomes about 0.156, and 0.5 stays
            // 0.5.
            w[c] = t * t * (3.0f - 2.0f * t);
        }
    }
    return weight;
}

// Shows the bias as an ordinary normal map: the slopes become the unit vector along (x, y, 1), and
// -1 to 1 is mapped to 0 to 1. No bias gives (0.5, 0.5, 1).
cv::Mat bias_normal_preview(const cv::Mat& bias) {
    CV_Assert(bias.type() == CV_32FC2);
    cv::Mat out(bias.size(), CV_32FC3);
    for (int r = 0; r < bias.rows; ++r) {
        const float* b = bias.ptr<float>(r);
        float* o = out.ptr<float>(r);
        for (int c = 0; c < bias.cols; ++c) {
            const float n[3] = {b[2 * c], b[2 * c + 1], 1.0f};
            const float length = std::sqrt((n[0] * n[0] + n[1] * n[1]) + n[2] * n[2]);
            const float divisor = std::max(length, 1e-8f);
            for (int k = 0; k < 3; ++k) o[3 * c + k] = (n[k] / divisor + 1.0f) / 2.0f;
        }
    }
    return out;
}

namespace {

// Corrects and encodes the full-size normals for one sample type. The bias and weight images
// already have the full width but still the preview's height, so each output row blends the two
// nearest preview rows.
template <class T>
void encode_rows(const cv::Mat& normal_map, const cv::Mat& bias_wide, const cv::Mat& weight_wide, cv::Mat& output) {
    const int H = normal_map.rows, W = normal_map.cols;
    const int h = bias_wide.rows;
    const float d = static_cast<float>(std::max(H - 1, 1));
    const float pd = static_cast<float>(std::max(h - 1, 1));
    // Rows are computed independently of one another, so the chunk size does not affect the
    // output.
    for (int start = 0; start < H; start += APPLY_CHUNK_ROWS) {
        const int end = std::min(start + APPLY_CHUNK_ROWS, H);
        for (int r = start; r < end; ++r) {
            // End-aligned vertical mapping: row 0 -> preview row 0, row H-1 -> preview row h-1.
            const float position = static_cast<float>(r) * pd / d;
            const int lower = std::min(static_cast<int>(std::floor(position)), h - 1);
            // The last preview row has no successor and is blended with itself.
            const int upper = std::min(lower + 1, h - 1);
            const double fraction = static_cast<double>(position) - static_cast<double>(lower);
            const float* b0 = bias_wide.ptr<float>(lower);
            const float* b1 = bias_wide.ptr<float>(upper);
            const float* w0 = weight_wide.ptr<float>(lower);
            const float* w1 = weight_wide.ptr<float>(upper);
            const T* in = normal_map.ptr<T>(r);
            uint16_t* out = output.ptr<uint16_t>(r);
            for (int c = 0; c < W; ++c) {
                const double bx = static_cast<double>(b0[2 * c]) * (1.0 - fraction) + static_cast<double>(b1[2 * c]) * fraction;
                const double by =
                    static_cast<double>(b0[2 * c + 1]) * (1.0 - fraction) + static_cast<double>(b1[2 * c + 1]) * fraction;
                const double alpha = static_cast<double>(w0[c]) * (1.0 - fraction) + static_cast<double>(w1[c]) * fraction;
                const double nx = static_cast<double>(in[3 * c]);
                const double ny = static_cast<double>(in[3 * c + 1]);
                const double nz = static_cast<double>(in[3 * c + 2]);
                double combined[3] = {nx, ny, nz};
                // Where the weight is 0 the input normal goes to the encoding as it stands,
                // without being brought to unit length.
                if (alpha > 0.0) {
                    // Keeps the slope division defined when z is at or near zero.
                    const double safe_z = std::abs(nz) > 1e-08 ? nz : 1e-08;
                    // The bias was fitted to x/z and y/z, so it is subtracted in that form. A
                    // normal of (0.6, 0, 0.8) has a slope of 0.75; with a bias of 0.75 it becomes
                    // (0, 0, 1).
                    const double cx = nx / safe_z - bx;
                    const double cy = ny / safe_z - by;
                    const double m = std::sqrt((cx * cx + cy * cy) + 1.0);
                    const double corrected[3] = {cx / m, cy / m, 1.0 / m};
                    double blended[3];
                    // A mix of two unit vectors is generally shorter than 1, so the blend is
                    // normalised again below.
                    for (int k = 0; k < 3; ++k) blended[k] = corrected[k] * alpha + combined[k] * (1.0 - alpha);
                    const double length =
                        std::sqrt((blended[0] * blended[0] + blended[1] * blended[1]) + blended[2] * blended[2]);
                    const double divisor = std::max(length, 1e-08);
                    for (int k = 0; k < 3; ++k) combined[k] = blended[k] / divisor;
                }
                for (int k = 0; k < 3; ++k) {
                    // std::clamp would pass NaN through unchanged; the truncation maps it to 0.
                    const double v = combined[k];
                    const double clipped = v < -1.0 ? -1.0 : (v > 1.0 ? 1.0 : v);
                    // Maps -1 to 0, 0 to 32767 and 1 to 65534, so zero has an exact code in the
                    // middle and the top code 65535 is not used.
                    out[3 * c + k] = support::trunc_u16((clipped + 1.0) * 32767.0);
                }
            }
        }
    }
}

}  // namespace

cv::Mat encode_corrected_normals(const cv::Mat& normal_map, const cv::Mat& bias_preview,
                                 const cv::Mat& correction_weight) {
    CV_Assert(normal_map.channels() == 3 && (normal_map.depth() == CV_32F || normal_map.depth() == CV_64F));
    CV_Assert(bias_preview.type() == CV_32FC2 && correction_weight.type() == CV_32FC1);
    const int H = normal_map.rows, W = normal_map.cols;
    const int h = bias_preview.rows;
    // Only the width is widened; the rows are interpolated per chunk so no full-resolution
    // bias or weight image is ever formed.
    cv::Mat bias_wide, weight_wide;
    // Cubic interpolation keeps the bias smooth when it is widened. The weight uses linear
    // interpolation, which cannot overshoot and so stays between 0 and 1.
    cv::resize(bias_preview, bias_wide, cv::Size(W, h), 0, 0, cv::INTER_CUBIC);
    cv::resize(correction_weight, weight_wide, cv::Size(W, h), 0, 0, cv::INTER_LINEAR);
    cv::Mat output(H, W, CV_16UC3);
    // Double input is read at its own precision instead of being copied to float first.
    if (normal_map.depth() == CV_32F) {
        encode_rows<float>(normal_map, bias_wide, weight_wide, output);
    } else {
        encode_rows<double>(normal_map, bias_wide, weight_wide, output);
    }
    return output;
}

}  // namespace detail

// ---------------------------------------------------------------- public entry points

ProcessingRegion processing_region_from_mask(const cv::Mat& selected, const RegionFromMaskOptions& options) {
    if (selected.channels() != 1 || selected.dims != 2) {
        throw std::invalid_argument("The selection must be a two-dimensional single-channel image");
    }
    const cv::Mat binary = as_zero_one(selected);
    const detail::SelectionBox box = detail::selection_box(binary);
    if (box.count < MIN_SELECTED_PIXELS) {
        std::string message = TOO_FEW_SELECTED;
        if (options.source) message += ": " + support::shown_path(*options.source);
        throw DatasetError(message);
    }
    int64_t left = box.left, top = box.top, right = box.right, bottom = box.bottom;
    const int64_t width = right - left, height = bottom - top;
    const int64_t target = options.target_long_edge;
    // Widens the box along its longer direction only, up to the target; a box that is already long
    // enough is not cut, and a target of 0 or less leaves it alone.
    if (target > 0 && std::max(width, height) < target) {
        if (width >= height) {
            const int64_t missing = target - width;
            // Half of the missing length goes to the left, or less if the edge is nearer, and the
            // right side takes the rest.
            const int64_t left_shift = std::min(left, missing / 2);
            left -= left_shift;
            right = std::min<int64_t>(binary.cols, right + missing - left_shift);
            // Space refused at the right edge is taken back on the left. In 110 columns, a box
            // from 25 to 105 with a target of 100 first moves to 15 and 115, is cut at 110, and
            // then starts at 10. An image narrower than the target yields its full width.
            left = std::max<int64_t>(0, right - target);
        } else {
            const int64_t missing = target - height;
            const int64_t top_shift = std::min(top, missing / 2);
            top -= top_shift;
            bottom = std::min<int64_t>(binary.rows, bottom + missing - top_shift);
            top = std::max<int64_t>(0, bottom - target);
        }
    }
    ProcessingRegion region;
    // The coordinates count pixels of the selection image, which is the resized one after a
    // resolution search, with right and bottom exclusive.
    region.crop_box = {left, top, right, bottom};
    // The record owns its mask: a view would keep the whole selection alive and shared.
    region.mask = binary(cv::Range(static_cast<int>(top), static_cast<int>(bottom)),
                         cv::Range(static_cast<int>(left), static_cast<int>(right)))
                      .clone();
    region.processing_resolution = options.processing_resolution;
    return region;
}

ProcessingRegion load_processing_region(const fs::path& path, int64_t resolution) {
    cv::Mat grey;
    {
        const auto decoded = read_image(path, mask_read_options());
        grey = detail::mask_grey(decoded.first);
    }
    const double maximum = detail::grey_maximum(grey);
    // A maximum of 0 would make the threshold 0 and select the whole picture.
    if (maximum <= 0.0) throw DatasetError(NO_SELECTED_PIXELS + support::shown_path(path));
    // A resolution of 0 or less keeps the mask at its own size: no search runs, the box is not
    // widened, and the region records 0 as its processing resolution.
    if (resolution <= 0) {
        return processing_region_from_mask(detail::select_half_maximum(grey, maximum),
                                           {.source = path, .processing_resolution = 0, .target_long_edge = resolution});
    }
    const detail::ResolutionSearch search = detail::search_processing_resolution(grey, path, resolution);
    // The requested size is passed on as the target, so a selection that came out a little short
    // of it can still be widened.
    return processing_region_from_mask(
        search.selected, {.source = path, .processing_resolution = search.resolution, .target_long_edge = resolution});
}

MaterialMaskEstimate estimate_material_mask(const cv::Mat& albedo, const std::optional<WordImage>& observation_mask,
                                            int64_t light_count, const std::optional<fs::path>& object_mask_path,
                                            const std::optional<cv::Mat>& material_mask) {
    MaterialMaskEstimate result;
    // The mask and confidence take their size from this preview, and fit_material_bias later
    // compares it with the preview of the normal map.
    result.albedo_preview = detail::preview_image(albedo);
    const cv::Size shape = result.albedo_preview.size();
    result.confidence = detail::observation_confidence(observation_mask, light_count, shape);

    // Drops mask pixels below half confidence. The automatic path does this itself, before
    // choosing its component, so it does not call the lambda.
    auto and_confident = [&](cv::Mat& mask) {
        for (int r = 0; r < mask.rows; ++r) {
            const float* c = result.confidence.ptr<float>(r);
            uint8_t* m = mask.ptr<uint8_t>(r);
            for (int k = 0; k < mask.cols; ++k) m[k] = (m[k] && c[k] >= 0.5f) ? 1 : 0;
        }
    };

    cv::Mat mask;
    // A mask given by the caller comes before a mask file, and the automatic outline is used when
    // neither is present.
    if (material_mask) {
        if (material_mask->empty() || material_mask->channels() != 1) {
            throw std::invalid_argument("A given material mask must be a non-empty single-channel image");
        }
        cv::Mat given;
        // Any non-zero value counts as set here, unlike a mask file, which is cut at half its
        // maximum.
        cv::compare(*material_mask, 0, given, cv::CMP_NE);
        given &= 1;
        if (given.size() != shape) {
            cv::Mat resized;
            // When shrinking, the 0/1 bytes are averaged and rounded back to whole numbers, so a
            // preview pixel stays set where the mask covers most of it.
            cv::resize(given, resized, shape, 0, 0, cv::INTER_AREA);
            given = as_zero_one(resized);
        }
        mask = given;
        and_confident(mask);
    } else if (object_mask_path) {
        mask = detail::mask_from_file(*object_mask_path, shape);
        and_confident(mask);
    } else {
        mask = detail::automatic_material_mask(result.albedo_preview, result.confidence);
    }
    // Written as a negated >= so that a NaN fraction is refused as well.
    if (!(fraction_set(mask) >= MIN_MATERIAL_COVERAGE)) throw DatasetError(TOO_SMALL_REGION);
    result.material_mask = mask;
    return result;
}

MaterialBiasFit fit_material_bias(const cv::Mat& normal_map, const cv::Mat& material_mask, const cv::Mat& confidence,
                                  int64_t flatten_scale) {
    const cv::Mat preview = detail::preview_image(normal_map);
    // The fit reads mask, confidence and slopes by the same indices, so a mask made from a picture
    // of another shape cannot be used.
    if (preview.rows != material_mask.rows || preview.cols != material_mask.cols) {
        throw DatasetError("Capture mask and normal preview dimensions do not match");
    }
    CV_Assert(preview.channels() == 3 && confidence.type() == CV_32FC1 && confidence.size() == preview.size());
    const int h = preview.rows, w = preview.cols;
    const cv::Mat inside = as_zero_one(material_mask);
    cv::Mat slopes(h, w, CV_32FC2);
    cv::Mat usable(h, w, CV_8UC1);
    cv::Mat weights(h, w, CV_32FC1);
    int64_t weighted = 0;
    for (int r = 0; r < h; ++r) {
        const float* p = preview.ptr<float>(r);
        const uint8_t* m = inside.ptr<uint8_t>(r);
        const float* conf = confidence.ptr<float>(r);
        float* s = slopes.ptr<float>(r);
        uint8_t* u = usable.ptr<uint8_t>(r);
        float* wt = weights.ptr<float>(r);
        for (int c = 0; c < w; ++c) {
            const float nz = p[3 * c + 2];
            // Near-grazing normals would give huge slopes that dominate the fit. With |z| at 0.15
            // or less the slope becomes NaN, which excludes the pixel through the isfinite test
            // below. A normal of (0.3, 0, 0.6) is kept, with an x slope of 0.5.
            const float safe_z = std::abs(nz) > 0.15f ? nz : std::numeric_limits<float>::quiet_NaN();
            s[2 * c] = p[3 * c] / safe_z;
            s[2 * c + 1] = p[3 * c + 1] / safe_z;
            u[c] = (m[c] && std::isfinite(s[2 * c]) && std::isfinite(s[2 * c + 1])) ? 1 : 0;
            wt[c] = static_cast<float>(u[c]) * (conf[c] * conf[c]);
            if (wt[c] != 0.0f) ++weighted;
        }
    }
    // Pixels are counted by weight, not by mask, because those with zero confidence give the fit
    // nothing to work from.
    if (weighted < MIN_SELECTED_PIXELS) throw DatasetError("Not enough usable pixels remain for flattening");

    MaterialBiasFit fit;
    fit.bias = detail::fit_polynomial_bias(slopes, usable, confidence);
    // With a scale of 0 or less, the cubic surface and the centring below are the whole
    // correction. Otherwise a local mean of what the surface left over is added to it.
    if (flatten_scale > 0) {
        const int64_t kernel = detail::local_kernel(flatten_scale, w, h, normal_map.cols);
        cv::Mat residual = slopes - fit.bias;
        const cv::Mat local = detail::normalized_blur(residual, weights, static_cast<int>(kernel));
        cv::Mat support_weight;
        // Uses the same window as normalized_blur, so it tells how much weight stood behind each
        // local mean.
        cv::GaussianBlur(weights, support_weight, cv::Size(static_cast<int>(kernel), static_cast<int>(kernel)), 0);
        for (int r = 0; r < h; ++r) {
            float* sw = support_weight.ptr<float>(r);
            const float* l = local.ptr<float>(r);
            float* b = fit.bias.ptr<float>(r);
            for (int c = 0; c < w; ++c) {
                // The local part is applied in full from a support of 0.5 and fades below that:
                // 0.25 gives half. Near the outline or in poorly observed areas, the bias thus
                // falls back to the cubic surface.
                const float full = std::clamp(sw[c] / 0.5f, 0.0f, 1.0f);
                b[2 * c] = b[2 * c] + l[2 * c] * full;
                b[2 * c + 1] = b[2 * c + 1] + l[2 * c + 1] * full;
            }
        }
        fit.actual_scale = detail::applied_scale(kernel, normal_map.cols, w);
    }

    // Centre the corrected slopes inside the material on zero, channel by channel: this also
    // removes the overall tilt of the sample.
    std::vector<float> corrected;
    for (int ch = 0; ch < 2; ++ch) {
        corrected.clear();
        for (int r = 0; r < h; ++r) {
            const float* s = slopes.ptr<float>(r);
            const float* b = fit.bias.ptr<float>(r);
            const uint8_t* u = usable.ptr<uint8_t>(r);
            for (int c = 0; c < w; ++c) {
                if (u[c]) corrected.push_back(s[2 * c + ch] - b[2 * c + ch]);
            }
        }
        // Corrected slopes of 0.1, 0.2 and 0.6 have a median of 0.2. Adding it to the bias turns
        // them into -0.1, 0 and 0.4. The median keeps a few steep details from shifting the
        // centre.
        const float offset = support::median(std::span<const float>(corrected));
        for (int r = 0; r < h; ++r) {
            float* b = fit.bias.ptr<float>(r);
            // The offset is added to every pixel, also outside the material, so the bias gains no
            // step at the mask's edge.
            for (int c = 0; c < w; ++c) b[2 * c + ch] = b[2 * c + ch] + offset;
        }
    }
    return fit;
}

// Runs the whole chain from maps to files. The caller must have set light_count, object_mask_path,
// flatten_scale, output_path and diagnostic_directory, since they are dereferenced directly.
MaterialPreparation generate_material_normal(const cv::Mat& normal_map, const cv::Mat& albedo,
                                             const std::optional<WordImage>& observation_mask,
                                             const MaterialNormalOptions& options) {
    const MaterialMaskEstimate estimate = estimate_material_mask(albedo, observation_mask, *options.light_count,
                                                                 *options.object_mask_path, options.material_mask);
    const MaterialBiasFit fit =
        fit_material_bias(normal_map, estimate.material_mask, estimate.confidence, *options.flatten_scale);
    const cv::Mat weight = detail::correction_weight(estimate.material_mask);
    const cv::Mat encoded = detail::encode_corrected_normals(normal_map, fit.bias, weight);
    // The result is written before the diagnostics, so it is already in place if one of the
    // previews fails.
    write_tiff16(*options.output_path, encoded);
    if (const auto& folder = *options.diagnostic_directory) {
        // The mask holds 0 and 1, which would look black, so it is scaled to 0 and 255.
        write_preview(*folder / "material_mask.png", estimate.material_mask * 255);
        write_preview(*folder / "normal_bias.png", detail::bias_normal_preview(fit.bias));
        write_preview(*folder / "observation_confidence.png", estimate.confidence);
        write_preview(*folder / "correction_weight.png", weight);
    }
    // The coverage is the fraction of preview pixels in the material mask, and the scale is the
    // one really applied, not the one requested.
    return MaterialPreparation{*options.output_path, fraction_set(estimate.material_mask), fit.actual_scale};
}

}  // namespace morvane_capture
