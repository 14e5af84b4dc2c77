#pragma once
// A folder drag from the file manager, as the application delivers it, without a test
// framework: shared by the window tests and the window demo.
#include <memory>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

namespace morvane_capture::ui::testing {

/// What became of a drag.
struct DragResult {
    bool enter_accepted = false;
    Qt::DropAction enter_action = Qt::IgnoreAction;
    bool drop_delivered = false;
    bool drop_accepted = false;
};

/// Sends DragEnter, DragMove and Drop of these URLs, offering `actions`, to `target` as the
/// application delivers them: a drop reaches only the widget that accepted the entry.
inline DragResult drag_and_drop(QWidget* target, const QList<QUrl>& urls, Qt::DropActions actions) {
    auto data = std::make_unique<QMimeData>();
    data->setUrls(urls);
    const QPoint at(target->width() / 2, target->height() / 2);
    DragResult result;
    QDragEnterEvent enter(at, actions, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    result.enter_accepted = enter.isAccepted();
    result.enter_action = enter.dropAction();
    QDragMoveEvent move(at, actions, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &move);
    QDropEvent drop(at, actions, data.get(), Qt::LeftButton, Qt::NoModifier);
    drop.setAccepted(false);
    result.drop_delivered = QApplication::sendEvent(target, &drop) || drop.isAccepted();
    result.drop_accepted = drop.isAccepted();
    return result;
}

}  // namespace morvane_capture::ui::testing
