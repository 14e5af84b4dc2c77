#pragma once
// Small 8-bit RGB previews of any capture file for the interactive editors, with the size of
// the whole image, and the background task that loads them on Qt's global thread pool.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <opencv2/core.hpp>

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

namespace morvane_capture::ui {

namespace fs = std::filesystem;

/// The quick path decodes at most this many stored pixels...
inline constexpr int64_t QUICK_PREVIEW_MAX_PIXELS = 20000000;
/// ...from a file of at most this many bytes (both limits inclusive).
inline constexpr int64_t QUICK_PREVIEW_MAX_FILE_BYTES = 16777216;
/// The default bound of a preview.
inline constexpr QSize DEFAULT_PREVIEW_BOUND{1600, 1000};

/// A preview in display orientation that fits the bound, and the whole image's size oriented
/// like the preview.
struct PreviewResult {
    QImage image;  ///< QImage::Format_RGB888
    QSize original_size;
};

/// The pixels of an 8-bit RGB image as a CV_8UC3 Mat in RGB order, without a copy: rows keep
/// the image's padded stride. For reading only, and valid only while `image` lives unchanged.
/// A null image gives an empty Mat; any format but QImage::Format_RGB888 is refused.
inline cv::Mat rgb_view(const QImage& image) {
    if (image.isNull()) return {};
    if (image.format() != QImage::Format_RGB888) {
        throw std::invalid_argument("rgb_view needs an 8-bit RGB image (QImage::Format_RGB888)");
    }
    // constBits() does not detach, so the view shares the image's buffer.
    return cv::Mat(image.height(), image.width(), CV_8UC3, const_cast<uchar*>(image.constBits()),
                   static_cast<size_t>(image.bytesPerLine()));
}

/// A preview decoded directly on the calling thread, or none when the file is over either
/// quick limit or the codec cannot read it. Never converts a camera raw file.
std::optional<PreviewResult> load_quick_display_image(const fs::path& path,
                                                      QSize maximum_size = DEFAULT_PREVIEW_BOUND);

/// A preview of any capture file: the quick path, a reduced JPEG decode, the embedded raw
/// thumbnail, then the full decode. May take seconds; fails rather than returning nothing.
PreviewResult load_display_image(const fs::path& path, QSize maximum_size = DEFAULT_PREVIEW_BOUND);

/// The signals of one preview load task. Lives on the thread that made the task.
class PreviewLoadSignals : public QObject {
    Q_OBJECT

signals:
    void loaded(int request_id, const QImage& image, const QSize& original_size);
    void failed(int request_id, const QString& message);
};

using PreviewLoader = std::function<PreviewResult(const fs::path&)>;

/// Runs a preview loader on a pool thread and reports through its signals, tagged with the
/// caller's request number. Hold it in a std::shared_ptr, connect to load_signals() (automatic
/// connection: delivered queued), then start it with start_preview_task.
class PreviewLoadTask {
public:
    /// An empty loader means load_display_image with its default bound.
    PreviewLoadTask(int request_id, fs::path path, PreviewLoader loader = {});
    PreviewLoadTask(const PreviewLoadTask&) = delete;
    PreviewLoadTask& operator=(const PreviewLoadTask&) = delete;

    int request_id() const { return request_id_; }
    const fs::path& path() const { return path_; }
    PreviewLoadSignals* load_signals() const { return signals_.get(); }

    /// Calls the loader and emits exactly one of loaded or failed. Nothing escapes.
    void run() noexcept;

private:
    struct SignalsDeleter {
        void operator()(PreviewLoadSignals* object) const;
    };

    const int request_id_;
    const fs::path path_;
    const PreviewLoader loader_;
    std::unique_ptr<PreviewLoadSignals, SignalsDeleter> signals_;
};

/// Starts `task` on QThreadPool::globalInstance(); the pool shares its ownership until run ends.
void start_preview_task(std::shared_ptr<PreviewLoadTask> task);

}  // namespace morvane_capture::ui
