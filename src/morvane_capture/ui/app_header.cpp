// The header with the appearance controls, and the pass that brings the whole window to the
// current interface scale and colour scheme.
#include <QApplication>
#include <QComboBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QSplitter>
#include <QToolButton>
#include <QVBoxLayout>

#include "morvane_capture/ui/app.h"
#include "morvane_capture/ui/app_build.h"
#include "morvane_capture/ui/progress.h"
#include "morvane_capture/ui/theme.h"

namespace morvane_capture::ui {

// Lays out one row with the logo, the titles, the About button and the theme and scale controls,
// and keeps the chosen appearance in two members, scale_percent and color_scheme. Each change
// handler passes the choice to a setter, keeps what the setter returns, and ends in
// _apply_scale_metrics, which restyles the application and recomputes pixel sizes from those two
// members. That pass dereferences widgets made by other builders, such as progress_bar,
// start_button and the splitters, so it can run only after the header, the run panel and the pages
// exist.
QFrame* MainWindow::_build_header() {
    header = new QFrame;
    header->setObjectName(QStringLiteral("AppHeader"));
    auto* layout = detail::box_layout<QHBoxLayout>(16, {16, 8, 16, 8}, header);

    logo_label = new QLabel;
    logo_label->setAccessibleName(QStringLiteral("Morvane"));
    logo_label->setToolTip(QStringLiteral("Morvane"));

    auto* title_column = detail::box_layout<QVBoxLayout>(0);
    auto* title_row = detail::box_layout<QHBoxLayout>(8);
    title_row->addWidget(detail::styled_label(QStringLiteral("Capture"), "role", "pageTitle"));
    title_row->addStretch(1);
    title_column->addLayout(title_row);
    title_column->addWidget(detail::styled_label(QStringLiteral("Photometric stereo dataset processor"), "role", "muted"));

    about_button = new QToolButton;
    about_button->setText(QStringLiteral("About"));
    about_button->setProperty("variant", "ghost");
    about_button->setAccessibleName(QStringLiteral("About Morvane Capture"));
    connect(about_button, &QToolButton::clicked, this, &MainWindow::_show_about);

    QLabel* appearance_label = detail::styled_label(QStringLiteral("APPEARANCE"), "role", "meta");
    theme_toggle = new QToolButton;
    theme_toggle->setProperty("role", "themeSwitch");

    QLabel* scale_label = detail::styled_label(QStringLiteral("SCALE"), "role", "meta");
    scale_combo = new QComboBox;
    scale_combo->setAccessibleName(QStringLiteral("Interface scale"));
    scale_combo->setToolTip(QStringLiteral("Scale the interface from 90% to 150%"));

    layout->addWidget(logo_label, 0, Qt::AlignVCenter);
    layout->addLayout(title_column);
    layout->addStretch(1);
    for (QWidget* widget : std::initializer_list<QWidget*>{about_button, appearance_label, theme_toggle, scale_label,
                                                            scale_combo}) {
        layout->addWidget(widget, 0, Qt::AlignVCenter);
    }

    // Initial values first, connections after: building the header stores no setting.
    for (const int option : SCALE_OPTIONS) scale_combo->addItem(QStringLiteral("%1%").arg(option), option);
    // The lookup goes by the integer stored with each entry, so a scale of 100 searches for the
    // data 100 and not for the text "100%". A percentage that is not among SCALE_OPTIONS gives -1
    // and leaves the box with nothing selected.
    scale_combo->setCurrentIndex(scale_combo->findData(scale_percent));
    connect(scale_combo, &QComboBox::currentIndexChanged, this, &MainWindow::_on_scale_changed);

    theme_toggle->setCheckable(true);
    // Checked stands for the light scheme; any other value of color_scheme leaves the button
    // unchecked.
    theme_toggle->setChecked(color_scheme == u"light");
    _update_theme_toggle_text();
    connect(theme_toggle, &QToolButton::toggled, this, &MainWindow::_on_theme_changed);
    return header;
}

void MainWindow::_apply_scale_metrics() {
    // The cast gives null when there is no application object or one without widget support, and
    // the pass then changes nothing.
    auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (application == nullptr) return;
    const int s = scale_percent;
    apply_theme(*application, s, color_scheme);
    apply_layout_metrics(this, s);
    const int logo = scaled(28, s);
    const ColorTable& colors = theme_colors(color_scheme);
    progress_bar->set_visual_context({.scale_percent = s, .color_scheme = color_scheme});
    // The logo depends on both settings, its size on the scale and its tint on the scheme's text
    // colour, so it is drawn again in each pass.
    logo_label->setPixmap(tinted_logo_pixmap(logo, colors.text("text")));
    logo_label->setFixedSize(logo, logo);

    header->setMinimumHeight(scaled(56, s));
    theme_toggle->setFixedWidth(scaled(82, s));
    scale_combo->setFixedWidth(scaled(76, s));
    start_button->setMinimumWidth(scaled(190, s));
    open_output_button->setMinimumWidth(scaled(148, s));
    // The tone names the icon and is the reverse of the scheme: the light scheme loads
    // folder-open-dark.svg, any other loads folder-open-light.svg.
    const QString tone = color_scheme == u"light" ? QStringLiteral("dark") : QStringLiteral("light");
    open_output_button->setIcon(QIcon(ICON_ROOT() + QStringLiteral("/folder-open-") + tone + QStringLiteral(".svg")));
    const int icon = scaled(18, s);
    open_output_button->setIconSize(QSize(icon, icon));
    stop_button->setMinimumWidth(scaled(82, s));
    dataset_splitter->setHandleWidth(scaled(10, s));
    workspace_splitter->setHandleWidth(scaled(10, s));
    setMinimumSize(fit_to_screen(this, QSize(scaled(980, s), scaled(680, s))));
}

void MainWindow::_on_scale_changed(int index) {
    guarded(this, QStringLiteral("Interface scale"), [&] {
        const QVariant data = scale_combo->itemData(index);
        // Index -1, which a combo box reports when nothing is selected, has no data; the current
        // scale then stays.
        if (!data.isValid()) return;
        // The setter's result becomes the scale, not the number picked, so the window follows
        // whatever value the setter settled on.
        scale_percent = set_interface_scale_percent(data.toInt());
        _apply_scale_metrics();
    });
}

void MainWindow::_on_theme_changed(bool use_light) {
    guarded(this, QStringLiteral("Appearance"), [&] {
        // Must come before the two calls below: both read color_scheme, not the state of the
        // button.
        color_scheme = set_interface_color_scheme(use_light ? QStringLiteral("light") : QStringLiteral("dark"));
        _update_theme_toggle_text();
        _apply_scale_metrics();
    });
}

void MainWindow::_update_theme_toggle_text() {
    // The button text names the scheme in use and the tooltip names the one a click leads to:
    // light gives "Bright" with "Switch to dark appearance".
    const bool light = color_scheme == u"light";
    const QString text = light ? QStringLiteral("Bright") : QStringLiteral("Dark");
    theme_toggle->setText(text);
    theme_toggle->setAccessibleName(QStringLiteral("Appearance: ") + text);
    theme_toggle->setToolTip(QStringLiteral("Switch to ") + (light ? QStringLiteral("dark") : QStringLiteral("bright")) +
                             QStringLiteral(" appearance"));
}

}  // namespace morvane_capture::ui
