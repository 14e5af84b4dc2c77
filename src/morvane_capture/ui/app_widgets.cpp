// The queue list, the set-up status buttons and the checkable output choices.
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QSignalBlocker>

#include "morvane_capture/ui/app.h"
#include "morvane_capture/ui/app_build.h"
#include "morvane_capture/ui/theme.h"
#include "morvane_capture/ui/ui_strings.h"

namespace morvane_capture::ui {

// Rows can be dropped onto the list but not dragged out of it. A click on a row that was already
// current before the press is reported as current_item_clicked; a click that first makes the row
// current is not.
DatasetQueueList::DatasetQueueList() : QListWidget(nullptr) {
    setAcceptDrops(true);
    setDragDropMode(QAbstractItemView::DropOnly);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setAccessibleName(QStringLiteral("Dataset processing queue"));
    // itemClicked arrives on release, when the press has already moved the current row, so
    // comparing with currentIndex() here could not tell a first click from a second. The index
    // kept by mousePressEvent decides instead.
    connect(this, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) {
        if (_pressed_current.isValid() && indexFromItem(item) == _pressed_current) emit current_item_clicked(item);
    });
}

void DatasetQueueList::mousePressEvent(QMouseEvent* event) {
    // Taken before the press makes the row under it current.
    const QModelIndex under = indexAt(event->position().toPoint());
    // The index is persistent so that it still names the same row if rows are added or removed
    // before the release; if that row goes away, it turns invalid and the click is ignored.
    _pressed_current = under.isValid() && under == currentIndex() ? QPersistentModelIndex(under) : QPersistentModelIndex();
    QListWidget::mousePressEvent(event);
}

DatasetStatusButton::DatasetStatusButton(QWidget* parent) : QPushButton(parent) {
    setProperty("role", "datasetStatus");
    setCursor(Qt::PointingHandCursor);
}

namespace {

QString status_symbol(const QString& state) {
    if (state == u"ready") return strings::CHECK_MARK;
    if (state == u"missing") return QStringLiteral("+");
    if (state == u"warning") return QStringLiteral("!");
    if (state == u"empty") return strings::EM_DASH;
    return strings::OPEN_CIRCLE;  // "optional" and anything unknown
}

QString two_lines(const QString& symbol, const QString& title, const QString& detail) {
    return symbol + QStringLiteral("  ") + title + QStringLiteral("\n    ") + detail;
}

}  // namespace

void DatasetStatusButton::set_status(const QString& title, const QString& detail, const QString& state, bool enabled) {
    setText(two_lines(status_symbol(state), title, detail));
    // The symbol, the line break and the indent stay out of the accessible name, which reads as
    // "title: detail".
    setAccessibleName(title + QStringLiteral(": ") + detail);
    set_dynamic_property(this, "state", state);
    setEnabled(enabled);
}

OutputChoiceButton::OutputChoiceButton(const OutputChoiceSpec& spec)
    : QFrame(spec.parent),
      _title(spec.title),
      _detail(spec.detail),
      _required(spec.required),
      toggle(new QPushButton),
      accessory(spec.accessory) {
    setProperty("role", "outputChoice");
    auto* row = detail::box_layout<QHBoxLayout>(10, {10, 5, 8, 5}, this);

    toggle->setProperty("role", "outputChoiceToggle");
    toggle->setCheckable(true);
    toggle->setCursor(_required ? Qt::ArrowCursor : Qt::PointingHandCursor);
    // Connected before the first setChecked, so an initially checked choice already passes through
    // _on_toggled.
    connect(toggle, &QPushButton::toggled, this, &OutputChoiceButton::_on_toggled);
    row->addWidget(toggle, 1);
    if (accessory != nullptr) row->addWidget(accessory, 0, Qt::AlignVCenter);
    setFocusProxy(toggle);

    setChecked(spec.checked || spec.required);
    // An unchecked button does not change in setChecked(false) and so emits nothing; without this
    // direct call it would keep an empty text. For a checked one the call only repeats the same
    // settings.
    _on_toggled(toggle->isChecked());
    if (_required) setToolTip(QStringLiteral("This core output is always generated."));
}

bool OutputChoiceButton::isChecked() const { return toggle->isChecked(); }

// A required output stays checked whatever is asked for.
void OutputChoiceButton::setChecked(bool checked) { toggle->setChecked(checked || _required); }

void OutputChoiceButton::set_accessory_visible(bool visible) {
    if (accessory != nullptr) accessory->setVisible(visible);
}

void OutputChoiceButton::_on_toggled(bool checked) {
    if (_required && !checked) {
        // The click is undone without running this slot a second time.
        const QSignalBlocker blocker(toggle);
        toggle->setChecked(true);
        checked = true;
    }
    // For a required choice, checked is true by now, so a click on it leaves the look as it was
    // and listeners receive toggled(true), never false.
    toggle->setText(two_lines(checked ? strings::CHECK_MARK : strings::OPEN_CIRCLE, _title, _detail));
    set_dynamic_property(this, "selected", checked);
    setAccessibleName(_title + QStringLiteral(": ") +
                      (checked ? QStringLiteral("selected") : QStringLiteral("available")) + QStringLiteral(". ") +
                      _detail);
    emit toggled(checked);
}

}  // namespace morvane_capture::ui
