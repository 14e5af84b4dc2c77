#pragma once
// The look of the desktop program: the two stored interface preferences (scale and colour
// scheme), the scale arithmetic, the colour tables, the application style sheet, the shipped
// fonts, layout metrics and the tinted program symbol. GUI thread only.
#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <QColor>
#include <QPalette>
#include <QPixmap>
#include <QSet>
#include <QSettings>
#include <QString>
#include <QStringView>
#include <QVariant>

class QApplication;
class QWidget;

namespace morvane_capture::ui {

// ---- folders of the shipped assets ----

/// "morvane_capture/ui/assets" beside the program file; fixed on first use (needs the
/// application object). Nothing checks that the folders exist.
QString ASSET_ROOT();
QString FONT_ROOT();  ///< ASSET_ROOT + "/fonts"
QString LOGO_ROOT();  ///< ASSET_ROOT + "/logos"
QString ICON_ROOT();  ///< ASSET_ROOT + "/icons"

// ---- interface preferences ----

inline constexpr std::array<int, 5> SCALE_OPTIONS{90, 100, 110, 125, 150};
inline constexpr int DEFAULT_SCALE_PERCENT = 110;
inline constexpr std::array<std::u16string_view, 2> COLOR_SCHEMES{u"dark", u"light"};
inline constexpr std::u16string_view DEFAULT_COLOR_SCHEME = u"dark";

/// A new settings object on the per-user store of "Morvane" / "Morvane Capture".
std::unique_ptr<QSettings> interface_settings();

/// The stored interface scale snapped to SCALE_OPTIONS; 110 when absent or unusable.
int interface_scale_percent();
/// Snaps `value` to SCALE_OPTIONS, stores it under "interfaceScale" and returns it.
int set_interface_scale_percent(int value);
/// The stored colour scheme, lower-cased: "dark" or "light" ("dark" for anything else).
QString interface_color_scheme();
/// Stores the normalised scheme ("light" or "dark") under "colorScheme", syncs, returns it.
QString set_interface_color_scheme(const QString& value);

// ---- colour tables ----

struct ColorEntry {
    std::string_view key;
    std::string_view value;  // "#RRGGBB", upper-case hexadecimal
};

/// One scheme's colours: 23 keys in a fixed order. Read-only.
class ColorTable {
public:
    static constexpr std::size_t SIZE = 23;
    constexpr explicit ColorTable(std::array<ColorEntry, SIZE> entries) : entries_(entries) {}

    /// The colour text of `key`; std::out_of_range for a key the table lacks.
    constexpr std::string_view at(std::string_view key) const {
        for (const ColorEntry& e : entries_) {
            if (e.key == key) return e.value;
        }
        throw std::out_of_range("unknown colour key");
    }
    QString text(std::string_view key) const;
    QColor color(std::string_view key) const;

    constexpr const ColorEntry* begin() const { return entries_.data(); }
    constexpr const ColorEntry* end() const { return entries_.data() + entries_.size(); }
    constexpr std::size_t size() const { return entries_.size(); }

private:
    std::array<ColorEntry, SIZE> entries_;
};

inline constexpr ColorTable DARK_COLORS{{{
    {"signal", "#7657FF"},        {"signal_hover", "#8A70FF"}, {"signal_pressed", "#5D42DE"},
    {"signal_soft", "#282242"},   {"app", "#0C0C0C"},          {"shell", "#121212"},
    {"panel", "#191919"},         {"raised", "#202020"},       {"hover", "#292929"},
    {"canvas", "#151515"},        {"border_subtle", "#262626"}, {"border", "#353535"},
    {"border_strong", "#4B4B4B"}, {"text", "#F5F5F5"},         {"text_secondary", "#CACACA"},
    {"text_muted", "#989898"},    {"text_disabled", "#6B6B6B"}, {"success", "#43C985"},
    {"warning", "#F0B84A"},       {"danger", "#FF626C"},       {"success_soft", "#143127"},
    {"warning_soft", "#382D17"},  {"danger_soft", "#3B1B22"},
}}};

inline constexpr ColorTable LIGHT_COLORS{{{
    {"signal", "#6847F5"},        {"signal_hover", "#7657FF"}, {"signal_pressed", "#5739D9"},
    {"signal_soft", "#EAE5FF"},   {"app", "#F2F3F6"},          {"shell", "#FFFFFF"},
    {"panel", "#FFFFFF"},         {"raised", "#F8F8FA"},       {"hover", "#E9EAF0"},
    {"canvas", "#FAFAFC"},        {"border_subtle", "#E5E5EA"}, {"border", "#D4D5DC"},
    {"border_strong", "#B5B7C2"}, {"text", "#18181D"},         {"text_secondary", "#3F4048"},
    {"text_muted", "#6D6F79"},    {"text_disabled", "#9A9CA6"}, {"success", "#147A4B"},
    {"warning", "#936413"},       {"danger", "#C93445"},       {"success_soft", "#E4F5EC"},
    {"warning_soft", "#FFF2D6"},  {"danger_soft", "#FCE8EB"},
}}};

/// The dark table itself.
inline constexpr const ColorTable& COLORS = DARK_COLORS;

/// LIGHT_COLORS for exactly "light" (case-sensitive), DARK_COLORS for anything else.
const ColorTable& theme_colors(QStringView color_scheme = u"dark");

/// value x scale_percent / 100.0 in double precision, rounded half to even, at least minimum.
int scaled(double value, int scale_percent, int minimum = 1);

// ---- style sheet ----

/// The application style sheet for a scale and a colour scheme.
QString stylesheet(int scale_percent, QStringView color_scheme = u"dark");

// ---- application palette ----

/// The application palette of a scheme, every role from the scheme's colour table. Qt draws
/// some widgets itself (its own file dialog, menus, item views, tool tips) and the style sheet
/// reaches them only in part; the palette gives them the scheme's surfaces and text.
QPalette theme_palette(QStringView color_scheme = u"dark");

// ---- applying the theme ----

/// Registers the shipped fonts once per process and returns the family names found (after
/// the first success: exactly "Inter" and "Poppins"). Throws std::runtime_error when a font
/// file is missing or unusable or a family is absent.
QSet<QString> install_fonts();

/// install_fonts, then the application's palette and style sheet, then its base font "Inter"
/// at max(8.0, 9.0 x scale / 100) points. Returns the family names of install_fonts.
QSet<QString> apply_theme(QApplication& application, int scale_percent,
                          const QString& color_scheme = QStringLiteral("dark"));

/// Rescales the margins and spacing of every layout under `root` (its own included) from
/// the unscaled values remembered on each layout at its first visit.
void apply_layout_metrics(QWidget* root, int scale_percent);

/// Sets a dynamic property and re-polishes the widget so attribute selectors apply again.
void set_dynamic_property(QWidget* widget, const char* name, const QVariant& value);

/// The program symbol fitted into size x size and painted in one colour (default "#F5F5F5").
/// Throws std::runtime_error when the symbol image cannot be loaded.
QPixmap tinted_logo_pixmap(int size, const QString& color = {});

}  // namespace morvane_capture::ui
