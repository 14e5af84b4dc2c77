/*
 * Keeps the user's interface scale and colour scheme in QSettings and turns a scale and scheme
 * into the application's look. Stored values are untrusted on the way in: the scale is parsed and
 * snapped to an allowed option, and the scheme is normalised to a known name. apply_theme does not
 * read the settings itself; its caller passes both values, and it registers the fonts, then sets
 * the palette, the rendered style sheet and the base font. Layout margins and dynamic properties
 * are handled per widget by separate calls. The asset folder override and the fonts-loaded flag
 * are process-wide state, and the default asset folder and the fonts need an existing application
 * object.
 */
#include "morvane_capture/ui/theme.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QLayout>
#include <QPainter>
#include <QStringList>
#include <QStyle>
#include <QWidget>

#include "morvane_capture/ui/theme_detail.h"

namespace morvane_capture::ui {

namespace detail {
namespace {

// A test's asset folder; empty for the folder beside the program, which is looked up when asked
// for because the program's folder is known only once the application exists.
QString& asset_root_override() {
    // A function-local static is built on the first call, so it does not depend on the order in
    // which other files' statics are set up. It is returned by reference because the test helpers
    // below assign through it.
    static QString root;
    return root;
}

// Set once by the first successful install_fonts and never cleared.
bool fonts_loaded = false;

}  // namespace

// Cleaning the path keeps later joins tidy: "/tmp/a/" is stored as "/tmp/a", so FONT_ROOT gives
// "/tmp/a/fonts" with no doubled slash. An empty root puts the folder beside the program back in
// force.
void set_asset_root_for_tests(const QString& root) { asset_root_override() = QDir::cleanPath(root); }

// Clears both halves of the font state together. Dropping the fonts without the flag would make
// install_fonts return early with nothing registered.
void forget_installed_fonts_for_tests() {
    // This removes every application font in the process, including ones added elsewhere. The
    // monospace substitutions that install_fonts may have inserted are not undone.
    QFontDatabase::removeAllApplicationFonts();
    fonts_loaded = false;
}

// The member initialiser reads the current override before the body replaces it; in the other
// order the earlier root would be lost.
ScopedAssetRoot::ScopedAssetRoot(const QString& root) : previous_(asset_root_override()) {
    set_asset_root_for_tests(root);
}

// Writes the saved root back directly, since it was already in its stored form. Nested scopes must
// end in reverse order of creation, as locals do, or an inner root would outlive its scope.
ScopedAssetRoot::~ScopedAssetRoot() { asset_root_override() = previous_; }

namespace {

// Accepts one optional sign followed by ASCII digits only, after trimming the ends. " +125 " gives
// 125, while "125%", "12 5" and "1e2" give nullopt. Numbers too large for 64 bits are clamped
// instead of rejected, so a huge value still counts as a number.
std::optional<int64_t> parse_whole_number(const QString& raw) {
    const QString text = raw.trimmed();
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    // Covers both an empty text and a lone sign, which would otherwise pass the loop untouched and
    // come out as 0.
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number so that the most negative value fits; saturate beyond.
    int64_t value = 0;
    constexpr int64_t LOW = std::numeric_limits<int64_t>::min();
    bool saturated = false;
    // The loop runs on after saturation so that the remaining characters are still checked: twenty
    // nines followed by "x" is rejected, not clamped.
    for (; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        const int digit = c - u'0';
        if (!saturated) {
            // Tests whether value * 10 - digit would fall below LOW without computing it. Division
            // truncates toward zero, which rounds this negative limit up to the smallest value
            // that still fits. With value -922337203685477580, digit 8 has exactly that limit and
            // gives LOW, while digit 9 has the limit -922337203685477579 and saturates.
            if (value < (LOW + digit) / 10) {
                saturated = true;
            } else {
                value = value * 10 - digit;
            }
        }
    }
    if (saturated) return negative ? LOW : std::numeric_limits<int64_t>::max();
    if (negative) return value;
    // LOW has no positive counterpart in 64 bits, so negating it would overflow. The text
    // "9223372036854775808" arrives here as LOW and is returned as the maximum.
    return value == LOW ? std::numeric_limits<int64_t>::max() : -value;
}

}  // namespace

// Reduces whatever type the settings backend hands back to one integer, because a value written as
// an int may be read back as text from a file-based store. The result is not yet a valid scale;
// snap_scale does that part. nullopt means "not a number", which interface_scale_percent replaces
// with the default.
std::optional<int64_t> scale_integer(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? 1 : 0;
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return value.toLongLong();
    case QMetaType::UInt:
    case QMetaType::UShort:
    case QMetaType::UChar:
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        // Clamped while still unsigned: a direct cast of anything above the signed maximum would
        // turn negative and later snap to the smallest scale instead of the largest.
        const qulonglong u = value.toULongLong();
        constexpr auto MAX = static_cast<qulonglong>(std::numeric_limits<int64_t>::max());
        return static_cast<int64_t>(std::min(u, MAX));
    }
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = value.toDouble();
        // Infinity and NaN have no integer value, and casting either one would be undefined
        // behaviour.
        if (!std::isfinite(d)) return std::nullopt;
        // Fractions are dropped toward zero, so the double 125.9 gives 125. The text "125.9" takes
        // the string branch instead and gives nullopt, because a point is not a digit.
        const double t = std::trunc(d);
        // The limit lies a little inside the 64-bit range, which ends near 9.223e18, so the cast
        // below is reached only by doubles that fit. Values between the two are returned as the
        // extreme as well, which makes no difference once snapped.
        if (t >= 9.2e18) return std::numeric_limits<int64_t>::max();
        if (t <= -9.2e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(t);
    }
    case QMetaType::QString:
        // Text goes through the strict parser rather than a lenient conversion, so a damaged entry
        // is told apart from a real 0.
        return parse_whole_number(value.toString());
    case QMetaType::QByteArray:
        return parse_whole_number(QString::fromUtf8(value.toByteArray()));
    default:
        return std::nullopt;
    }
}

// Returns the option nearest to the value, relying on SCALE_OPTIONS having its smallest entry
// first and its largest last. On a tie the earlier option wins: if 100 and 120 were neighbours in
// ascending order, 110 would give 100.
int snap_scale(int64_t value) {
    // These two checks also protect the subtraction below. scale_integer can return the 64-bit
    // extremes, and subtracting an option from the lowest of them would overflow.
    if (value <= SCALE_OPTIONS.front()) return SCALE_OPTIONS.front();
    if (value >= SCALE_OPTIONS.back()) return SCALE_OPTIONS.back();
    int best = SCALE_OPTIONS.front();
    int64_t best_diff = std::llabs(value - best);
    for (int option : SCALE_OPTIONS) {
        const int64_t diff = std::llabs(value - option);
        // The strict comparison is what settles ties in favour of the option met first.
        if (diff < best_diff) {
            best = option;
            best_diff = diff;
        }
    }
    return best;
}

// With border set, the width is only truncated to whole pixels and ignores the scale; otherwise it
// follows the scale like any other size. Many borders in the rules avoid the choice by being
// written as literal pixels, such as "1px", which are never passed through here.
int style_px(double value, int scale_percent, bool border) {
    if (border) return static_cast<int>(value);
    return scaled(value, scale_percent);
}

}  // namespace detail

// ---- folders ----

QString ASSET_ROOT() {
    // Looked up anew on each call, so a changed override takes effect for the next font, logo or
    // icon path. A style sheet rendered earlier keeps the paths it was given.
    const QString& root = detail::asset_root_override();
    if (!root.isEmpty()) return root;
    return QDir::cleanPath(QCoreApplication::applicationDirPath() + "/morvane_capture/ui/assets");
}
// These three are functions rather than constants because the root may change between calls and,
// by default, depends on the application object.
QString FONT_ROOT() { return ASSET_ROOT() + "/fonts"; }
QString LOGO_ROOT() { return ASSET_ROOT() + "/logos"; }
QString ICON_ROOT() { return ASSET_ROOT() + "/icons"; }

// ---- preferences ----

namespace {

// The names under which the choices are saved. Renaming one makes existing saved choices
// unreadable, and the reader then falls back to its default.
constexpr const char* SCALE_KEY = "interfaceScale";
constexpr const char* SCHEME_KEY = "colorScheme";

// Matching ignores case but not spaces: "LIGHT" gives "light", while " light" is unknown and gives
// the default scheme. The result is therefore a lower-case known name or the default, which suits
// the exact comparisons in theme_colors and stylesheet.
QString normalized_scheme(const QString& text) {
    const QString lowered = text.toLower();
    for (std::u16string_view scheme : COLOR_SCHEMES) {
        if (QStringView(lowered) == QStringView(scheme)) return lowered;
    }
    // A string view need not end in a null character, so the length is passed along with the
    // pointer.
    return QString::fromUtf16(DEFAULT_COLOR_SCHEME.data(), DEFAULT_COLOR_SCHEME.size());
}

}  // namespace

// Each call builds a fresh object that the caller owns. The names given here decide where the
// platform stores the values, so reading and writing must both go through this function to meet at
// the same place.
std::unique_ptr<QSettings> interface_settings() {
    return std::make_unique<QSettings>(QStringLiteral("Morvane"), QStringLiteral("Morvane Capture"));
}

// Never fails on a bad entry: a missing key or a value that is no number yields the default, and a
// number off the list yields the nearest option. The repaired value is not written back.
int interface_scale_percent() {
    const QVariant stored = interface_settings()->value(SCALE_KEY, DEFAULT_SCALE_PERCENT);
    const std::optional<int64_t> value = detail::scale_integer(stored);
    return detail::snap_scale(value.value_or(DEFAULT_SCALE_PERCENT));
}

// Saves the snapped value and returns it, so the caller should show and apply the result rather
// than its own argument.
int set_interface_scale_percent(int value) {
    const int snapped = detail::snap_scale(value);
    // The temporary settings object is destroyed at the end of this statement, and QSettings
    // writes pending changes when it is destroyed.
    interface_settings()->setValue(SCALE_KEY, snapped);
    return snapped;
}

QString interface_color_scheme() {
    const QVariant stored = interface_settings()->value(SCHEME_KEY, QStringLiteral("dark"));
    // The stored text is normalised on reading too, since the entry may have been edited or
    // written in another form. A value that cannot become text reads as an empty string and so
    // ends as the default scheme.
    return normalized_scheme(stored.toString());
}

// Unknown names are replaced before saving, so the store receives a normalised scheme. As with the
// scale, the returned name is the one to apply.
QString set_interface_color_scheme(const QString& value) {
    const QString scheme = normalized_scheme(value);
    const std::unique_ptr<QSettings> settings = interface_settings();
    settings->setValue(SCHEME_KEY, scheme);
    // Writes the change out now instead of waiting for the object's destruction, and takes in
    // changes made by other processes.
    settings->sync();
    return scheme;
}

// ---- colours and scale ----

QString ColorTable::text(std::string_view key) const {
    // The length goes along explicitly because the view carries no promise of a terminating null.
    // Latin-1 is enough for colour codes.
    const std::string_view v = at(key);
    return QString::fromLatin1(v.data(), static_cast<qsizetype>(v.size()));
}

QColor ColorTable::color(std::string_view key) const { return QColor(text(key)); }

// Returns one of two shared tables by reference. The comparison is exact, so only "light" selects
// the light table and every other text, "LIGHT" included, selects the dark one; pass a normalised
// name.
const ColorTable& theme_colors(QStringView color_scheme) {
    return color_scheme == u"light" ? LIGHT_COLORS : DARK_COLORS;
}

// The size at 100 percent is multiplied up and rounded, then held at or above the minimum. In the
// default rounding mode halves go to the even number: at 125 percent, 10 becomes 12.5 and then 12,
// while 30 becomes 37.5 and then 38.
int scaled(double value, int scale_percent, int minimum) {
    const double exact = value * static_cast<double>(scale_percent) / 100.0;
    return std::max(minimum, static_cast<int>(std::nearbyint(exact)));
}

// ---- style sheet ----

namespace {

// One rule of the sheet. In declarations, "{key}" stands for a colour of the table,
// "{px:N}" for a scaled size and "{url:check|up|down|up-disabled|down-disabled}" for an
// icon's url(...).
struct StyleRule {
    // Joined with commas in the output, so every selector of a rule receives the same
    // declarations.
    std::vector<const char*> selectors;
    // Written without a closing semicolon, which stylesheet adds. The pointers refer to string
    // literals, which live as long as the program.
    std::vector<const char*> declarations;
};

// The order matters: of two rules of equal specificity, the later one wins.
const std::vector<StyleRule>& style_rules() {
    // Built once and shared by all renderings, since the table holds placeholders and no scheme or
    // scale. Order decides real cases: QLineEdit[invalid="true"] and QLineEdit:focus are equally
    // specific, and the invalid rule comes later, so a focused invalid field keeps its danger
    // border. The :disabled rule follows both and greys it out. Place a new rule after those it
    // must override.
    static const std::vector<StyleRule> rules{
        // Windows, frames and base text.
        {{"QMainWindow", "QDialog", "QMessageBox"}, {"background-color: {app}", "color: {text}"}},
        {{"QWidget"}, {"color: {text_secondary}", "font-family: \"Inter\"", "font-size: {px:12}"}},
        {{"QFrame#AppHeader"},
         {"background-color: {shell}", "border: none", "border-bottom: 1px solid {border}"}},
        {{"QFrame[role=\"panel\"]"},
         {"background-color: {panel}", "border: 1px solid {border}", "border-radius: 3px"}},
        {{"QDialog#ActionDialog"}, {"background-color: {panel}"}},
        {{"QFrame[role=\"dialogInset\"]"},
         {"background-color: {canvas}", "border: 1px solid {border}", "border-radius: 3px"}},
        {{"QWidget#WorkflowPage", "QWidget#qt_scrollarea_viewport"}, {"background-color: {app}"}},
        {{"QLabel"}, {"background: transparent", "border: none"}},
        // Label roles and status colours.
        {{"QLabel[role=\"pageTitle\"]"},
         {"color: {text}", "font-family: \"Poppins SemiBold\", \"Poppins\"", "font-size: {px:18}",
          "font-weight: 600"}},
        {{"QLabel[role=\"sectionTitle\"]"},
         {"color: {text}", "font-family: \"Poppins SemiBold\", \"Poppins\"", "font-size: {px:14}",
          "font-weight: 600"}},
        {{"QLabel[role=\"fieldLabel\"]"},
         {"color: {text_secondary}", "font-size: {px:11}", "font-weight: 600"}},
        {{"QLabel[role=\"meta\"]"}, {"color: {text_muted}", "font-size: {px:10}", "font-weight: 600"}},
        {{"QLabel[role=\"muted\"]"}, {"color: {text_muted}"}},
        {{"QLabel[role=\"dialogDescription\"]"}, {"color: {text_secondary}", "font-size: {px:12}"}},
        {{"QLabel[role=\"statusBadge\"]"},
         {"min-height: {px:20}", "max-height: {px:20}", "padding: 0 {px:8}", "color: {text_secondary}",
          "background-color: {raised}", "border: 1px solid {border}", "border-radius: 3px",
          "font-size: {px:9}", "font-weight: 700"}},
        {{"QLabel[role=\"statusBadge\"][state=\"success\"]"},
         {"color: {success}", "background-color: {success_soft}", "border-color: {success}"}},
        {{"QLabel[role=\"statusBadge\"][state=\"warning\"]"},
         {"color: {warning}", "background-color: {warning_soft}", "border-color: {warning}"}},
        {{"QLabel[role=\"statusBadge\"][state=\"danger\"]"},
         {"color: {danger}", "background-color: {danger_soft}", "border-color: {danger}"}},
        {{"QLabel[role=\"path\"]"},
         {"color: {text_secondary}", "font-family: \"Cascadia Mono\", \"Consolas\"",
          "font-size: {px:11}"}},
        {{"QLabel[status=\"success\"]"}, {"color: {success}", "font-weight: 600"}},
        {{"QLabel[status=\"warning\"]"}, {"color: {warning}", "font-weight: 600"}},
        {{"QLabel[status=\"danger\"]"}, {"color: {danger}", "font-weight: 600"}},
        {{"QLabel[status=\"active\"]"}, {"color: {text}", "font-weight: 600"}},
        // Push and tool buttons.
        {{"QPushButton", "QToolButton"},
         {"min-height: {px:30}", "padding: 0 {px:10}", "color: {text}", "background-color: {raised}",
          "border: 1px solid {border_strong}", "border-radius: 3px",
          "font-family: \"Poppins Medium\", \"Poppins\"", "font-weight: 500", "outline: none"}},
        {{"QPushButton:hover", "QToolButton:hover"},
         {"background-color: {hover}", "border-color: {text_muted}"}},
        {{"QPushButton:pressed", "QToolButton:pressed"},
         {"background-color: {canvas}", "border-color: {signal_pressed}"}},
        {{"QPushButton:focus", "QToolButton:focus"}, {"border: 2px solid {signal}"}},
        {{"QPushButton:disabled", "QToolButton:disabled"},
         {"color: {text_disabled}", "background-color: {shell}", "border-color: {border_subtle}"}},
        {{"QPushButton[variant=\"primary\"]"},
         {"min-height: {px:36}", "color: #FFFFFF", "background-color: {signal}",
          "border-color: {signal}", "font-family: \"Poppins SemiBold\", \"Poppins\"",
          "font-weight: 600"}},
        {{"QPushButton[variant=\"primary\"]:hover"},
         {"background-color: {signal_hover}", "border-color: {signal_hover}"}},
        {{"QPushButton[variant=\"primary\"]:pressed"},
         {"background-color: {signal_pressed}", "border-color: {signal_pressed}"}},
        {{"QPushButton[variant=\"ghost\"]", "QToolButton[variant=\"ghost\"]"},
         {"color: {text_secondary}", "background-color: transparent", "border-color: transparent"}},
        {{"QPushButton[variant=\"ghost\"]:hover", "QToolButton[variant=\"ghost\"]:hover"},
         {"color: {text}", "background-color: {hover}", "border-color: {border}"}},
        // Choice, output-choice, tool, dataset-status and theme-switch buttons.
        {{"QPushButton[role=\"choice\"]"},
         {"min-height: {px:58}", "padding: {px:8} {px:12}", "text-align: left",
          "font-family: \"Inter\"", "font-weight: 500"}},
        {{"QPushButton[role=\"choice\"][preferred=\"true\"]"},
         {"background-color: {signal_soft}", "border-color: {signal}"}},
        {{"QFrame[role=\"outputChoice\"]"},
         {"min-height: {px:40}", "max-height: {px:48}", "color: {text_secondary}",
          "background-color: {canvas}", "border: 1px solid {border_strong}", "border-radius: 3px"}},
        {{"QFrame[role=\"outputChoice\"][selected=\"true\"]"},
         {"color: {text}", "background-color: {signal_soft}", "border: 2px solid {signal}"}},
        {{"QPushButton[role=\"outputChoiceToggle\"]"},
         {"min-height: {px:32}", "padding: 0", "text-align: left", "color: {text_secondary}",
          "background: transparent", "border: none", "font-family: \"Inter\"", "font-weight: 500"}},
        {{"QFrame[role=\"outputChoice\"][selected=\"true\"] QPushButton[role=\"outputChoiceToggle\"]"},
         {"color: {text}", "background: transparent", "border: none"}},
        {{"QPushButton[role=\"outputChoiceToggle\"]:hover",
          "QPushButton[role=\"outputChoiceToggle\"]:pressed"},
         {"background: transparent", "border: none"}},
        {{"QPushButton[role=\"outputChoiceToggle\"]:focus"}, {"border: 1px solid {signal}"}},
        {{"QPushButton[role=\"toolLaunch\"]"},
         {"min-height: {px:52}", "padding: {px:7} {px:12}", "text-align: left", "color: {text}",
          "background-color: {raised}", "border-color: {signal}", "font-family: \"Inter\"",
          "font-weight: 500"}},
        {{"QPushButton[role=\"toolLaunch\"]:hover"},
         {"background-color: {signal_soft}", "border-color: {signal_hover}"}},
        {{"QWidget[role=\"toolOptions\"]", "QWidget[role=\"toolOptionsViewport\"]"},
         {"color: {text_secondary}", "background-color: {panel}"}},
        {{"QPushButton[role=\"datasetStatus\"]"},
         {"min-height: {px:36}", "max-height: {px:40}", "padding: {px:4} {px:10}", "text-align: left",
          "color: {text_secondary}", "background-color: {canvas}", "border-color: {border_strong}",
          "font-family: \"Inter\"", "font-weight: 500"}},
        {{"QPushButton[role=\"datasetStatus\"][state=\"ready\"]"},
         {"color: {success}", "background-color: {success_soft}", "border-color: {success}"}},
        {{"QPushButton[role=\"datasetStatus\"][state=\"missing\"]",
          "QPushButton[role=\"datasetStatus\"][state=\"warning\"]"},
         {"color: {warning}", "background-color: {warning_soft}", "border-color: {warning}"}},
        {{"QPushButton[role=\"datasetStatus\"][state=\"optional\"]"},
         {"color: {text_secondary}", "background-color: {raised}", "border-color: {border}"}},
        {{"QToolButton[role=\"themeSwitch\"]"},
         {"min-width: {px:82}", "color: {text}", "background-color: {raised}",
          "border-color: {border_strong}"}},
        {{"QToolButton[role=\"themeSwitch\"]:checked"},
         {"color: #FFFFFF", "background-color: {signal}", "border-color: {signal}"}},
        // Buttons whose role or variant sets its own border keep a visible focus ring.
        {{"QPushButton[variant=\"ghost\"]:focus", "QToolButton[variant=\"ghost\"]:focus",
          "QPushButton[role=\"datasetStatus\"]:focus", "QToolButton[role=\"themeSwitch\"]:focus"},
         {"border-color: {signal}"}},
        {{"QToolButton[role=\"themeSwitch\"]:checked:focus"}, {"border-color: {text}"}},
        {{"QPushButton[variant=\"ghost\"]:disabled", "QToolButton[variant=\"ghost\"]:disabled"},
         {"color: {text_disabled}", "background-color: transparent", "border-color: transparent"}},
        {{"QFrame[role=\"outputChoice\"][selected=\"true\"] QPushButton[role=\"outputChoiceToggle\"]:focus"},
         {"border: 1px solid {signal}"}},
        // A disabled control looks disabled whatever its variant, role or state: each of these
        // rules is at least as specific as the ones it overrides and comes after them.
        {{"QPushButton[variant=\"primary\"]:disabled", "QPushButton[role=\"choice\"]:disabled",
          "QPushButton[role=\"toolLaunch\"]:disabled", "QPushButton[role=\"datasetStatus\"]:disabled",
          "QToolButton[role=\"themeSwitch\"]:disabled"},
         {"color: {text_disabled}", "background-color: {shell}", "border-color: {border_subtle}"}},
        {{"QFrame[role=\"outputChoice\"]:disabled"},
         {"color: {text_disabled}", "background-color: {shell}", "border-color: {border_subtle}"}},
        // A switched-on choice keeps a grey frame, so what will be produced can still be read.
        {{"QFrame[role=\"outputChoice\"][selected=\"true\"]:disabled"}, {"border-color: {border_strong}"}},
        {{"QPushButton[role=\"outputChoiceToggle\"]:disabled",
          "QFrame[role=\"outputChoice\"][selected=\"true\"] QPushButton[role=\"outputChoiceToggle\"]:disabled"},
         {"color: {text_disabled}"}},
        // Text inputs.
        {{"QLineEdit", "QComboBox", "QSpinBox", "QDoubleSpinBox", "QPlainTextEdit", "QTextBrowser"},
         {"min-height: {px:30}", "padding: 0 {px:8}", "color: {text}", "background-color: {canvas}",
          "border: 1px solid {border_strong}", "border-radius: 3px",
          "selection-background-color: {signal}", "selection-color: #FFFFFF"}},
        {{"QLineEdit:hover", "QComboBox:hover", "QSpinBox:hover", "QDoubleSpinBox:hover",
          "QPlainTextEdit:hover", "QTextBrowser:hover"},
         {"border-color: {text_muted}"}},
        {{"QLineEdit:focus", "QComboBox:focus", "QSpinBox:focus", "QDoubleSpinBox:focus",
          "QPlainTextEdit:focus", "QTextBrowser:focus"},
         {"border: 2px solid {signal}"}},
        {{"QLineEdit[invalid=\"true\"]"},
         {"border: 2px solid {danger}", "background-color: {danger_soft}"}},
        {{"QLineEdit[role=\"path\"]", "QPlainTextEdit[role=\"log\"]"},
         {"font-family: \"Cascadia Mono\", \"Consolas\"", "font-size: {px:11}"}},
        {{"QPlainTextEdit"}, {"padding: {px:8}"}},
        {{"QTextBrowser[role=\"releaseNotes\"]"}, {"padding: {px:12}", "background-color: {canvas}"}},
        {{"QLineEdit:disabled", "QComboBox:disabled", "QSpinBox:disabled", "QDoubleSpinBox:disabled",
          "QPlainTextEdit:disabled", "QTextBrowser:disabled"},
         {"color: {text_disabled}", "background-color: {shell}", "border-color: {border_subtle}"}},
        // Lists and graphics views.
        {{"QListWidget", "QGraphicsView"},
         {"padding: {px:4}", "color: {text_secondary}", "background-color: {canvas}",
          "border: 1px solid {border_strong}", "border-radius: 3px", "outline: none"}},
        {{"QListWidget:hover", "QGraphicsView:hover"}, {"border-color: {text_muted}"}},
        {{"QListWidget:focus", "QGraphicsView:focus"}, {"border: 2px solid {signal}"}},
        {{"QListWidget::item"}, {"min-height: {px:24}", "padding: {px:4} {px:6}", "border-radius: 2px"}},
        {{"QListWidget::item:hover"}, {"background-color: {hover}"}},
        {{"QListWidget::item:selected"}, {"color: {text}", "background-color: {signal_soft}"}},
        {{"QListWidget:disabled", "QGraphicsView:disabled"},
         {"color: {text_disabled}", "border-color: {border_subtle}"}},
        {{"QListWidget::item:selected:disabled"}, {"color: {text_disabled}", "background-color: {hover}"}},
        // Parts of combo boxes and spin boxes.
        {{"QComboBox::drop-down", "QSpinBox::up-button", "QSpinBox::down-button",
          "QDoubleSpinBox::up-button", "QDoubleSpinBox::down-button"},
         {"width: {px:24}", "background-color: {raised}", "border: none",
          "border-left: 1px solid {border}"}},
        {{"QComboBox::down-arrow", "QSpinBox::down-arrow", "QDoubleSpinBox::down-arrow"},
         {"image: {url:down}", "width: {px:8}", "height: {px:5}"}},
        {{"QSpinBox::up-arrow", "QDoubleSpinBox::up-arrow"},
         {"image: {url:up}", "width: {px:8}", "height: {px:5}"}},
        {{"QComboBox::drop-down:hover", "QSpinBox::up-button:hover", "QSpinBox::down-button:hover",
          "QDoubleSpinBox::up-button:hover", "QDoubleSpinBox::down-button:hover"},
         {"background-color: {hover}"}},
        {{"QComboBox QAbstractItemView"},
         {"color: {text}", "background-color: {raised}", "border: 1px solid {border_strong}",
          "selection-background-color: {signal_soft}", "selection-color: {text}", "outline: none"}},
        {{"QComboBox::drop-down:disabled", "QSpinBox::up-button:disabled", "QSpinBox::down-button:disabled",
          "QDoubleSpinBox::up-button:disabled", "QDoubleSpinBox::down-button:disabled"},
         {"background-color: {shell}", "border-left-color: {border_subtle}"}},
        // The arrows are pictures, which neither the palette nor a disabled colour dims.
        {{"QComboBox::down-arrow:disabled", "QSpinBox::down-arrow:disabled", "QDoubleSpinBox::down-arrow:disabled"},
         {"image: {url:down-disabled}"}},
        {{"QSpinBox::up-arrow:disabled", "QDoubleSpinBox::up-arrow:disabled"}, {"image: {url:up-disabled}"}},
        // Check boxes and radio buttons.
        {{"QCheckBox", "QRadioButton"},
         {"min-height: {px:26}", "spacing: {px:8}", "padding: 0 {px:4}", "color: {text_secondary}",
          "background: transparent", "border: 1px solid transparent", "border-radius: 3px",
          "outline: none"}},
        {{"QCheckBox:hover", "QRadioButton:hover"}, {"color: {text}"}},
        {{"QCheckBox:focus", "QRadioButton:focus"}, {"color: {text}", "border: 2px solid {signal}"}},
        {{"QCheckBox::indicator"},
         {"width: {px:16}", "height: {px:16}", "background-color: {canvas}",
          "border: 1px solid {border_strong}", "border-radius: 3px"}},
        {{"QCheckBox::indicator:hover"}, {"border-color: {signal_hover}"}},
        {{"QCheckBox::indicator:checked"},
         {"image: {url:check}", "background-color: {signal}", "border-color: {signal}"}},
        {{"QRadioButton::indicator"},
         {"width: {px:16}", "height: {px:16}", "background-color: {canvas}",
          "border: 1px solid {border_strong}", "border-radius: {px:8}"}},
        {{"QRadioButton::indicator:hover"}, {"border-color: {signal_hover}"}},
        {{"QRadioButton::indicator:checked"},
         {"background-color: {signal}", "border: {px:4} solid {signal_soft}"}},
        {{"QCheckBox:disabled", "QRadioButton:disabled"}, {"color: {text_disabled}"}},
        {{"QCheckBox::indicator:disabled", "QRadioButton::indicator:disabled"},
         {"background-color: {shell}", "border-color: {border_subtle}"}},
        {{"QCheckBox::indicator:checked:disabled", "QRadioButton::indicator:checked:disabled"},
         {"background-color: {border_strong}", "border-color: {border_strong}"}},
        // Tabs.
        {{"QTabWidget::pane"},
         {"background-color: {app}", "border: 1px solid {border}", "border-radius: 3px", "top: -1px"}},
        {{"QTabBar"}, {"background-color: transparent"}},
        {{"QTabBar::tab"},
         {"min-width: {px:150}", "min-height: {px:34}", "padding: 0 {px:14}", "color: {text_muted}",
          "background-color: {shell}", "border: 1px solid {border}", "border-bottom-color: {border}",
          "font-family: \"Poppins Medium\", \"Poppins\"", "font-weight: 500"}},
        {{"QTabBar::tab:first"}, {"border-top-left-radius: 3px"}},
        {{"QTabBar::tab:last"}, {"border-top-right-radius: 3px"}},
        {{"QTabBar::tab:hover"}, {"color: {text}", "background-color: {hover}"}},
        {{"QTabBar::tab:selected"},
         {"color: {text}", "background-color: {panel}", "border-bottom: 2px solid {signal}"}},
        {{"QTabBar::tab:disabled"}, {"color: {text_disabled}"}},
        {{"QTabBar::tab:selected:disabled"}, {"border-bottom-color: {border_strong}"}},
        // Progress bar, scroll areas and bars, splitters, status bar, tool tips, button boxes.
        {{"QProgressBar"},
         {"min-height: {px:8}", "max-height: {px:8}", "color: transparent", "background-color: {shell}",
          "border: 1px solid {border}", "border-radius: 3px", "text-align: center"}},
        {{"QProgressBar::chunk"}, {"background-color: {signal}", "border-radius: 2px"}},
        {{"QScrollArea"}, {"background: transparent", "border: none"}},
        {{"QScrollBar:vertical"}, {"width: {px:10}", "margin: 0", "background: transparent"}},
        {{"QScrollBar::handle:vertical"},
         {"min-height: {px:28}", "margin: 1px", "background-color: {border_strong}", "border-radius: 3px"}},
        {{"QScrollBar::add-line:vertical", "QScrollBar::sub-line:vertical"}, {"height: 0"}},
        {{"QScrollBar:horizontal"}, {"height: {px:10}", "margin: 0", "background: transparent"}},
        {{"QScrollBar::handle:horizontal"},
         {"min-width: {px:28}", "margin: 1px", "background-color: {border_strong}", "border-radius: 3px"}},
        {{"QScrollBar::add-line:horizontal", "QScrollBar::sub-line:horizontal"}, {"width: 0"}},
        {{"QSplitter::handle"}, {"background-color: {app}"}},
        {{"QSplitter::handle:hover"}, {"background-color: {border}"}},
        {{"QStatusBar"},
         {"min-height: {px:26}", "max-height: {px:28}", "color: {text_muted}", "background-color: {shell}",
          "border-top: 1px solid {border}", "font-size: {px:10}"}},
        {{"QStatusBar::item"}, {"border: none"}},
        {{"QToolTip"},
         {"color: {text}", "background-color: {raised}", "border: 1px solid {border_strong}",
          "padding: {px:6}"}},
        {{"QMenu::item:disabled"}, {"color: {text_disabled}"}},
        {{"QDialogButtonBox QPushButton"}, {"min-width: {px:84}"}},
    };
    return rules;
}

// The quotes let the path contain spaces, and forward slashes are needed because a backslash
// starts an escape in a style sheet. Whether the file exists is not checked here.
QString icon_url(const QString& file_name) {
    return QStringLiteral("url(\"") + QDir::fromNativeSeparators(ICON_ROOT() + "/" + file_name) +
           QStringLiteral("\")");
}

// Holds complete url(...) texts, made once per sheet so that the paths are not rebuilt for every
// declaration. The members' order matters to stylesheet, whose designated initialisers must follow
// it.
struct IconUrls {
    QString check, up, down, up_disabled, down_disabled;
};

// Replaces the placeholders of one declaration.
QString render_declaration(QStringView text, const ColorTable& colors, int scale_percent,
                           const IconUrls& icons) {
    // Copies plain text up to each brace, then appends the placeholder's replacement. At 150
    // percent, "padding: {px:8} {px:12}" yields "padding: ", "12px", a space and "18px".
    QString out;
    qsizetype pos = 0;
    while (pos < text.size()) {
        const qsizetype open = text.indexOf(u'{', pos);
        if (open < 0) {
            out += text.mid(pos);
            break;
        }
        out += text.mid(pos, open - pos);
        const qsizetype close = text.indexOf(u'}', open);
        // A broken placeholder is a mistake in the built-in table, not in user data, hence
        // logic_error. A closing brace with no opening one is not detected and is copied as it
        // stands.
        if (close < 0) throw std::logic_error("unterminated placeholder in a style rule");
        const QStringView token = text.mid(open + 1, close - open - 1);
        if (token.startsWith(u"px:")) {
            bool ok = false;
            const double value = token.mid(3).toDouble(&ok);
            if (!ok) throw std::logic_error("bad size in a style rule");
            // The size in the rule may have a fraction, but the output is always a whole number of
            // pixels.
            out += QString::number(detail::style_px(value, scale_percent)) + QStringLiteral("px");
        } else if (token == u"url:check") {
            out += icons.check;
        } else if (token == u"url:up") {
            out += icons.up;
        } else if (token == u"url:down") {
            out += icons.down;
        } else if (token == u"url:up-disabled") {
            out += icons.up_disabled;
        } else if (token == u"url:down-disabled") {
            out += icons.down_disabled;
        } else {
            // Every token not recognised above is looked up as a colour key, mistyped url names
            // included. A new kind of placeholder therefore needs its own branch before this one.
            out += colors.text(token.toString().toStdString());
        }
        // Scanning resumes behind the closing brace, so replaced text is never searched for
        // placeholders itself, and a folder name containing braces cannot disturb the rendering.
        pos = close + 1;
    }
    return out;
}

}  // namespace

// Renders the whole sheet from its arguments and the current icon folder, without reading the
// settings or touching the application. The scheme must be a normalised name, because the colour
// table and the arrow tone below are each chosen by an exact comparison.
QString stylesheet(int scale_percent, QStringView color_scheme) {
    const ColorTable& colors = theme_colors(color_scheme);
    // The tone names the arrow's own colour, not the scheme: the dark scheme needs light arrows to
    // stand out. It becomes part of the file name, as in "arrow-up-light.svg".
    const QString arrow_tone = color_scheme == u"dark" ? QStringLiteral("light") : QStringLiteral("dark");
    const IconUrls icons{
        .check = icon_url(QStringLiteral("check.svg")),
        .up = icon_url("arrow-up-" + arrow_tone + ".svg"),
        .down = icon_url("arrow-down-" + arrow_tone + ".svg"),
        .up_disabled = icon_url("arrow-up-" + arrow_tone + "-disabled.svg"),
        .down_disabled = icon_url("arrow-down-" + arrow_tone + "-disabled.svg"),
    };

    QString sheet;
    // Rules are written in table order, which must be kept because later rules override equally
    // specific earlier ones.
    for (const StyleRule& rule : style_rules()) {
        bool first = true;
        for (const char* selector : rule.selectors) {
            if (!first) sheet += QStringLiteral(",\n");
            sheet += QLatin1String(selector);
            first = false;
        }
        sheet += QStringLiteral(" {\n");
        for (const char* declaration : rule.declarations) {
            sheet += QStringLiteral("    ");
            // Only declarations pass through the placeholder renderer. Selectors are copied
            // unchanged above, so a placeholder inside one would reach the sheet unreplaced.
            sheet += render_declaration(QString::fromLatin1(declaration), colors, scale_percent, icons);
            sheet += QStringLiteral(";\n");
        }
        sheet += QStringLiteral("}\n");
    }
    return sheet;
}

// ---- application palette ----

namespace {

// A role's colour in the enabled (active and inactive) groups and in the disabled group, as
// keys of the colour table. Surfaces and text follow the style sheet's own choices: inputs and
// lists on `canvas`, buttons and tool tips on `raised`, selections in `signal_soft`, disabled
// surfaces on `shell` with `text_disabled`. The bevel roles take the border strengths, which
// give an edge against the surfaces in either scheme.
struct PaletteRole {
    // The table below fills these by position: role, enabled key, disabled key. Both keys must
    // exist in the light and the dark table, as the same entry serves either scheme.
    QPalette::ColorRole role;
    std::string_view enabled;
    std::string_view disabled;
};

// The count must match the entries. One entry too many fails to compile, but one too few would
// leave a zeroed entry at the end, with empty keys and role value 0, which is WindowText, and it
// would be applied after the real one.
constexpr std::array<PaletteRole, 19> PALETTE_ROLES{{
    {QPalette::Window, "app", "app"},
    {QPalette::WindowText, "text", "text_disabled"},
    {QPalette::Base, "canvas", "shell"},
    {QPalette::AlternateBase, "raised", "shell"},
    {QPalette::ToolTipBase, "raised", "raised"},
    {QPalette::ToolTipText, "text", "text"},
    {QPalette::PlaceholderText, "text_muted", "text_disabled"},
    {QPalette::Text, "text", "text_disabled"},
    {QPalette::Button, "raised", "shell"},
    {QPalette::ButtonText, "text", "text_disabled"},
    {QPalette::Light, "border_subtle", "border_subtle"},
    {QPalette::Midlight, "border", "border_subtle"},
    {QPalette::Mid, "border", "border_subtle"},
    {QPalette::Dark, "border_strong", "border"},
    {QPalette::Shadow, "border_strong", "border"},
    {QPalette::Highlight, "signal_soft", "hover"},
    {QPalette::HighlightedText, "text", "text_disabled"},
    {QPalette::Link, "signal", "text_disabled"},
    {QPalette::LinkVisited, "signal_pressed", "text_disabled"},
}};

// The one colour the sheet fixes in both schemes: text on the accent's fills.
constexpr std::string_view BRIGHT_TEXT = "#FFFFFF";

}  // namespace

// Starts from a default QPalette and overwrites the listed roles, so a role missing from the table
// keeps Qt's own colour whatever the scheme. Widgets and parts that the style sheet does not reach
// take their colours from here.
QPalette theme_palette(QStringView color_scheme) {
    const ColorTable& colors = theme_colors(color_scheme);
    QPalette palette;
    for (const PaletteRole& entry : PALETTE_ROLES) {
        const QColor enabled = colors.color(entry.enabled);
        palette.setColor(QPalette::Active, entry.role, enabled);
        // Inactive windows get the same colours as the active one, so text and selections do not
        // change when a window loses focus.
        palette.setColor(QPalette::Inactive, entry.role, enabled);
        palette.setColor(QPalette::Disabled, entry.role, colors.color(entry.disabled));
    }
    // Setting a colour without naming a group applies it to the active, inactive and disabled
    // groups at once.
    palette.setColor(QPalette::BrightText, QColor(QLatin1String(BRIGHT_TEXT.data(), BRIGHT_TEXT.size())));
    return palette;
}

// ---- fonts, theme, layouts, properties, symbol ----

QSet<QString> install_fonts() {
    // Makes repeated theme changes cheap and avoids registering the same files again. The first
    // successful call returns all family names that Qt reported; later calls return just these
    // two.
    if (detail::fonts_loaded) return {QStringLiteral("Inter"), QStringLiteral("Poppins")};

    const QString root = FONT_ROOT();
    // All files are checked before any is registered, so the error names every missing path at
    // once and a failed check leaves the font database unchanged.
    QStringList missing;
    for (const char* name : detail::FONT_FILES) {
        const QString path = root + "/" + QLatin1String(name);
        if (!QFileInfo(path).isFile()) missing << path;
    }
    if (!missing.isEmpty()) {
        throw std::runtime_error(
            ("Required Morvane UI fonts are missing: " + missing.join(QStringLiteral(", "))).toStdString());
    }

    QSet<QString> families;
    for (const char* name : detail::FONT_FILES) {
        const QString path = root + "/" + QLatin1String(name);
        const int id = QFontDatabase::addApplicationFont(path);
        // A file may exist and still not be a usable font, which Qt reports as a negative id.
        // Files registered earlier in the loop stay registered, and as the flag is still unset,
        // the next call goes through all files again.
        if (id < 0) throw std::runtime_error(("Morvane UI font could not be loaded: " + path).toStdString());
        for (const QString& family : QFontDatabase::applicationFontFamilies(id)) families.insert(family);
    }
    // Compares prefixes because a font file can report its weight as part of the family name:
    // "Poppins SemiBold" counts as Poppins. Case matters.
    const auto any_starts_with = [&families](const QString& prefix) {
        return std::any_of(families.begin(), families.end(), [&prefix](const QString& family) {
            return family.startsWith(prefix, Qt::CaseSensitive);
        });
    };
    // Guards against a file that loads but holds some other typeface. The sheet would then ask for
    // a family that was never registered, and Qt would quietly pick another font.
    if (!any_starts_with(QStringLiteral("Inter"))) {
        throw std::runtime_error("Bundled Inter font loaded without an Inter family");
    }
    if (!any_starts_with(QStringLiteral("Poppins"))) {
        throw std::runtime_error("Bundled Poppins fonts loaded without a Poppins family");
    }
    // The style sheet names two monospace families that Linux systems rarely have; without a
    // substitution Qt would fall back to a proportional face for paths and the log.
    for (const QString& mono : {QStringLiteral("Cascadia Mono"), QStringLiteral("Consolas")}) {
        // Substitutes only for a family that is absent, so a system that has the real one keeps
        // using it.
        if (!QFontDatabase::hasFamily(mono)) QFont::insertSubstitution(mono, QStringLiteral("DejaVu Sans Mono"));
    }
    // Set last, after everything that can throw, so a failed attempt is never mistaken for a
    // finished one.
    detail::fonts_loaded = true;
    return families;
}

// Can be called again whenever the scale or scheme changes. Fonts are installed first because that
// step can throw, and a failure then leaves the current palette, sheet and font as they were.
// Layout margins are not covered; apply_layout_metrics handles those.
QSet<QString> apply_theme(QApplication& application, int scale_percent, const QString& color_scheme) {
    QSet<QString> families = install_fonts();
    // The palette goes first so that the sheet polishes every widget on the new scheme's roles.
    application.setPalette(theme_palette(color_scheme));
    application.setStyleSheet(stylesheet(scale_percent, color_scheme));
    QFont font(QStringLiteral("Inter"));
    // The base is 9 points, with a floor of 8 to keep text legible: 125 percent gives 11.25, while
    // 80 percent would give 7.2 and is raised to 8.
    font.setPointSizeF(std::max(8.0, 9.0 * scale_percent / 100.0));
    application.setFont(font);
    return families;
}

// Scales the margins and spacing of every layout below root, at any depth. Each layout's unscaled
// values are recorded the first time it is seen, so repeated calls do not build on one another: a
// margin of 10 becomes 12 at 125 percent and returns to exactly 10 at 100. A layout must therefore
// hold its 100 percent values when first met, and one added later needs another call.
void apply_layout_metrics(QWidget* root, int scale_percent) {
    if (root == nullptr) return;
    // The dynamic property that carries the recorded values on the layout itself, so they vanish
    // with the layout and no separate table has to be kept in step.
    constexpr const char* BASE = "morvaneBaseMetrics";
    for (QLayout* layout : root->findChildren<QLayout*>()) {
        QVariant base_value = layout->property(BASE);
        // Only the first visit reads the live values. Margins set by other code after that are
        // overwritten from the record on the next call.
        if (!base_value.isValid()) {
            const QMargins m = layout->contentsMargins();
            // The order left, top, right, bottom, spacing is relied on by the indexes below.
            base_value = QVariantList{m.left(), m.top(), m.right(), m.bottom(), layout->spacing()};
            layout->setProperty(BASE, base_value);
        }
        const QVariantList base = base_value.toList();
        // A property of the same name but another shape is left alone, which also keeps the
        // indexing below within bounds.
        if (base.size() != 5) continue;
        layout->setContentsMargins(scaled(base[0].toInt(), scale_percent, 0), scaled(base[1].toInt(), scale_percent, 0),
                                   scaled(base[2].toInt(), scale_percent, 0), scaled(base[3].toInt(), scale_percent, 0));
        const int spacing = base[4].toInt();
        // A negative spacing means that the layout has no single value of its own, for example a
        // grid whose row and column gaps differ. Setting one would replace those gaps, so it is
        // left untouched. The minimum of 0 lets a layout without gaps stay that way.
        if (spacing >= 0) layout->setSpacing(scaled(spacing, scale_percent, 0));
    }
}

// Needed wherever a property drives a style rule, such as state="danger" on a status badge: Qt
// does not re-evaluate attribute selectors when a property changes. The widget must not be null.
// Only this widget is repolished, not its children.
void set_dynamic_property(QWidget* widget, const char* name, const QVariant& value) {
    widget->setProperty(name, value);
    // Dropping the old styling and applying it anew makes the style match the rules against the
    // new value, so the property has to be set before this pair of calls.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    widget->update();
}

// Uses the picture only as a shape: its transparency is kept and its colours are replaced by a
// single one.
QPixmap tinted_logo_pixmap(int size, const QString& color) {
    const QPixmap source(LOGO_ROOT() + "/morvane-symbol.png");
    if (source.isNull()) throw std::runtime_error("Approved Morvane symbol could not be loaded");
    // The size is a bounding square, not the exact result: a picture of 200 by 100 at size 64
    // becomes 64 by 32. The canvas below takes the fitted size for that reason.
    const QPixmap fitted = source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    QPixmap tinted(fitted.size());
    // A new pixmap starts with undefined contents. Clearing it first ensures that the pixels
    // around the symbol have zero alpha, which the tinting step depends on.
    tinted.fill(Qt::transparent);
    QPainter painter(&tinted);
    painter.drawPixmap(0, 0, fitted);
    // SourceIn keeps the new colour only as far as the existing pixels are opaque, so a
    // half-transparent edge stays half transparent and the background stays empty. The symbol must
    // already be drawn when this mode is set.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // An empty colour falls back to the dark scheme's text colour, whichever scheme is active, so
    // callers in the light scheme should pass a colour.
    painter.fillRect(tinted.rect(), QColor(color.isEmpty() ? DARK_COLORS.text("text") : color));
    // Finishes painting before the pixmap is returned, as a pixmap should not be copied or handed
    // on while a painter is still active on it.
    painter.end();
    return tinted;
}

}  // namespace morvane_capture::ui
