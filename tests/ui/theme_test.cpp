/*
 * Checks the theme from stored settings to painted pixels. The first tests cover how scale and
 * scheme are read, snapped and stored, then the colour tables, the rounding and the generated
 * style sheet text. The later ones load fonts and icons, rescale layouts, and apply sheet and
 * palette to real widgets whose pictures are searched for scheme colours. Style sheet, palette,
 * fonts and message handler belong to the whole application, so tests that change them mostly put
 * them back, and fixtures point the asset folder at a temporary copy when files must be damaged.
 */
#include "morvane_capture/ui/theme.h"

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QFileDialog>
#include <QFontInfo>
#include <QGraphicsView>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStringListModel>
#include <QTabWidget>
#include <QTextBrowser>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "morvane_capture/ui/app.h"
#include "morvane_capture/ui/theme_detail.h"
#include "ui_test_support.h"

namespace mc = morvane_capture::ui;
using mc::testing::IsolatedSettings;

namespace {

// ---------------------------------------------------------------- settings

class ThemeSettings : public ::testing::Test {
protected:
    // The test framework builds a new fixture for each test, so values stored by one test are not
    // meant to reach the next. The test of the defaults depends on that.
    IsolatedSettings isolated;
    // Writes the raw value past the setters, which would snap or normalise it, so the readers can
    // be given values the setters would not store.
    void store(const char* key, const QVariant& value) {
        auto settings = mc::interface_settings();
        settings->setValue(key, value);
    }
};

// With no stored value the scale is 110, not 100, and the scheme is dark. Unreadable stored values
// fall back to the same two defaults.
TEST_F(ThemeSettings, NothingStoredGivesDefaults) {
    EXPECT_EQ(mc::interface_scale_percent(), 110);
    EXPECT_EQ(mc::interface_color_scheme(), "dark");
}

TEST_F(ThemeSettings, StoredScaleIsConvertedAndSnapped) {
    struct Case {
        QVariant stored;
        int expected;
    };
    // A readable number goes to the nearest of 90, 100, 110, 125 and 150, and a tie goes down: 105
    // is 5 away from both 100 and 110 and gives 100. Fractions are cut off before snapping, so
    // 117.9 becomes 117 and then 110, where rounding to 118 would give 125. Numbers outside the
    // options end at 90 or 150, while text that is no whole number gives the default of 110.
    const std::vector<Case> cases{
        {95, 90},   {105, 100}, {117, 110}, {118, 125}, {137, 125}, {138, 150}, {0, 90},
        {400, 150}, {-7, 90},   {QString("125"), 125}, {QString(" 100 "), 100},
        {QString("+118"), 125}, {QString("abc"), 110}, {QString("110.5"), 110}, {QString(""), 110},
        {QString("99999999999999999999999"), 150}, {QString("-99999999999999999999999"), 90},
        {117.9, 110}, {std::nan(""), 110}, {QStringList{"1", "2"}, 110},
    };
    for (const Case& c : cases) {
        store("interfaceScale", c.stored);
        EXPECT_EQ(mc::interface_scale_percent(), c.expected) << c.stored.toString().toStdString();
    }
}

TEST(ThemeScaleConversion, VariantsBecomeWholeNumbers) {
    // Doubles are cut towards zero, so -117.9 gives -117 and not -118.
    EXPECT_EQ(mc::detail::scale_integer(QVariant(117.9)), 117);
    EXPECT_EQ(mc::detail::scale_integer(QVariant(-117.9)), -117);
    // A finite number too large for int64 is clamped to the limit, but infinity and NaN yield no
    // value. The caller can therefore tell a huge setting, which snaps to 150, from an unusable
    // one, which gives 110.
    EXPECT_EQ(mc::detail::scale_integer(QVariant(1e300)), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(mc::detail::scale_integer(QVariant(std::numeric_limits<double>::infinity())), std::nullopt);
    EXPECT_EQ(mc::detail::scale_integer(QVariant(std::nan(""))), std::nullopt);
    // 2^63 is one more than the largest int64, the smallest unsigned value that needs clamping.
    EXPECT_EQ(mc::detail::scale_integer(QVariant(qulonglong(1) << 63)), std::numeric_limits<int64_t>::max());
    // White space around the digits is dropped, but a space between digits, a sign alone or an
    // exponent makes the text unreadable. A list is refused even if its single entry would be a
    // valid number.
    EXPECT_EQ(mc::detail::scale_integer(QVariant(QString("\t-12\n"))), -12);
    EXPECT_EQ(mc::detail::scale_integer(QVariant(QString("1 2"))), std::nullopt);
    EXPECT_EQ(mc::detail::scale_integer(QVariant(QString("+"))), std::nullopt);
    EXPECT_EQ(mc::detail::scale_integer(QVariant(QString("1e2"))), std::nullopt);
    EXPECT_EQ(mc::detail::scale_integer(QVariant(QStringList{"125"})), std::nullopt);
}

TEST_F(ThemeSettings, StoringTheScaleSnapsAndPersists) {
    // The setter returns the value it stored, after snapping: 140 is 10 from 150 and 15 from 125,
    // so it becomes 150. Reading the raw setting as well shows that the snapped number is stored,
    // not the given one.
    for (auto [given, expected] : std::vector<std::pair<int, int>>{{140, 150}, {105, 100}, {125, 125}}) {
        EXPECT_EQ(mc::set_interface_scale_percent(given), expected);
        EXPECT_EQ(mc::interface_scale_percent(), expected);
        EXPECT_EQ(mc::interface_settings()->value("interfaceScale").toInt(), expected);
    }
}

TEST_F(ThemeSettings, StoredSchemeIsLowerCasedNotTrimmed) {
    // After lower-casing, only the exact word "light" selects the light scheme. The leading space
    // in " light" is kept, so that entry falls back to dark like an unknown word.
    const std::vector<std::pair<QVariant, QString>> cases{
        {QString("LIGHT"), "light"}, {QString(" light"), "dark"}, {QString("blue"), "dark"},
        {QString(""), "dark"},       {QString("Dark"), "dark"},   {QStringList{"light", "x"}, "dark"},
    };
    for (const auto& [stored, expected] : cases) {
        store("colorScheme", stored);
        EXPECT_EQ(mc::interface_color_scheme(), expected) << stored.toString().toStdString();
    }
}

TEST_F(ThemeSettings, StoringTheSchemeNormalisesAndPersists) {
    EXPECT_EQ(mc::set_interface_color_scheme("Light"), "light");
    EXPECT_EQ(mc::interface_settings()->value("colorScheme").toString(), "light");
    EXPECT_EQ(mc::interface_color_scheme(), "light");
    // An unknown name is replaced before it is stored, so the settings then hold "dark" and not
    // "sepia".
    EXPECT_EQ(mc::set_interface_color_scheme("sepia"), "dark");
    EXPECT_EQ(mc::interface_settings()->value("colorScheme").toString(), "dark");
}

// ---------------------------------------------------------------- tables and arithmetic

TEST(ThemeColors, TablesAndSelection) {
    // Comparing addresses shows that the lookup returns the shared tables and not copies. It
    // matches the name exactly, so "Light" selects dark here although the settings reader would
    // lower-case it first.
    EXPECT_EQ(&mc::theme_colors(u"light"), &mc::LIGHT_COLORS);
    EXPECT_EQ(&mc::theme_colors(u"Light"), &mc::DARK_COLORS);
    EXPECT_EQ(&mc::theme_colors(u""), &mc::DARK_COLORS);
    EXPECT_EQ(&mc::theme_colors(), &mc::DARK_COLORS);
    EXPECT_EQ(&mc::COLORS, &mc::DARK_COLORS);
    // The loop below indexes both tables up to 23, so a wrong size must stop the test here.
    ASSERT_EQ(mc::DARK_COLORS.size(), 23u);
    ASSERT_EQ(mc::LIGHT_COLORS.size(), 23u);
    const QRegularExpression hex("^#[0-9A-F]{6}$");
    for (std::size_t i = 0; i < 23; ++i) {
        const auto& d = mc::DARK_COLORS.begin()[i];
        const auto& l = mc::LIGHT_COLORS.begin()[i];
        // Both tables hold the same keys in the same order. A colour added to one scheme needs its
        // counterpart at the same position in the other, and the count of 23 has to follow.
        EXPECT_EQ(d.key, l.key);
        EXPECT_TRUE(hex.match(QString::fromLatin1(d.value.data(), d.value.size())).hasMatch());
        EXPECT_TRUE(hex.match(QString::fromLatin1(l.value.data(), l.value.size())).hasMatch());
    }
    EXPECT_EQ(mc::DARK_COLORS.at("signal"), "#7657FF");
    EXPECT_EQ(mc::LIGHT_COLORS.at("danger_soft"), "#FCE8EB");
    EXPECT_EQ(mc::DARK_COLORS.text("text"), "#F5F5F5");
    EXPECT_THROW(mc::DARK_COLORS.at("nope"), std::out_of_range);
}

TEST(ThemeScaled, RoundsHalfToEvenWithMinimum) {
    struct Case {
        double value;
        int percent;
        int minimum;
        int expected;
    };
    // The result is value * percent / 100 with halves going to the even neighbour, then raised to
    // the minimum. So 10 at 125 % is 12.5 and gives 12, while 190 at 125 % is 237.5 and gives 238.
    // Zero becomes 1 under a minimum of 1 but stays 0 under a minimum of 0, where -4 is raised to
    // 0 as well.
    const std::vector<Case> cases{
        {28, 110, 1, 31}, {5, 90, 1, 4},   {15, 90, 1, 14}, {10, 125, 1, 12}, {5, 110, 1, 6},
        {1, 90, 1, 1},    {0, 110, 1, 1},  {0, 110, 0, 0},  {-4, 100, 0, 0},  {7.5, 100, 1, 8},
        {8.5, 100, 1, 8}, {18, 125, 1, 22}, {82, 125, 1, 102}, {190, 125, 1, 238}, {560, 90, 1, 504},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mc::scaled(c.value, c.percent, c.minimum), c.expected)
            << c.value << " at " << c.percent << "%";
    }
}

// ---------------------------------------------------------------- style sheet

TEST(ThemeStyleSheet, SizesOfTheSheet) {
    struct Case {
        double value;
        int percent;
        int expected;
    };
    // The sheet's sizes round halves to even too: 58 at 125 % is 72.5 and gives 72, while 14 at
    // 125 % is 17.5 and gives 18.
    const std::vector<Case> cases{
        {12, 100, 12}, {12, 110, 13}, {9, 110, 10},  {5, 110, 6},   {150, 110, 165}, {10, 125, 12},
        {14, 125, 18}, {30, 125, 38}, {58, 125, 72}, {150, 125, 188}, {5, 90, 4},    {4, 90, 4},
        {150, 90, 135}, {7, 150, 10}, {9, 150, 14},  {11, 150, 16},
    };
    for (const Case& c : cases) EXPECT_EQ(mc::detail::style_px(c.value, c.percent), c.expected);
    // With the last argument true the scale is ignored and the fraction cut off: 2.9 stays 2,
    // where scaling would have made it 4.35.
    EXPECT_EQ(mc::detail::style_px(2.9, 150, true), 2);
}

TEST(ThemeStyleSheet, RulesAtOneHundredPercentDark) {
    const QString sheet = mc::stylesheet(100, u"dark");
    // Equal counts of opening and closing braces show that each rule is closed. The number itself
    // has to be changed whenever a rule is added or removed.
    EXPECT_EQ(sheet.count(u'{'), 119);
    EXPECT_EQ(sheet.count(u'}'), 119);
    // The sheet writes its icon paths with forward slashes on each platform, so the expected path
    // is converted in the same way.
    const QString icons = QDir::fromNativeSeparators(mc::ICON_ROOT());
    const std::vector<QString> expected_rules{
        "QMainWindow,\nQDialog,\nQMessageBox {\n    background-color: #0C0C0C;\n    color: #F5F5F5;\n}\n",
        "QWidget {\n    color: #CACACA;\n    font-family: \"Inter\";\n    font-size: 12px;\n}\n",
        "QLabel[role=\"statusBadge\"] {\n    min-height: 20px;\n    max-height: 20px;\n    padding: 0 8px;\n"
        "    color: #CACACA;\n    background-color: #202020;\n    border: 1px solid #353535;\n"
        "    border-radius: 3px;\n    font-size: 9px;\n    font-weight: 700;\n}\n",
        "QPushButton[role=\"choice\"] {\n    min-height: 58px;\n    padding: 8px 12px;\n    text-align: left;\n"
        "    font-family: \"Inter\";\n    font-weight: 500;\n}\n",
        "QComboBox::down-arrow,\nQSpinBox::down-arrow,\nQDoubleSpinBox::down-arrow {\n    image: url(\"" + icons +
            "/arrow-down-light.svg\");\n    width: 8px;\n    height: 5px;\n}\n",
        "QCheckBox::indicator:checked {\n    image: url(\"" + icons +
            "/check.svg\");\n    background-color: #7657FF;\n    border-color: #7657FF;\n}\n",
        "QRadioButton::indicator:checked {\n    background-color: #7657FF;\n    border: 4px solid #282242;\n}\n",
        "QTabWidget::pane {\n    background-color: #0C0C0C;\n    border: 1px solid #353535;\n    border-radius: 3px;\n"
        "    top: -1px;\n}\n",
        "QDialogButtonBox QPushButton {\n    min-width: 84px;\n}\n",
    };
    // The rules are compared as whole blocks, including indentation and line breaks, so a property
    // that is added, dropped or moved inside one of them fails here.
    for (const QString& rule : expected_rules) EXPECT_TRUE(sheet.contains(rule)) << rule.toStdString();
    EXPECT_TRUE(sheet.endsWith("QDialogButtonBox QPushButton {\n    min-width: 84px;\n}\n"));
    EXPECT_TRUE(sheet.startsWith("QMainWindow,"));
}

// The whole text at 100 % in the dark scheme, checked rule by rule when it was written.
TEST(ThemeStyleSheet, GoldenAtOneHundredPercentDark) {
    QFile golden(QString(MORVANE_SOURCE_DIR) + "/tests/fixtures/ui/stylesheet-dark-100.qss");
    ASSERT_TRUE(golden.open(QIODevice::ReadOnly));
    QString expected = QString::fromUtf8(golden.readAll());
    // The fixture holds a placeholder for the icon folder, because that path differs between
    // machines. All other text must match character for character, so a deliberate change to the
    // sheet needs the same change in the fixture.
    expected.replace("@ICON_ROOT@", QDir::fromNativeSeparators(mc::ICON_ROOT()));
    EXPECT_EQ(mc::stylesheet(100, u"dark"), expected);
}

TEST(ThemeStyleSheet, ScaledAndFixedSizes) {
    const QString sheet = mc::stylesheet(150, u"light");
    // The ring is 4px at 100 % and grows to 6px here, unlike the 1px margin and the -1px tab
    // offset below, which stay the same at this scale.
    EXPECT_TRUE(sheet.contains("QRadioButton::indicator:checked {\n    background-color: #6847F5;\n"
                               "    border: 6px solid #EAE5FF;\n}\n"));
    EXPECT_TRUE(sheet.contains("min-height: 87px;"));  // px(58) at 150 %
    EXPECT_TRUE(sheet.contains("margin: 1px;"));
    EXPECT_TRUE(sheet.contains("top: -1px;"));
    EXPECT_TRUE(sheet.contains("border-radius: 12px;"));  // the radio indicator's px(8)
    // Scaled corners would be 3 * 1.5 = 4.5, which rounds to the even 4, so this is the text that
    // would appear if they followed the scale.
    EXPECT_FALSE(sheet.contains("border-radius: 4px;"));  // 3px corners are not scaled
    EXPECT_TRUE(mc::stylesheet(110, u"dark").contains("padding: 0 11px;"));
}

TEST(ThemeStyleSheet, SchemesDifferOnlyInColoursAndArrowTone) {
    for (int scale : mc::SCALE_OPTIONS) {
        QString dark = mc::stylesheet(scale, u"dark");
        QString light = mc::stylesheet(scale, u"light");
        // The arrows are named after their own tone, not after the scheme: the dark scheme uses
        // the light arrows and the light scheme the dark ones.
        EXPECT_TRUE(dark.contains("arrow-up-light.svg") && dark.contains("arrow-down-light.svg"));
        EXPECT_TRUE(light.contains("arrow-up-dark.svg") && light.contains("arrow-down-dark.svg"));
        EXPECT_TRUE(dark.contains("arrow-up-light-disabled.svg") && dark.contains("arrow-down-light-disabled.svg"));
        EXPECT_TRUE(light.contains("arrow-up-dark-disabled.svg") && light.contains("arrow-down-dark-disabled.svg"));
        EXPECT_EQ(dark.count("check.svg"), 1);
        EXPECT_EQ(light.count("check.svg"), 1);
        // Colours and arrow tones are replaced by fixed words, after which both sheets must be
        // identical. The third group keeps the "-disabled" ending, so a disabled arrow used in
        // only one scheme still shows up as a difference. The pattern accepts upper-case digits
        // only, as the colour tables do.
        const QRegularExpression colour("#[0-9A-F]{6}");
        const QRegularExpression tone("arrow-(up|down)-(light|dark)(-disabled)?\\.svg");
        dark.replace(colour, "#RRGGBB").replace(tone, "arrow-\\1-TONE\\3.svg");
        light.replace(colour, "#RRGGBB").replace(tone, "arrow-\\1-TONE\\3.svg");
        EXPECT_EQ(dark, light) << scale;
        // Compares fresh, unmasked sheets, since two sheets in the same colours would pass the
        // comparison above as well.
        EXPECT_NE(mc::stylesheet(scale, u"dark"), mc::stylesheet(scale, u"light"));
    }
}

// Qt's message handler is a plain function without a user argument, so the collected messages have
// to live in a global.
QStringList g_warnings;
void collect_warnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // The offscreen platform's own notices say nothing about the sheet.
    if (message.contains("This plugin does not support")) return;
    // Debug and info messages are ignored; warnings and more severe ones are kept.
    if (type != QtDebugMsg && type != QtInfoMsg) g_warnings << message;
}

void polish_every_styled_class() {
    QMainWindow window;
    auto* central = new QWidget;
    auto* layout = new QVBoxLayout(central);
    window.setCentralWidget(central);
    window.setStatusBar(new QStatusBar);
    // The code below addresses entries 0, 1, 11 and 13 by position and casts two of them without a
    // check, so new widgets belong at the end of the list.
    std::vector<QWidget*> widgets{
        new QLabel("label"), new QPushButton("push"), new QToolButton, new QLineEdit,
        new QComboBox, new QSpinBox, new QDoubleSpinBox, new QPlainTextEdit, new QTextBrowser,
        new QListWidget, new QGraphicsView, new QCheckBox("check"), new QRadioButton("radio"),
        new QTabWidget, new QProgressBar, new QScrollArea, new QScrollBar(Qt::Vertical),
        new QScrollBar(Qt::Horizontal), new QSplitter, new QFrame,
    };
    // Properties and states are set before the widgets are polished, so that rules selecting on
    // them take part in the first pass.
    widgets[0]->setProperty("role", "statusBadge");
    widgets[0]->setProperty("state", "success");
    widgets[1]->setProperty("variant", "primary");
    static_cast<QCheckBox*>(widgets[11])->setChecked(true);
    static_cast<QTabWidget*>(widgets[13])->addTab(new QWidget, "tab");
    // Adding a widget to the layout hands it to the central widget, so the window deletes them all
    // when the function ends.
    for (QWidget* w : widgets) layout->addWidget(w);
    window.show();
    for (QWidget* w : widgets) w->ensurePolished();
    QImage target(window.size(), QImage::Format_ARGB32);
    // Painting also brings in the rules for parts such as indicators and arrows, which are looked
    // up while a control is drawn.
    window.render(&target);
}

// Qt parses the sheet lazily when it polishes a widget, and one slip drops the whole sheet with
// a single warning: polish one widget of every styled class in every scheme and scale.
TEST(ThemeStyleSheet, QtParsesTheSheetWithoutWarnings) {
    g_warnings.clear();
    // The handler applies to the whole process, so the previous one is kept and put back before
    // the final check.
    QtMessageHandler previous = qInstallMessageHandler(collect_warnings);
    // The detector itself: a sheet with a slip must be reported.
    qApp->setStyleSheet("QWidget { color: #FFFFFF; ");
    polish_every_styled_class();
    EXPECT_FALSE(g_warnings.isEmpty());
    // Drops the messages provoked above, so that only those from the real sheets count from here
    // on.
    g_warnings.clear();
    for (const char* scheme : {"dark", "light"}) {
        for (int scale : mc::SCALE_OPTIONS) {
            qApp->setStyleSheet(mc::stylesheet(scale, QString::fromLatin1(scheme)));
            polish_every_styled_class();
        }
    }
    qInstallMessageHandler(previous);
    qApp->setStyleSheet({});
    EXPECT_TRUE(g_warnings.isEmpty()) << g_warnings.join("\n").toStdString();
}

TEST(ThemeAssets, EveryIconLoads) {
    // Qt reads SVG images through a plugin. Checking for it first separates a missing plugin from
    // a broken icon, as both would give a null image below.
    EXPECT_TRUE(QImageReader::supportedImageFormats().contains("svg"));
    for (const char* name : {"check.svg", "arrow-up-light.svg", "arrow-up-dark.svg", "arrow-down-light.svg",
                             "arrow-down-dark.svg", "arrow-up-light-disabled.svg", "arrow-up-dark-disabled.svg",
                             "arrow-down-light-disabled.svg", "arrow-down-dark-disabled.svg",
                             "folder-open-light.svg", "folder-open-dark.svg"}) {
        const QImage icon(mc::ICON_ROOT() + "/" + name);
        EXPECT_FALSE(icon.isNull()) << name;
    }
}

// ---------------------------------------------------------------- fonts

// A copy of the shipped fonts in a temporary asset folder that a test may damage. Each test
// starts, as the program does, with no font installed, whatever an earlier test installed.
class FontFolder : public ::testing::Test {
protected:
    // Members are destroyed in reverse order, so the asset root declared last is released before
    // the folder it points to is deleted.
    QTemporaryDir dir;
    QString fonts;
    std::optional<mc::detail::ScopedAssetRoot> root;
    // The order matters: the path of the shipped fonts is read and the files are copied while the
    // normal asset root still applies. Only then is the root switched to the temporary folder,
    // which is why it is an optional and not built together with the fixture.
    void SetUp() override {
        mc::detail::forget_installed_fonts_for_tests();
        fonts = dir.path() + "/fonts";
        ASSERT_TRUE(QDir().mkpath(fonts));
        const QString shipped = mc::FONT_ROOT();
        for (const char* name : mc::detail::FONT_FILES) {
            ASSERT_TRUE(QFile::copy(shipped + "/" + name, fonts + "/" + name)) << name;
        }
        root.emplace(dir.path());
    }
    // Fonts registered from `dir` must not stay installed once it is gone.
    void TearDown() override { mc::detail::forget_installed_fonts_for_tests(); }
};

// Turns an expected exception into its text. A call that does not throw returns a fixed phrase, so
// the comparison fails with a readable message. Exceptions not derived from std::runtime_error
// pass through.
std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

TEST_F(FontFolder, MissingFilesAreListedInOrder) {
    // The files are removed in the opposite order to the one expected in the message, so the list
    // must follow the order of the required fonts and not that of the removal.
    ASSERT_TRUE(QFile::remove(fonts + "/Poppins-Bold.ttf"));
    ASSERT_TRUE(QFile::remove(fonts + "/Inter-Regular.otf"));
    EXPECT_EQ(message_of([] { mc::install_fonts(); }),
              ("Required Morvane UI fonts are missing: " + fonts + "/Inter-Regular.otf, " + fonts +
               "/Poppins-Bold.ttf")
                  .toStdString());
    // No font may be registered when one is missing: all files are checked before the first is
    // loaded, and the first font id therefore has no families.
    EXPECT_TRUE(QFontDatabase::applicationFontFamilies(0).isEmpty());
}

TEST_F(FontFolder, AFolderWithAFontNameCountsAsMissing) {
    ASSERT_TRUE(QFile::remove(fonts + "/Inter-Bold.otf"));
    // The path exists but is a directory, so testing for existence alone would not be enough.
    ASSERT_TRUE(QDir().mkpath(fonts + "/Inter-Bold.otf"));
    EXPECT_EQ(message_of([] { mc::install_fonts(); }),
              ("Required Morvane UI fonts are missing: " + fonts + "/Inter-Bold.otf").toStdString());
}

TEST_F(FontFolder, AnUnusableFileStopsAndALaterCallRetries) {
    const QString medium = fonts + "/Poppins-Medium.ttf";
    ASSERT_TRUE(QFile::remove(medium));
    {
        // The inner block closes the file, which writes its contents to disk before the fonts are
        // loaded.
        QFile junk(medium);
        ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
        junk.write("not a font at all");
    }
    EXPECT_EQ(message_of([] { mc::install_fonts(); }),
              ("Morvane UI font could not be loaded: " + medium).toStdString());
    ASSERT_TRUE(QFile::remove(medium));
    // The good copy comes from the source tree, because the asset root now leads to the damaged
    // folder. The call after it must succeed, so a failed attempt may not be remembered as
    // finished.
    ASSERT_TRUE(QFile::copy(QString(MORVANE_SOURCE_DIR) + "/src/morvane_capture/ui/assets/fonts/Poppins-Medium.ttf",
                            medium));
    const QSet<QString> families = mc::install_fonts();
    EXPECT_TRUE(families.contains("Poppins"));
    EXPECT_TRUE(families.contains("Inter"));
}

TEST_F(FontFolder, AfterSuccessTheDiskIsNotTouched) {
    const QSet<QString> first = mc::install_fonts();
    EXPECT_TRUE(first.contains("Inter") && first.contains("Poppins"));
    // With the files gone, a second call that looked at the disk would report them missing. It has
    // to answer from what the first call remembered.
    for (const char* name : mc::detail::FONT_FILES) QFile::remove(fonts + "/" + name);
    EXPECT_EQ(mc::install_fonts(), (QSet<QString>{"Inter", "Poppins"}));
}

TEST(ThemeFonts, StyledTextUsesTheShippedFaces) {
    mc::apply_theme(*qApp, 100, "dark");
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* title = new QLabel("Light calibration");
    title->setProperty("role", "pageTitle");
    auto* choice = new QPushButton("Detect\nagain");
    choice->setProperty("role", "choice");
    auto* path = new QLabel("/data/captures");
    path->setProperty("role", "path");
    // The roles are set before the window is shown, so the first polish already picks the matching
    // font rules.
    layout->addWidget(title);
    layout->addWidget(choice);
    layout->addWidget(path);
    window.show();
    for (QWidget* w : {static_cast<QWidget*>(title), static_cast<QWidget*>(choice), static_cast<QWidget*>(path)}) {
        w->ensurePolished();
    }
    // QFontInfo describes the font actually in use and not the one asked for, so a silent fallback
    // to a system font is noticed.
    const QFontInfo title_font(title->font());
    EXPECT_TRUE(title_font.family().startsWith("Poppins")) << title_font.family().toStdString();
    EXPECT_EQ(title_font.styleName(), "SemiBold");
    const QFontInfo choice_font(choice->font());
    EXPECT_TRUE(choice_font.family().startsWith("Inter")) << choice_font.family().toStdString();
    EXPECT_EQ(choice_font.styleName(), "Medium");
    EXPECT_TRUE(QFontInfo(path->font()).fixedPitch()) << QFontInfo(path->font()).family().toStdString();
    qApp->setStyleSheet({});
}

TEST(ThemeFonts, BaseFontFollowsTheScale) {
    // The base size is 9 points times the scale, so 125 % gives 11.25, with a floor of 8: 50 %
    // would give 4.5 and is raised. The scale is not snapped here, as the sheet for 50 % is also
    // expected unchanged.
    for (auto [scale, points] : std::vector<std::pair<int, double>>{
             {90, 8.1}, {100, 9.0}, {110, 9.9}, {125, 11.25}, {150, 13.5}, {50, 8.0}}) {
        mc::apply_theme(*qApp, scale, "light");
        EXPECT_EQ(QApplication::font().family(), "Inter");
        EXPECT_DOUBLE_EQ(QApplication::font().pointSizeF(), points) << scale;
        EXPECT_EQ(qApp->styleSheet(), mc::stylesheet(scale, u"light"));
    }
    qApp->setStyleSheet({});
}

// ---------------------------------------------------------------- layouts

TEST(ThemeLayouts, MarginsAndSpacingFollowTheScaleFromTheirBase) {
    QWidget root;
    auto* outer = new QVBoxLayout(&root);
    outer->setContentsMargins(16, 12, 16, 12);
    outer->setSpacing(8);
    auto* child = new QWidget;
    auto* inner = new QHBoxLayout(child);
    inner->setContentsMargins(0, 5, 0, 5);
    inner->setSpacing(0);
    outer->addWidget(child);
    auto* grid = new QGridLayout;
    // A grid with different horizontal and vertical spacings reports a spacing of -1. Both must
    // keep their values at each scale.
    grid->setHorizontalSpacing(4);
    grid->setVerticalSpacing(6);
    outer->addLayout(grid);

    struct Case {
        int scale;
        QMargins outer_margins;
        int outer_spacing;
        int inner_five;
    };
    // Each row is computed from the base sizes of 100 %: at 110 % the margin 16 gives 17.6 and
    // becomes 18, and 5 gives 5.5 and becomes 6. Starting at 125 % shows that the base is recorded
    // before the first scaling, since the next row must return to exactly 16 and 12.
    const std::vector<Case> cases{
        {125, {20, 15, 20, 15}, 10, 6}, {100, {16, 12, 16, 12}, 8, 5}, {110, {18, 13, 18, 13}, 9, 6},
        {90, {14, 11, 14, 11}, 7, 4},   {150, {24, 18, 24, 18}, 12, 8},
    };
    bool first = true;
    for (const Case& c : cases) {
        // Once the base is known, other code's changes are replaced from it.
        if (!first) outer->setContentsMargins(1, 1, 1, 1);
        first = false;
        mc::apply_layout_metrics(&root, c.scale);
        EXPECT_EQ(outer->contentsMargins(), c.outer_margins) << c.scale;
        EXPECT_EQ(outer->spacing(), c.outer_spacing) << c.scale;
        EXPECT_EQ(inner->contentsMargins(), QMargins(0, c.inner_five, 0, c.inner_five)) << c.scale;
        // A spacing of zero stays zero, so the minimum of 1 used for other sizes does not apply to
        // layouts.
        EXPECT_EQ(inner->spacing(), 0);
        EXPECT_EQ(grid->spacing(), -1);
        EXPECT_EQ(grid->horizontalSpacing(), 4);
        EXPECT_EQ(grid->verticalSpacing(), 6);
    }
    // The base is kept on the layout itself as left, top, right, bottom and spacing, and it still
    // holds the first values after five scalings.
    EXPECT_EQ(outer->property("morvaneBaseMetrics").toList(), (QVariantList{16, 12, 16, 12, 8}));
}

// ---------------------------------------------------------------- properties

TEST(ThemeProperties, RepolishAppliesAttributeSelectors) {
    qApp->setStyleSheet(mc::stylesheet(100, u"dark"));
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* label = new QLabel("status");
    layout->addWidget(label);
    window.show();
    label->ensurePolished();
    const QColor before = label->palette().color(QPalette::WindowText);
    EXPECT_EQ(before, mc::DARK_COLORS.color("text_secondary"));
    // Qt does not look at attribute selectors again when a property changes, so the helper has to
    // polish the label anew. Without that step the old colour would remain.
    mc::set_dynamic_property(label, "status", "danger");
    EXPECT_EQ(label->palette().color(QPalette::WindowText), mc::DARK_COLORS.color("danger"));
    // An empty value matches no status rule, so the label returns to its ordinary colour.
    mc::set_dynamic_property(label, "status", "");
    EXPECT_EQ(label->palette().color(QPalette::WindowText), before);
    qApp->setStyleSheet({});
}

// ---------------------------------------------------------------- disabled look

bool has_colour(const QImage& image, const QColor& colour) {
    // Alpha is masked out and the other channels must match exactly. Blended pixels at the edges
    // of text do not count, so a hit needs at least one pixel in the pure colour.
    const QRgb wanted = colour.rgb();
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if ((image.pixel(x, y) & 0xFFFFFF) == (wanted & 0xFFFFFF)) return true;
        }
    }
    return false;
}

// Each control is photographed enabled and disabled. The disabled picture must differ and must
// have lost the colour that marks the control's variant or state (the accent of a primary button
// or a switched-on choice, the green of a ready set-up item, the full-contrast text of an input).
TEST(ThemeDisabledLook, EveryVariantLooksDisabled) {
    struct Case {
        const char* name;
        // Returns a new control without a parent. The window of the current round takes it over
        // through its layout and deletes it.
        std::function<QWidget*()> make;
        // Names a colour by its key, so the same case can be looked up in both schemes.
        const char* tell_tale;
    };
    const Case cases[] = {
        {"primary button",
         [] {
             auto* b = new QPushButton("Start processing");
             b->setProperty("variant", "primary");
             return b;
         },
         "signal"},
        {"selected output choice",
         [] { return new mc::OutputChoiceButton({.title = "Normal + Albedo", .detail = "Main textures", .checked = true}); },
         "signal"},
        {"ready set-up button",
         [] {
             auto* b = new mc::DatasetStatusButton;
             b->set_status("Light calibration", "8 calibrated lights", "ready");
             return b;
         },
         "success"},
        {"image chooser",
         [] {
             auto* c = new QComboBox;
             c->addItem("IMG_0001.png");
             return c;
         },
         "text"},
        {"spin box",
         [] {
             auto* s = new QSpinBox;
             // A spin box stops at 99 by default, so the range has to be widened before 1234 can
             // be set.
             s->setRange(0, 9999);
             s->setValue(1234);
             return s;
         },
         "text"},
        // The arrows are the only pixels of these boxes in the secondary text colour.
        {"image chooser's arrow",
         [] {
             auto* c = new QComboBox;
             c->addItem("IMG_0001.png");
             return c;
         },
         "text_secondary"},
        {"spin box's arrows",
         [] {
             auto* s = new QSpinBox;
             // The value 4 lies between the default limits of 0 and 99, so neither arrow is greyed
             // out for having reached an end.
             s->setValue(4);
             return s;
         },
         "text_secondary"},
    };
    for (const char* scheme : {"dark", "light"}) {
        const mc::ColorTable& colours = mc::theme_colors(QString::fromLatin1(scheme));
        qApp->setStyleSheet(mc::stylesheet(100, QString::fromLatin1(scheme)));
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(scheme) + " " + c.name);
            QWidget window;
            auto* layout = new QVBoxLayout(&window);
            QWidget* control = c.make();
            layout->addWidget(control);
            window.show();
            const QImage enabled = control->grab().toImage();
            // The same control is pictured twice, so the enabled state is the only thing that
            // changes between the two images.
            control->setEnabled(false);
            const QImage disabled = control->grab().toImage();
            // Images of different sizes also compare as unequal, which would let the next check
            // pass without any change of look.
            ASSERT_EQ(enabled.size(), disabled.size());
            EXPECT_FALSE(enabled == disabled) << "the disabled control is pixel-identical";
            const QColor tell_tale = colours.color(c.tell_tale);
            // The colour must first be present in the enabled picture; otherwise its absence from
            // the disabled one would say nothing.
            EXPECT_TRUE(has_colour(enabled, tell_tale));
            EXPECT_FALSE(has_colour(disabled, tell_tale));
        }
    }
    qApp->setStyleSheet({});
}

// ---------------------------------------------------------------- palette

// Puts back the application's palette and style sheet, so later tests start where this one did.
class RestoreAppearance {
public:
    // Tests create this object before their widgets, so it is destroyed after them and the reset
    // reaches no widget of that test.
    ~RestoreAppearance() {
        qApp->setStyleSheet({});
        QApplication::setPalette(palette_);
    }

private:
    // Taken when the object is created, so it has to exist before the first call that applies a
    // theme.
    QPalette palette_ = QApplication::palette();
};

TEST(ThemePalette, RolesComeFromTheSchemeAndFollowEverySwitch) {
    RestoreAppearance restore;
    QTreeView view;  // shown through the switches: a live widget follows them too
    view.show();
    struct Role {
        QPalette::ColorGroup group;
        QPalette::ColorRole role;
        const char* key;
    };
    const Role roles[] = {
        {QPalette::Active, QPalette::Window, "app"},
        {QPalette::Active, QPalette::Base, "canvas"},
        {QPalette::Inactive, QPalette::Base, "canvas"},
        {QPalette::Active, QPalette::AlternateBase, "raised"},
        {QPalette::Active, QPalette::Text, "text"},
        {QPalette::Active, QPalette::WindowText, "text"},
        {QPalette::Active, QPalette::Button, "raised"},
        {QPalette::Active, QPalette::ButtonText, "text"},
        {QPalette::Active, QPalette::Highlight, "signal_soft"},
        {QPalette::Active, QPalette::ToolTipBase, "raised"},
        {QPalette::Active, QPalette::ToolTipText, "text"},
        {QPalette::Active, QPalette::PlaceholderText, "text_muted"},
        {QPalette::Active, QPalette::Link, "signal"},
        {QPalette::Disabled, QPalette::Text, "text_disabled"},
        {QPalette::Disabled, QPalette::ButtonText, "text_disabled"},
        {QPalette::Disabled, QPalette::Base, "shell"},
    };
    // Dark comes twice so that the way back is tested as well: a role set only by the light scheme
    // would still hold its light colour in the third round.
    for (const char* scheme : {"dark", "light", "dark"}) {
        mc::apply_theme(*qApp, 100, scheme);
        const mc::ColorTable& colours = mc::theme_colors(QString::fromLatin1(scheme));
        for (const Role& r : roles) {
            EXPECT_EQ(QApplication::palette().color(r.group, r.role), colours.color(r.key))
                << scheme << " " << r.key << " (role " << r.role << ", group " << r.group << ")";
        }
        EXPECT_EQ(view.palette().color(QPalette::Base), colours.color("canvas")) << scheme;
    }
}

// Pixels at or above 220 in every channel: the white patches of a dark scheme gone wrong.
double near_white_share(const QImage& picture) {
    // Converting to one known format lets the loop read any grabbed picture in the same way.
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    qint64 white = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (qRed(p) >= 220 && qGreen(p) >= 220 && qBlue(p) >= 220) ++white;
        }
    }
    // The pixel count is multiplied in 64 bits, and the white count is made a double first so that
    // the division keeps its fraction.
    return double(white) / (qint64(image.width()) * image.height());
}

// Qt draws these itself and the sheet names none of them. Each is built in the dark scheme and
// photographed there, in the light scheme and back in the dark one.
TEST(ThemePalette, WidgetsTheSheetDoesNotNameFollowTheScheme) {
    RestoreAppearance restore;
    IsolatedSettings settings;  // the file dialog remembers its folder there
    QTemporaryDir folder;
    for (const char* name : {"bronze_coin_042", "fabric_weave_113", "leaf_fossil_007"}) {
        ASSERT_TRUE(QDir(folder.path()).mkpath(name));
    }
    struct Case {
        const char* name;
        // Returns a widget without a parent, which the loop below owns and deletes.
        std::function<QWidget*()> make;
    };
    const Case cases[] = {
        {"tree view with a header",
         [] {
             auto* view = new QTreeView;
             // The view is made the model's parent, because setModel does not take ownership and
             // the model would otherwise outlive the view.
             auto* model = new QStandardItemModel(0, 2, view);
             model->setHorizontalHeaderLabels({"Name", "Size"});
             for (const char* name : {"bronze_coin_042", "leaf_fossil_007"}) {
                 model->appendRow({new QStandardItem(name), new QStandardItem("4 KiB")});
             }
             view->setModel(model);
             // Selecting a row brings the highlight colour into the picture too.
             view->setCurrentIndex(model->index(1, 0));
             return view;
         }},
        {"list view",
         [] {
             auto* view = new QListView;
             view->setModel(new QStringListModel({"Computer", "root"}, view));
             return view;
         }},
        {"folder chooser of Add dataset",
         [&folder] {
             auto* dialog = new QFileDialog(nullptr, "Add capture dataset", folder.path());
             dialog->setFileMode(QFileDialog::Directory);
             dialog->setOptions(QFileDialog::ShowDirsOnly);
             return dialog;
         }},
        {"context menu",
         [] {
             auto* menu = new QMenu;
             menu->addAction("Undo")->setEnabled(false);
             menu->addSeparator();
             menu->addAction("Copy");
             menu->addAction("Select All");
             return menu;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mc::apply_theme(*qApp, 100, "dark");
        std::unique_ptr<QWidget> widget(c.make());
        // A menu takes its size from its entries; the others get a fixed size, so that their empty
        // areas weigh in the measured share.
        if (qobject_cast<QMenu*>(widget.get()) == nullptr) widget->resize(480, 320);
        widget->show();
        // The limit is not zero because the dark scheme's own text colour, #F5F5F5, has 245 in
        // each channel and counts as near white.
        EXPECT_LT(near_white_share(widget->grab().toImage()), 0.03);
        mc::apply_theme(*qApp, 100, "light");
        EXPECT_GT(near_white_share(widget->grab().toImage()), 0.5);
        mc::apply_theme(*qApp, 100, "dark");
        // The same widget must turn dark again, so light colours kept from the switch in between
        // would show here.
        EXPECT_LT(near_white_share(widget->grab().toImage()), 0.03);
    }
}

// Qt's own menus (a text field's context menu) must tell entries that can be chosen from those
// that cannot.
TEST(ThemePalette, DisabledMenuEntriesLookDisabledAndEnabledOnesDoNot) {
    RestoreAppearance restore;
    for (const char* scheme : {"dark", "light"}) {
        SCOPED_TRACE(scheme);
        mc::apply_theme(*qApp, 100, scheme);
        const mc::ColorTable& colours = mc::theme_colors(QString::fromLatin1(scheme));
        QMenu menu;
        QAction* enabled = menu.addAction("Select All");
        QAction* disabled = menu.addAction("Delete");
        disabled->setEnabled(false);
        menu.show();
        const QImage picture = menu.grab().toImage();
        // Each row is cut out by its own geometry, so the text colour of one entry cannot be
        // mistaken for that of the other.
        const QImage enabled_row = picture.copy(menu.actionGeometry(enabled));
        const QImage disabled_row = picture.copy(menu.actionGeometry(disabled));
        // Checked in both directions: each row must hold its own text colour and none of the
        // other's, so a menu drawn in one tone fails.
        EXPECT_TRUE(has_colour(enabled_row, colours.color("text_secondary")));
        EXPECT_FALSE(has_colour(enabled_row, colours.color("text_disabled")));
        EXPECT_TRUE(has_colour(disabled_row, colours.color("text_disabled")));
        EXPECT_FALSE(has_colour(disabled_row, colours.color("text_secondary")));
    }
}

// ---------------------------------------------------------------- symbol

class SymbolFolder : public ::testing::Test {
protected:
    // The folder is declared before the root because the root is built from its path and has to be
    // released first.
    QTemporaryDir dir;
    mc::detail::ScopedAssetRoot root{dir.path()};
    void SetUp() override { ASSERT_TRUE(QDir().mkpath(dir.path() + "/logos")); }
    void write_symbol(int width, int height) {
        QImage image(width, height, QImage::Format_ARGB32);
        // The corners around the ellipse stay transparent, which gives the tint test an outline to
        // preserve.
        image.fill(Qt::transparent);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        // This green is neither of the colours expected later, so a pixel that kept its own colour
        // is noticed.
        p.setBrush(QColor(10, 200, 30));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(0, 0, width, height));
        // The painter must finish before the image it draws on is saved.
        p.end();
        ASSERT_TRUE(image.save(dir.path() + "/logos/morvane-symbol.png"));
    }
};

TEST_F(SymbolFolder, TintKeepsTheShapeInOneColour) {
    write_symbol(200, 100);
    // An empty colour selects the default, #F5F5F5, which is the dark scheme's text colour.
    for (const auto& [colour, expected] : std::vector<std::pair<QString, QColor>>{
             {QString(), QColor("#F5F5F5")}, {QString("#18181D"), QColor("#18181D")}}) {
        const QPixmap pixmap = mc::tinted_logo_pixmap(28, colour);
        // Only the width is given and the height follows the shape: 28 * 100 / 200 = 14.
        ASSERT_EQ(pixmap.size(), QSize(28, 14));
        const QImage image = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        int opaque = 0, clear = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Partly transparent pixels along the smoothed edge are left out, as rounding in
                // the alpha arithmetic can shift their colour slightly.
                if (c.alpha() == 255) {
                    ++opaque;
                    EXPECT_EQ(c.rgb(), expected.rgb());
                } else if (c.alpha() == 0) {
                    ++clear;
                }
            }
        }
        // The ellipse covers about 3.14 * 14 * 7 = 308 of the 392 pixels. The limits of 200 and 20
        // leave room for the soft edge, yet fail for an empty or completely filled picture.
        EXPECT_GT(opaque, 200);
        EXPECT_GT(clear, 20);  // the corners outside the ellipse stay transparent
    }
}

TEST_F(SymbolFolder, MissingOrBrokenSymbolRaises) {
    // At this point the folder exists but holds no symbol. A file that cannot be decoded must give
    // the same message further down.
    EXPECT_EQ(message_of([] { mc::tinted_logo_pixmap(28); }), "Approved Morvane symbol could not be loaded");
    QFile junk(dir.path() + "/logos/morvane-symbol.png");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    junk.write("garbage");
    // Closing writes the junk to disk before the next call reads it.
    junk.close();
    EXPECT_EQ(message_of([] { mc::tinted_logo_pixmap(28); }), "Approved Morvane symbol could not be loaded");
}

TEST(ThemeSymbol, ShippedSymbolLoads) {
    // Uses no temporary folder, so the real asset is read. It is square, hence a width of 38 gives
    // a height of 38.
    const QPixmap pixmap = mc::tinted_logo_pixmap(38, "#18181D");
    EXPECT_EQ(pixmap.size(), QSize(38, 38));
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
