#pragma once
// The background check of a chosen normal-map file: decoded and judged on the window's private
// one-thread pool, answered once by a queued signal that carries the request number and the
// path text, so that the window can drop answers that are no longer current.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>

#include <QObject>
#include <QRunnable>
#include <QString>

namespace morvane_capture::ui {

/// Returns when the file can serve as an encoded RGB normal map, throws otherwise (the real one
/// is validate_encoded_normal). Runs on a pool thread.
using NormalValidator = std::function<void(const std::filesystem::path&)>;

/// The real validator: validate_encoded_normal.
NormalValidator encoded_normal_validator();

/// The two answers of a check. Made on the GUI thread (make_shared_signals), so that queued
/// connections deliver the answers there.
class NormalValidationSignals : public QObject {
    Q_OBJECT

public:
    ~NormalValidationSignals() override;

signals:
    void valid(int request_id, const QString& path);
    void invalid(int request_id, const QString& path, const QString& message);
};

/// One check of one path. Deleted by the pool after run(); its signal object is shared with
/// the window, which keeps it until the answer has arrived.
class NormalValidationTask : public QRunnable {
public:
    /// Refused before the file is touched; the window tests the same rule before starting a task.
    static constexpr const char* UNSUPPORTED_SUFFIX_MESSAGE = "Choose a TIFF, PNG, or JPEG normal map.";
    static constexpr const char* MISSING_FILE_MESSAGE = "The selected normal-map file does not exist.";
    static constexpr const char* UNDECODABLE_MESSAGE = "The selected image could not be decoded.";

    /// `path` is the text of the path box as the check was started; the answers carry it
    /// unchanged. `latest_id` is the window's newest request number, read when the task starts.
    NormalValidationTask(int request_id, QString path, NormalValidator validator,
                         std::shared_ptr<const std::atomic<int>> latest_id,
                         std::shared_ptr<NormalValidationSignals> result_signals);

    /// A signal object for a task, deleted with deleteLater() when its last owner lets go, so
    /// that it never dies on the pool thread or before a queued answer is delivered. Call on
    /// the GUI thread.
    static std::shared_ptr<NormalValidationSignals> make_signals();

    /// Emits exactly one answer. A task that is no longer the newest request when it starts
    /// answers invalid at once without reading the file: the window drops that answer anyway.
    void run() noexcept override;

    const int request_id;
    const QString path;
    const std::shared_ptr<NormalValidationSignals> result_signals;

private:
    const NormalValidator validator_;
    const std::shared_ptr<const std::atomic<int>> latest_id_;
};

}  // namespace morvane_capture::ui
