/*
 * Turns an image file into an RGB preview that fits a given bound, together with the size of the
 * full image. load_display_image tries the cheaper ways first: a direct decode of a small file, a
 * JPEG decoded at reduced scale, the thumbnail inside a camera raw file, and last a full read. An
 * empty optional passes the file on to the next stage, while an exception ends the search. The
 * stages meet in finish_preview, which turns the pixels upright, converts them to RGB and shrinks
 * them. PreviewLoadTask runs a loader in the background and reports through a signals object that
 * must be destroyed on its own thread.
 */
#include "morvane_capture/ui/image_preview.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <libexif/exif-data.h>
#include <libraw/libraw.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QThread>
#include <QThreadPool>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/image_io_detail.h"
#include "morvane_capture/ui/image_preview_detail.h"
#include "morvane_capture/ui/thread_handoff.h"

namespace morvane_capture::ui {

namespace detail {

namespace {

void check_bound(QSize bound) {
    if (bound.width() < 1 || bound.height() < 1) throw std::invalid_argument("A preview bound needs two positive sides");
}

// Lanczos does not widen its kernel when it reduces, so a large reduction would alias: bring
// the image down by an integer factor with area averaging first, to at most twice the target.
cv::Mat resample(const cv::Mat& image, cv::Size target) {
    cv::Mat source = image;
    // The smaller of the two factors is taken so that neither side falls below twice its target.
    // For 6000x4000 to 600x400 both are 5, so averaging gives 1200x800 and Lanczos does the last
    // halving. A side reduced less than fourfold gives a factor below 2, and Lanczos then works on
    // the image directly.
    const int factor = std::min(image.cols / (2 * target.width), image.rows / (2 * target.height));
    if (factor >= 2) {
        cv::Mat reduced;
        cv::resize(image, reduced, cv::Size(image.cols / factor, image.rows / factor), 0, 0, cv::INTER_AREA);
        source = reduced;
    }
    cv::Mat out;
    cv::resize(source, out, target, 0, 0, cv::INTER_LANCZOS4);
    return out;
}

QImage to_qimage(const cv::Mat& rgb) {
    // The Mat's own step is passed because its rows need not have the 4-byte alignment that QImage
    // otherwise assumes.
    const QImage view(rgb.data, rgb.cols, rgb.rows, static_cast<qsizetype>(rgb.step), QImage::Format_RGB888);
    return view.copy();  // the Mat's buffer must not travel with the image
}

// Gives 1, meaning no turn, when there is no EXIF block, no orientation entry or an entry of an
// unexpected type or length. The value must be read before exif_data_unref, which frees the entry
// along with its data.
int jpeg_exif_orientation(const unsigned char* data, std::size_t size) {
    ExifData* exif = exif_data_new_from_data(data, static_cast<unsigned int>(std::min<std::size_t>(size, UINT32_MAX)));
    if (exif == nullptr) return 1;
    int orientation = 1;
    if (ExifEntry* entry = exif_data_get_entry(exif, EXIF_TAG_ORIENTATION)) {
        if (entry->format == EXIF_FORMAT_SHORT && entry->components >= 1 && entry->data != nullptr && entry->size >= 2) {
            // The two bytes are stored in the byte order that the EXIF block itself declares, not
            // in the machine's.
            orientation = exif_get_short(entry->data, exif_data_get_byte_order(exif));
        }
    }
    exif_data_unref(exif);
    return orientation;
}

}  // namespace

// Keeps the aspect ratio and never enlarges. One side takes the bound's length; the other is
// rounded down or up, whichever comes closer to the aspect, with a tie going down. For 3000x2000
// in 500x500 the width binds and the exact height is 333.3: 500/333 misses 1.5 by 0.0015 and
// 500/334 by 0.003, so the result is 500x333.
QSize fit_within(QSize image, QSize bound) {
    check_bound(bound);
    if (image.width() <= bound.width() && image.height() <= bound.height()) return image;
    const double aspect = static_cast<double>(image.width()) / image.height();
    const double bw = bound.width();
    const double bh = bound.height();
    if (bw / bh >= aspect) {
        // The height binds.
        const double exact = bh * aspect;
        const double low = std::floor(exact), high = std::ceil(exact);
        const double width = std::abs(aspect - low / bh) <= std::abs(aspect - high / bh) ? low : high;
        return QSize(std::max(1, static_cast<int>(width)), bound.height());
    }
    const double exact = bw / aspect;
    const double low = std::floor(exact), high = std::ceil(exact);
    // A height of 0 counts as a perfect match, which avoids dividing by zero, and the max below
    // then lifts it to 1. For 10000x5 in 100x100 the exact height is 0.05, low is 0, and the
    // result is 100x1.
    const auto miss = [&](double n) { return n == 0.0 ? 0.0 : std::abs(aspect - bw / n); };
    const double height = miss(low) <= miss(high) ? low : high;
    return QSize(bound.width(), std::max(1, static_cast<int>(height)));
}

// Unlike fit_within, this scales both sides by one factor and rounds down: 4000x3001 in 1000x1000
// has the scale 0.25 and gives 1000x750. The result already fits the bound, so finish_preview does
// not resample it again.
QSize full_decode_size(QSize image, QSize bound) {
    check_bound(bound);
    const double scale = std::min({1.0, static_cast<double>(bound.width()) / image.width(),
                                   static_cast<double>(bound.height()) / image.height()});
    if (scale >= 1.0) return image;
    return QSize(std::max(1, static_cast<int>(std::floor(image.width() * scale))),
                 std::max(1, static_cast<int>(std::floor(image.height() * scale))));
}

PreviewResult finish_preview(const cv::Mat& image, int exif_orientation, QSize original_size, QSize maximum_size) {
    check_bound(maximum_size);
    if (image.depth() != CV_8U || image.empty()) throw std::invalid_argument("A preview is made from 8-bit pixels");
    // The turn comes before the fit, because the bound applies to the image as it is shown; a
    // quarter turn swaps the sides that are measured against it.
    const cv::Mat upright = morvane_capture::detail::apply_orientation(image, exif_orientation);
    cv::Mat rgb;
    switch (upright.channels()) {
        case 1: cv::cvtColor(upright, rgb, cv::COLOR_GRAY2RGB); break;
        case 3: rgb = upright; break;
        case 4: cv::cvtColor(upright, rgb, cv::COLOR_RGBA2RGB); break;
        default: throw std::invalid_argument("A preview is made from grey, RGB or RGBA pixels");
    }

    QSize original = original_size;
    // The caller may pass the size as stored. A 6000x4000 original whose pixels are now portrait
    // becomes 4000x6000. The test compares shapes rather than the EXIF value, so a size that
    // already agrees is left alone.
    if ((rgb.cols >= rgb.rows) != (original.width() >= original.height())) original.transpose();

    const QSize target = fit_within(QSize(rgb.cols, rgb.rows), maximum_size);
    if (target != QSize(rgb.cols, rgb.rows)) rgb = resample(rgb, cv::Size(target.width(), target.height()));
    return PreviewResult{to_qimage(rgb), original};
}

// Every unusable thumbnail, whether of an unknown kind, damaged or too large, gives an empty
// result instead of an exception, so the caller can go on to another way of loading. The returned
// pixels do not depend on thumbnail.data staying alive.
std::optional<DecodedThumbnail> decode_raw_thumbnail(const RawThumbnail& thumbnail) {
    if (thumbnail.width <= 0 || thumbnail.height <= 0 || thumbnail.data == nullptr) return std::nullopt;
    if (thumbnail.kind == RawThumbnail::Kind::jpeg) {
        if (thumbnail.data_size == 0 || thumbnail.data_size > static_cast<std::size_t>(std::numeric_limits<int>::max()))
            return std::nullopt;
        cv::Mat rgb;
        try {
            rgb = morvane_capture::detail::decode_jpeg_checked(thumbnail.data, thumbnail.data_size, "thumbnail");
        } catch (const std::exception&) {
            return std::nullopt;
        }
        if (static_cast<int64_t>(rgb.total()) > MAX_CAPTURE_PIXELS) return std::nullopt;
        DecodedThumbnail out;
        out.pixels = rgb;
        // A JPEG thumbnail carries its own EXIF block, and its orientation is read from there; a
        // bitmap has none and is given 1 below.
        out.exif_orientation = jpeg_exif_orientation(thumbnail.data, thumbnail.data_size);
        return out;
    }
    if (thumbnail.kind == RawThumbnail::Kind::bitmap) {
        if (thumbnail.bits != 8 || (thumbnail.colors != 1 && thumbnail.colors != 3)) return std::nullopt;
        const std::size_t w = static_cast<std::size_t>(thumbnail.width);
        const std::size_t h = static_cast<std::size_t>(thumbnail.height);
        const std::size_t c = static_cast<std::size_t>(thumbnail.colors);
        constexpr std::size_t MAX = std::numeric_limits<std::size_t>::max();
        // The divisions come first so that neither product can overflow; all three factors are at
        // least 1 by now. The size must match exactly, which rules out padded rows: 160x120 with 3
        // colours needs 57600 bytes.
        if (w > MAX / h || w * h > MAX / c || w * h * c != thumbnail.data_size) return std::nullopt;
        if (static_cast<int64_t>(w * h) > MAX_CAPTURE_PIXELS) return std::nullopt;
        // The Mat constructor takes a non-const pointer, but the view is only read. It is cloned
        // because the bytes belong to the caller, and RawThumbnailReader frees them in its
        // destructor.
        const cv::Mat view(thumbnail.height, thumbnail.width, CV_8UC(thumbnail.colors),
                           const_cast<unsigned char*>(thumbnail.data));
        return DecodedThumbnail{view.clone(), 1};
    }
    return std::nullopt;
}

namespace {

// LibRaw's default handlers print to stderr. These keep it quiet; read() learns of failures from
// the return codes.
extern "C" void preview_libraw_data_error(void*, const char*, const int) {}
extern "C" void preview_libraw_memory_error(void*, const char*, const char*) {}

// One LibRaw per call; its buffers are given back on every way out.
class RawThumbnailReader {
public:
    RawThumbnailReader() : raw_(std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE)) {
        raw_->set_dataerror_handler(preview_libraw_data_error, nullptr);
        raw_->set_memerror_handler(preview_libraw_memory_error, nullptr);
    }
    ~RawThumbnailReader() {
        if (image_ != nullptr) LibRaw::dcraw_clear_mem(image_);
        raw_->recycle();
    }
    RawThumbnailReader(const RawThumbnailReader&) = delete;
    RawThumbnailReader& operator=(const RawThumbnailReader&) = delete;

    // Call it once per reader: image_ holds a single buffer, and a second call would overwrite the
    // pointer before the first buffer is freed.
    std::optional<DecodedThumbnail> read(const fs::path& path) {
        if (raw_->open_file(path.c_str()) != LIBRAW_SUCCESS) return std::nullopt;
        if (raw_->unpack_thumb() != LIBRAW_SUCCESS) return std::nullopt;
        int error = LIBRAW_SUCCESS;
        // Stored in the member before any check, so that the destructor frees the buffer on the
        // early returns as well.
        image_ = raw_->dcraw_make_mem_thumb(&error);
        if (image_ == nullptr || error != LIBRAW_SUCCESS) return std::nullopt;
        RawThumbnail thumbnail;
        thumbnail.kind = image_->type == LIBRAW_IMAGE_JPEG     ? RawThumbnail::Kind::jpeg
                         : image_->type == LIBRAW_IMAGE_BITMAP ? RawThumbnail::Kind::bitmap
                                                               : RawThumbnail::Kind::other;
        thumbnail.width = image_->width;
        thumbnail.height = image_->height;
        thumbnail.colors = image_->colors;
        thumbnail.bits = image_->bits;
        // Borrowed from image_, which outlives the decode below.
        thumbnail.data = image_->data;
        thumbnail.data_size = image_->data_size;
        return decode_raw_thumbnail(thumbnail);
    }

private:
    std::unique_ptr<LibRaw> raw_;
    libraw_processed_image_t* image_ = nullptr;
};

}  // namespace

// Any failure to read the thumbnail or the image size means no embedded preview. finish_preview
// stands outside the try block, so an invalid bound is reported to the caller and not mistaken for
// an unsuitable file.
std::optional<PreviewResult> load_embedded_raw_preview(const fs::path& path, QSize maximum_size) {
    std::optional<DecodedThumbnail> thumbnail;
    QSize original;
    try {
        {
            RawThumbnailReader reader;
            thumbnail = reader.read(path);
        }  // LibRaw is closed before the size is measured
        if (!thumbnail) return std::nullopt;
        // The size comes from the file itself, since the thumbnail is usually much smaller than
        // the photograph.
        const auto [width, height] = image_dimensions(path);
        if (width > std::numeric_limits<int>::max() || height > std::numeric_limits<int>::max()) return std::nullopt;
        original = QSize(static_cast<int>(width), static_cast<int>(height));
    } catch (...) {
        return std::nullopt;
    }
    return finish_preview(thumbnail->pixels, thumbnail->exif_orientation, original, maximum_size);
}

}  // namespace detail

// ---- loaders ----

std::optional<PreviewResult> load_quick_display_image(const fs::path& path, QSize maximum_size) {
    // Handles files below both the pixel and the byte limit. The limits are tested from the header
    // and the file size, before any pixels are decoded.
    QSize original;
    int orientation = 1;
    cv::Mat rgb;
    try {
        const ImageHeader header = open_image(path);
        if (header.width * header.height > QUICK_PREVIEW_MAX_PIXELS) return std::nullopt;
        if (static_cast<int64_t>(fs::file_size(path)) > QUICK_PREVIEW_MAX_FILE_BYTES) return std::nullopt;
        // Camera raw formats are built on TIFF, and their first directory is often a small
        // preview: a TIFF that the core reader would offer to LibRaw first is left to the later
        // stages, which know its real size.
        if (header.format == "TIFF" && !morvane_capture::detail::has_depth_preserving_suffix(path)) return std::nullopt;
        original = QSize(static_cast<int>(header.width), static_cast<int>(header.height));
        orientation = morvane_capture::detail::display_orientation(path, header);
        rgb = morvane_capture::detail::decode_stored_rgb8(path, header);
    } catch (const DatasetError&) {
        // A refusal ends only this stage. load_reduced_jpeg opens the file again and lets a
        // DatasetError from there reach the caller.
        return std::nullopt;
    } catch (const std::system_error&) {
        return std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    return detail::finish_preview(rgb, orientation, original, maximum_size);
}

namespace {

// JPEG only: libjpeg's own 1/2, 1/4 or 1/8 scaling instead of a full decode.
std::optional<PreviewResult> load_reduced_jpeg(const fs::path& path, QSize maximum_size) {
    ImageHeader header;
    try {
        header = open_image(path);
    } catch (const DatasetError&) {
        throw;  // the size limit is the caller's answer, not a reason to try further
    } catch (const std::system_error&) {
        return std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    if (header.format != "JPEG") return std::nullopt;
    // For 6000x4000 in 1200x1200 the quotients are 5 and 3, so k is 3 and the denominator 2,
    // giving 3000x2000. Since the denominator never exceeds k, both stored sides stay at least as
    // long as the bound's, and finish_preview has only to shrink.
    const int64_t k = std::min(header.width / maximum_size.width(), header.height / maximum_size.height());
    const int denominator = k >= 8 ? 8 : k >= 4 ? 4 : k >= 2 ? 2 : 1;
    // Without a reduction this would be a full decode, which is left to the later stages.
    if (denominator == 1) return std::nullopt;
    try {
        const QSize original(static_cast<int>(header.width), static_cast<int>(header.height));
        const int orientation = morvane_capture::detail::display_orientation(path, header);
        const cv::Mat rgb = morvane_capture::detail::decode_jpeg_checked(path, denominator);
        return detail::finish_preview(rgb, orientation, original, maximum_size);
    } catch (const DatasetError&) {
        throw;
    } catch (const std::system_error&) {
        return std::nullopt;
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

PreviewResult load_full_decode(const fs::path& path, QSize maximum_size) {
    cv::Mat pixels = read_image(path).first;
    const QSize original(pixels.cols, pixels.rows);
    const QSize target = detail::full_decode_size(original, maximum_size);
    std::optional<std::pair<double, double>> range;
    if (target != original) {
        // The tone range of the whole image: area averaging would narrow it.
        if (pixels.depth() != CV_8U) range = sample_range(pixels);
        cv::Mat reduced;
        cv::resize(pixels, reduced, cv::Size(target.width(), target.height()), 0, 0, cv::INTER_AREA);
        pixels = reduced;  // the full array is freed here
    }
    const cv::Mat image = array_to_image(pixels, range);
    pixels.release();
    // Orientation 1 leaves the pixels turned as read_image returned them.
    return detail::finish_preview(image, 1, original, maximum_size);
}

}  // namespace

// The order matters: each stage costs more or knows less about the file than one would like, so
// the full decode comes last. It has no fallback, and its exceptions go to the caller.
PreviewResult load_display_image(const fs::path& path, QSize maximum_size) {
    if (auto quick = load_quick_display_image(path, maximum_size)) return std::move(*quick);
    if (auto reduced = load_reduced_jpeg(path, maximum_size)) return std::move(*reduced);
    if (auto thumbnail = detail::load_embedded_raw_preview(path, maximum_size)) return std::move(*thumbnail);
    return load_full_decode(path, maximum_size);
}

// ---- background task ----

void DeleteOnOwnThread::operator()(QObject* object) const {
    // The last owner may be a pool thread; the object belongs to the thread that made it.
    if (object->thread() == QThread::currentThread()) {
        delete object;
    } else {
        tsan_release(object);  // acquired by the destructor
        object->deleteLater();
    }
}

PreviewLoadSignals::~PreviewLoadSignals() { tsan_acquire(this); }  // after a pool thread's deleteLater

PreviewLoadTask::PreviewLoadTask(int request_id, fs::path path, PreviewLoader loader)
    : request_id_(request_id),
      path_(std::move(path)),
      loader_(loader ? std::move(loader) : PreviewLoader([](const fs::path& p) { return load_display_image(p); })),
      signals_(new PreviewLoadSignals) {
    tsan_acquire_on_delivery(signals_.get(), &PreviewLoadSignals::loaded, &PreviewLoadSignals::failed);
}

// Runs the loader and sends the outcome as loaded or failed. Both carry request_id_, by which a
// receiver can tell a late answer to an earlier request from the current one.
void PreviewLoadTask::run() noexcept {
    report_once([&] { return loader_(path_); },
                [&](const PreviewResult& r) {
                    // The release has to come before the emit, because a receiver on another
                    // thread may start as soon as the signal is queued.
                    tsan_release(signals_.get());
                    emit signals_->loaded(request_id_, r.image, r.original_size);
                },
                [&](const QString& message) {
                    tsan_release(signals_.get());
                    emit signals_->failed(request_id_, message);
                });
}

void start_preview_task(std::shared_ptr<PreviewLoadTask> task) {
    // The global pool is shared by the whole application, so a preview may wait behind other work
    // queued there.
    start_shared_task(*QThreadPool::globalInstance(), std::move(task));
}

}  // namespace morvane_capture::ui
