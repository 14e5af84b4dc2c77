#pragma once
// Small 8-bit RGB previews of any capture file for the interactive editors, with the size of
// the whole image, and the background task that loads them on Qt's global thread pool.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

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

public:
    ~PreviewLoadSignals() override;

signals:
    void loaded(int request_id, const QImage& image, const QSize& original_size);
    void failed(int request_id, const QString& message);
};

using PreviewLoader = std::function<PreviewResult(const fs::path&)>;
using QuickPreviewLoader = std::function<std::optional<PreviewResult>(const fs::path&)>;

/// The two preview loaders an editor dialog uses, replaceable by tests: `quick` on the GUI
/// thread, `full` on a pool thread. Both bound previews by DEFAULT_PREVIEW_BOUND.
struct PreviewServices {
    QuickPreviewLoader quick = [](const fs::path& path) { return load_quick_display_image(path); };
    PreviewLoader full = [](const fs::path& path) { return load_display_image(path); };
};

/// Runs `compute` and hands its result to `loaded`, or the failure's text to `failed` (empty
/// for a failure that is not a std::exception): exactly one of the two, once. Nothing escapes,
/// so a pool task may end with it.
template <class Compute, class Loaded, class Failed>
void report_once(Compute&& compute, Loaded&& loaded, Failed&& failed) noexcept {
    std::optional<std::invoke_result_t<Compute&>> result;
    QString message;
    try {
        result.emplace(compute());
    } catch (const std::exception& e) {
        message = QString::fromUtf8(e.what());
    } catch (...) {
        // Not an exception type we know: reported with an empty message.
    }
    try {
        if (result) {
            loaded(*result);
        } else {
            failed(message);
        }
    } catch (...) {
        // Queued delivery copies the arguments; nothing may leave a pool thread.
    }
}

/// Deletes a QObject on the thread it belongs to: at once there, through deleteLater()
/// elsewhere. For signal objects of pool tasks, whose last owner may be a pool thread.
struct DeleteOnOwnThread {
    void operator()(QObject* object) const;
};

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
    const int request_id_;
    const fs::path path_;
    const PreviewLoader loader_;
    std::unique_ptr<PreviewLoadSignals, DeleteOnOwnThread> signals_;
};

/// Starts `task` on QThreadPool::globalInstance(); the pool shares its ownership until run ends.
void start_preview_task(std::shared_ptr<PreviewLoadTask> task);

}  // namespace morvane_capture::ui
