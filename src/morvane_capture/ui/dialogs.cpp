#include "morvane_capture/ui/dialogs.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "morvane_capture/ui/theme.h"

namespace morvane_capture::ui {

ActionDialog::ActionDialog(const ActionDialogSpec& spec, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("ActionDialog"));
    setWindowTitle(spec.window_title);
    setModal(true);
    const int scale = interface_scale_percent();
    setMinimumWidth(scaled(560, scale));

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
        card_layout->addWidget(label);
        auto* path = new QLabel(*spec.path);
        path->setProperty("role", "path");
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
