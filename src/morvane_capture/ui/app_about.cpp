// The About dialog: identity, version facts, release notes and open-source notices, built
// afresh for every showing so that it follows the current scale and colour scheme.
#include <memory>
#include <optional>

#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QStringDecoder>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "morvane_capture/morvane_capture.h"
#include "morvane_capture/ui/app.h"
#include "morvane_capture/ui/app_build.h"
#include "morvane_capture/ui/theme.h"
#include "morvane_capture/ui/ui_strings.h"

namespace morvane_capture::ui {

namespace {

// These sentences take the place of a tab's text when its file cannot be shown, so a bad file
// costs one tab and the dialog still opens.
constexpr const char* RELEASE_NOTES_UNREADABLE = "The release notes could not be read.";
constexpr const char* NOTICES_MISSING =
    "The open-source notices file is missing from this engineering build. Release builds must include "
    "legal/THIRD_PARTY_NOTICES.txt.";
constexpr const char* NOTICES_UNREADABLE = "The open-source notices could not be read.";

/// The file's text, or none when it cannot be read or is not UTF-8.
std::optional<QString> read_utf8(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray bytes = file.readAll();
    // readAll() returns whatever it got before a failure, so without this check a read that broke
    // off halfway would pass for a shorter file.
    if (file.error() != QFileDevice::NoError) return std::nullopt;
    // The decoder is used rather than QString::fromUtf8 because it remembers invalid bytes, where
    // fromUtf8 would silently put replacement characters in the text.
    QStringDecoder decoder(QStringDecoder::Utf8);
    // The conversion runs when the result is assigned to a QString. With auto here it would not
    // have run yet, and hasError() below would have nothing to report.
    QString text = decoder(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

// Wraps a tab's content in a margin. The content becomes a child of the page, and the page has no
// parent until addTab() takes it.
QWidget* tab_page(QWidget* content) {
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(12, 12, 12, 12);
    layout->addWidget(content);
    return page;
}

}  // namespace

// Builds the dialog without showing it. The result is a child of the window, but the caller is
// expected to delete it; deleting a child also takes it off its parent's list, so the window does
// not delete it again.
QDialog* MainWindow::_create_about_dialog() {
    // Two kinds of measure meet below: sizes set directly on widgets go through scaled() here,
    // while box_layout() takes unscaled pixels.
    const int s = scale_percent;
    // Without a configured root the parent of the asset folder is used. cleanPath() folds the ".."
    // textually, so "/opt/app/assets/.." becomes "/opt/app".
    const QString ui_root =
        services_.resources.ui_root.isEmpty() ? QDir::cleanPath(ASSET_ROOT() + QStringLiteral("/..")) : services_.resources.ui_root;

    // Owned here until it is complete: a logo that cannot be loaded leaves no half-built child.
    auto owner = std::make_unique<QDialog>(this);
    // A plain pointer for the code below; it stays valid after release(), which gives up ownership
    // without deleting.
    QDialog* dialog = owner.get();
    dialog->setObjectName(QStringLiteral("AboutDialog"));
    dialog->setWindowTitle(QStringLiteral("About Morvane Capture"));
    dialog->resize(fit_to_screen(dialog, QSize(scaled(680, s), scaled(560, s))));
    auto* layout = detail::box_layout<QVBoxLayout>(12, {16, 16, 16, 16}, dialog);

    auto* identity = detail::box_layout<QHBoxLayout>(12);
    const int logo_size = scaled(38, s);
    auto* logo = new QLabel;
    // The text colour is baked into the pixmap, so a later change of scheme does not recolour a
    // logo that is already showing.
    logo->setPixmap(tinted_logo_pixmap(logo_size, theme_colors(color_scheme).text("text")));
    logo->setFixedSize(logo_size, logo_size);
    identity->addWidget(logo);
    auto* names = detail::box_layout<QVBoxLayout>(0);
    names->addWidget(detail::styled_label(QStringLiteral("Morvane Capture"), "role", "pageTitle"));
    names->addWidget(detail::styled_label(strings::ABOUT_SUBTITLE, "role", "muted"));
    // Stretch 1 gives the names the spare width, which keeps the logo at the left edge.
    identity->addLayout(names, 1);
    layout->addLayout(identity);

    auto* tabs = new QTabWidget;
    tabs->setDocumentMode(true);
    tabs->tabBar()->setDrawBase(false);

    auto* about_page = new QWidget;
    auto* about_layout = detail::box_layout<QVBoxLayout>(12, {12, 12, 12, 12}, about_page);
    auto [panel, panel_layout] = _panel(QStringLiteral("Application"), QStringLiteral("Build and processing information."));
    QFormLayout* form = _form_layout();
    // The version is converted with its explicit length, so the conversion does not depend on a
    // terminating zero.
    const std::pair<QString, QString> facts[] = {
        {QStringLiteral("Version"), QString::fromUtf8(PROGRAM_VERSION.data(), static_cast<qsizetype>(PROGRAM_VERSION.size()))},
        {QStringLiteral("Updated"), UPDATED_DATE.toString()},
        {QStringLiteral("Edition"), QStringLiteral("Atelier toolset")},
        {QStringLiteral("Processing backend"), QStringLiteral("CPU")},
    };
    for (const auto& [label, value] : facts) form->addRow(label, new QLabel(value));
    panel_layout->addLayout(form);
    about_layout->addWidget(panel);
    // Takes the spare height, so the panel stays at the top instead of being spread over the page.
    about_layout->addStretch(1);
    tabs->addTab(about_page, QStringLiteral("About"));

    auto* notes = new QTextBrowser;
    notes->setProperty("role", "releaseNotes");
    // The browser would otherwise try to load a clicked link itself and show a blank page.
    notes->setOpenLinks(false);
    // No handler for clicked links is connected here, so a click in the notes does nothing.
    notes->setOpenExternalLinks(false);
    if (const std::optional<QString> text = read_utf8(ui_root + QStringLiteral("/CHANGELOG.md"))) {
        notes->setMarkdown(*text);
    } else {
        notes->setPlainText(QString::fromUtf8(RELEASE_NOTES_UNREADABLE));
    }
    tabs->addTab(tab_page(notes), QStringLiteral("What's new"));

    auto* notices = new QTextBrowser;
    notices->setProperty("role", "releaseNotes");
    notices->setOpenExternalLinks(true);
    const QString notices_path = ui_root + QStringLiteral("/THIRD_PARTY_NOTICES.txt");
    // Existence is tested first because a missing file and an unreadable one get different
    // sentences; a file that vanishes after this test is reported as unreadable.
    if (!QFile::exists(notices_path)) {
        notices->setPlainText(QString::fromUtf8(NOTICES_MISSING));
    } else if (const std::optional<QString> text = read_utf8(notices_path)) {
        // Set as plain text, so that angle brackets or asterisks in a licence appear as written
        // instead of being taken for markup.
        notices->setPlainText(*text);
    } else {
        notices->setPlainText(QString::fromUtf8(NOTICES_UNREADABLE));
    }
    tabs->addTab(tab_page(notices), QStringLiteral("Open-source licenses"));
    layout->addWidget(tabs, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    // The Close button has the reject role, so the box emits rejected() for it; without this
    // connection the button would not close the dialog.
    connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return owner.release();
}

void MainWindow::_show_about() {
    guarded(this, QStringLiteral("About Morvane Capture"), [&] {
        // The dialog is destroyed as soon as exec() returns; otherwise each showing would leave
        // another child on the window. Building it inside the guarded call means that a logo that
        // cannot be loaded fails there too.
        const std::unique_ptr<QDialog> dialog(_create_about_dialog());
        dialog->exec();
    });
}

}  // namespace morvane_capture::ui
