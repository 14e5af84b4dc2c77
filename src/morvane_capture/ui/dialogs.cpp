#include "morvane_capture/ui/dialogs.h"

#include <algorithm>
#include <new>
#include <string>

#include <QByteArray>
#include <QFile>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "morvane_capture/pipeline.h"
#include "morvane_capture/support/parallel.h"
#include "morvane_capture/support/text.h"
#include "morvane_capture/ui/theme.h"

namespace morvane_capture::ui {

QString path_text(const fs::path& path) { return QFile::decodeName(QByteArray::fromStdString(path.native())); }

fs::path path_from_text(const QString& text) { return fs::path(QFile::encodeName(text).toStdString()); }

QString visible_text(const QString& text) {
    const bool has_control = std::any_of(text.begin(), text.end(), [](QChar c) {
        const char16_t u = c.unicode();
        return u < 0x20 || (u >= 0x7F && u <= 0x9F);
    });
    if (!has_control) return text;
    return QString::fromStdString(support::escape_control_characters(text.toStdString()));
}

QString describe(const std::exception& error) {
    // A thread refused at a limit on threads is a std::bad_alloc too, but more memory would not help.
    if (const auto* refused = dynamic_cast<const support::ThreadStartError*>(&error);
        refused && refused->cause() == support::ThreadStartFailure::thread_limit) {
        return QString::fromUtf8(ThreadLimitError().what());
    }
    if (dynamic_cast<const std::bad_alloc*>(&error) != nullptr) return OUT_OF_MEMORY_TEXT;
    if (const auto* fs_error = dynamic_cast<const fs::filesystem_error*>(&error)) {
        // what() of a filesystem_error repeats the operation's internals; the reason and the
        // path are what the user can act on.
        const QString reason = QString::fromStdString(fs_error->code().message());
        if (fs_error->path1().empty()) return reason.isEmpty() ? UNEXPECTED_ERROR_TEXT : reason;
        return reason + ": " + path_text(fs_error->path1());
    }
    const QString text = QString::fromUtf8(error.what());
    return text.isEmpty() ? UNEXPECTED_ERROR_TEXT : text;
}

void show_message(QWidget* parent, QMessageBox::Icon icon, const QString& title, const QString& text) {
    QMessageBox box(icon, title, text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

void report_current_exception(QWidget* parent, const QString& title) noexcept {
    try {
        QString text = UNEXPECTED_ERROR_TEXT;
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const std::exception& error) {
            text = describe(error);
        } catch (...) {
        }
        show_message(parent, QMessageBox::Critical, title, text);
    } catch (...) {
        // Not even the box could be shown (out of memory); a slot must still return normally.
    }
}

QProgressBar* busy_strip() {
    auto* bar = new QProgressBar;
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(3);
    // The application sheet gives progress bars a height and a border of their own, which a
    // fixed size does not override (the border alone would add 2 pixels); this strip stays 3
    // pixels whatever the scale.
    bar->setStyleSheet(QStringLiteral("QProgressBar { min-height: 3px; max-height: 3px; border: none; }"));
    bar->hide();
    return bar;
}

namespace {

std::optional<QRect>& screen_area_override() {
    static std::optional<QRect> area;
    return area;
}

}  // namespace

QRect available_screen_area(const QWidget* window) {
    if (screen_area_override()) return *screen_area_override();
    // A dialog is not on a screen before it is shown; it opens over its parent.
    const QWidget* anchor = window != nullptr && window->parentWidget() != nullptr ? window->parentWidget()->window() : window;
    QScreen* screen = anchor != nullptr ? anchor->screen() : QGuiApplication::primaryScreen();
    return screen != nullptr ? screen->availableGeometry() : QRect();
}

QSize fit_to_screen(const QWidget* window, QSize size) {
    const QRect area = available_screen_area(window);
    if (area.isEmpty()) return size;
    return size.boundedTo(area.size());
}

bool fills_screen(const QWidget* window, QSize size) {
    const QRect area = available_screen_area(window);
    if (area.isEmpty()) return false;
    return size.width() >= area.width() || size.height() >= area.height();
}

namespace detail {

ScopedScreenArea::ScopedScreenArea(const QRect& area) : previous_(screen_area_override()) {
    screen_area_override() = area;
}

ScopedScreenArea::~ScopedScreenArea() { screen_area_override() = previous_; }

}  // namespace detail

ActionDialog::ActionDialog(const ActionDialogSpec& spec, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("ActionDialog"));
    setWindowTitle(spec.window_title);
    setModal(true);
    const int scale = interface_scale_percent();
    setMinimumWidth(fit_to_screen(this, QSize(scaled(560, scale), 0)).width());

    // Margins and spacing here are plain pixels: the dialog is not rescaled after it is built.
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 22, 24, 20);
    layout->setSpacing(12);

    auto* badge = new QLabel(spec.status_text.toUpper());
    badge->setProperty("role", "statusBadge");
    badge->setProperty("state", spec.status_state);
    badge->setAlignment(Qt::AlignCenter);
    layout->addWidget(badge, 0, Qt::AlignLeft);

    auto* heading = new QLabel(spec.heading);
    heading->setProperty("role", "pageTitle");
    heading->setWordWrap(true);
    layout->addWidget(heading);

    auto* description = new QLabel(spec.description);
    description->setProperty("role", "dialogDescription");
    description->setTextFormat(Qt::PlainText);
    description->setWordWrap(true);
    layout->addWidget(description);

    if (spec.path.has_value() && !spec.path->isEmpty()) {
        auto* card = new QFrame;
        card->setProperty("role", "dialogInset");
        auto* card_layout = new QVBoxLayout(card);
        card_layout->setContentsMargins(12, 9, 12, 9);
        card_layout->setSpacing(3);
        auto* label = new QLabel(spec.path_label);
        label->setProperty("role", "meta");
        label->setTextFormat(Qt::PlainText);
        card_layout->addWidget(label);
        auto* path = new QLabel(visible_text(*spec.path));
        path->setProperty("role", "path");
        path->setTextFormat(Qt::PlainText);
        path->setTextInteractionFlags(Qt::TextSelectableByMouse);
        path->setWordWrap(true);
        card_layout->addWidget(path);
        layout->addWidget(card);
    }

    if (!spec.actions.empty()) {
        auto* section = new QLabel(spec.section_title);
        section->setProperty("role", "meta");
        layout->addWidget(section);
        for (const DialogAction& action : spec.actions) {
            auto* button = new QPushButton(action.title + "\n" + action.detail);
            button->setProperty("role", "choice");
            // Return must never pick an action: while the path label holds the focus, Qt would
            // otherwise make the first choice the default in place of the close button.
            button->setAutoDefault(false);
            button->setProperty("actionKey", action.key);
            if (action.preferred) button->setProperty("preferred", QStringLiteral("true"));
            const QString key = action.key;
            connect(button, &QPushButton::clicked, this, [this, key] { _choose(key); });
            layout->addWidget(button);
        }
    }

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(0, 4, 0, 0);
    footer->addStretch();
    auto* close = new QPushButton(spec.close_text);
    close->setProperty("variant", "ghost");
    close->setMinimumWidth(scaled(88, scale));
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
    close->setDefault(true);
    footer->addWidget(close);
    layout->addLayout(footer);
}

void ActionDialog::_choose(const QString& key) {
    selected_action_ = key;
    accept();
}

}  // namespace morvane_capture::ui
