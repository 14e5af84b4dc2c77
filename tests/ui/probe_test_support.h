#pragma once
// What the probe-tool tests share: a record of every question and message the tools put to the
// user, display images and probe previews made to order.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QString>
#include <QTimer>

#include "morvane_capture/ui/probe_tools.h"
#include "support/test_paths.h"

namespace morvane_capture::ui::testing {

/// One message box the tools asked for.
struct Box {
    QString kind;  ///< "critical" or "warning"
    QString title;
    QString text;
    bool operator==(const Box&) const = default;
};

inline void PrintTo(const Box& box, std::ostream* out) {
    *out << box.kind.toStdString() << " [" << box.title.toStdString() << "] " << box.text.toStdString();
}

/// Prompts that record instead of asking. The file dialog answers `chosen_file` and records its
/// caption and filter.
struct PromptLog {
    std::vector<Box> boxes;
    std::vector<std::pair<QString, QString>> file_questions;
    QString chosen_file;
    /// Runs inside each box, as the user would while it is open.
    std::function<void(const Box&)> on_box;

    Prompts prompts() {
        return {
            .open_file =
                [this](QWidget*, const QString& caption, const QString& filter) {
                    file_questions.emplace_back(caption, filter);
                    return chosen_file;
                },
            .critical = [this](QWidget*, const QString& title, const QString& text) { record({"critical", title, text}); },
            .warning = [this](QWidget*, const QString& title, const QString& text) { record({"warning", title, text}); },
        };
    }

private:
    void record(const Box& box) {
        boxes.push_back(box);
        if (on_box) on_box(box);
    }
};

/// Acts once on the first visible modal dialog of type T, polling while the test runs a modal
/// loop (an exec or a progress dialog's event processing).
template <class T>
class OnModal {
public:
    explicit OnModal(std::function<void(T*)> action) : action_(std::move(action)) {
        timer_.setInterval(5);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
            if (dialog == nullptr || !dialog->isVisible()) return;
            timer_.stop();
            ++seen;
            action_(dialog);
        });
        timer_.start();
    }
    /// How often the action ran (0 or 1).
    int seen = 0;

private:
    std::function<void(T*)> action_;
    QTimer timer_;
};

/// A uniform 8-bit RGB image.
inline QImage rgb_image(int width, int height, int level = 128) {
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(QColor(level, level, level));
    return image;
}

/// Writes a uniform probe preview as JPEG (as detection writes them) and returns its path,
/// which may hold any bytes.
inline std::filesystem::path write_preview(const std::filesystem::path& path, int side, int level = 90) {
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(rgb_image(side, side, level).save(&buffer, "JPG"));
    morvane_capture::testing::write_file(path, jpeg.toStdString());
    return path;
}

}  // namespace morvane_capture::ui::testing
