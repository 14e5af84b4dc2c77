#pragma once
// Small pieces the main window's sources share: box layouts in unscaled pixels, labels with
// their style hook, and the failures the set-up entry points report in their own words.
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>

#include <QLabel>
#include <QMargins>
#include <QString>
#include <QWidget>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/ui/dialogs.h"

namespace morvane_capture::ui::detail {

/// A new box layout (on `parent` when given) with these margins and spacing in unscaled pixels;
/// the window's scale pass rescales them later.
template <class Layout>
Layout* box_layout(int spacing, QMargins margins = {}, QWidget* parent = nullptr) {
    auto* layout = parent != nullptr ? new Layout(parent) : new Layout;
    layout->setContentsMargins(margins);
    layout->setSpacing(spacing);
    return layout;
}

/// A label with one style hook ("role", "status", ...) set to `value`.
inline QLabel* styled_label(const QString& text, const char* property, const char* value) {
    auto* label = new QLabel(text);
    label->setProperty(property, value);
    return label;
}

/// A styled label for paths and error texts: never read as markup.
inline QLabel* plain_label(const QString& text, const char* property, const char* value) {
    QLabel* label = styled_label(text, property, value);
    label->setTextFormat(Qt::PlainText);
    return label;
}

/// A file-system error or a DatasetError: how discovery and inspection fail on a folder.
inline bool is_inspection_failure(const std::exception& error) {
    return dynamic_cast<const std::system_error*>(&error) != nullptr ||
           dynamic_cast<const DatasetError*>(&error) != nullptr;
}

/// The folder's manifest; none after `report` was handed the description of a file-system
/// error or a DatasetError. Other failures propagate.
inline std::optional<DatasetManifest> discover_or_report(const std::filesystem::path& folder,
                                                         const std::function<void(const QString&)>& report) {
    try {
        return discover_dataset(folder);
    } catch (const std::exception& error) {
        if (!is_inspection_failure(error)) throw;
        report(describe(error));
        return std::nullopt;
    }
}

}  // namespace morvane_capture::ui::detail
