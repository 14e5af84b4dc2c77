#pragma once
// What the probe-tool tests share: a record of every question and message the tools put to the
// user, display images and probe previews made to order.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QImage>
#include <QString>

#include "morvane_capture/ui/probe_tools.h"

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

/// A uniform 8-bit RGB image.
inline QImage rgb_image(int width, int height, int level = 128) {
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(QColor(level, level, level));
    return image;
}

/// Writes a uniform probe preview as JPEG (as detection writes them) and returns its path.
inline std::filesystem::path write_preview(const std::filesystem::path& path, int side, int level = 90) {
    EXPECT_TRUE(rgb_image(side, side, level).save(QString::fromStdString(path.string()), "JPG"));
    return path;
}

}  // namespace morvane_capture::ui::testing
