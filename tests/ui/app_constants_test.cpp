// The window's shared texts and tables, and the release files shipped beside the program.
#include "morvane_capture/ui/app_constants.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QStringDecoder>

#include "morvane_capture/morvane_capture.h"
#include "morvane_capture/ui/theme.h"
#include "ui_test_support.h"

namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;

namespace {

// Compares the window's shared constants with literal copies kept in the tests, then opens the
// files shipped beside the executable and checks them against those constants. The text tests need
// nothing from disk. The release notes and notices are found through shipped(), while the icons
// are loaded from ICON_ROOT(). A deliberate change of wording, version or date therefore has to be
// made here or in the shipped notes as well.
TEST(AppConstants, EveryStageHasItsOwnLabelInStageOrder) {
    const std::vector<std::pair<mc::ProgressStage, QString>> expected{
        {mc::ProgressStage::DISCOVERY, "Preparing"},         {mc::ProgressStage::CALIBRATION, "Light calibration"},
        {mc::ProgressStage::PREPROCESSING, "Preparing images"}, {mc::ProgressStage::NORMALS, "Building normal map"},
        {mc::ProgressStage::OUTPUT, "Saving files"},         {mc::ProgressStage::FLATTEN, "Flattening normal"},
        {mc::ProgressStage::DEPTH, "Creating displacement"}, {mc::ProgressStage::COMPLETE, "Finished"},
    };
    // Fatal on purpose: the loop indexes both tables by the same i, so a shorter label table would
    // be read past its end.
    ASSERT_EQ(ui::PROGRESS_STAGE_LABELS.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(ui::PROGRESS_STAGE_LABELS[i].first, expected[i].first);
        EXPECT_EQ(ui::PROGRESS_STAGE_LABELS[i].second, expected[i].second);
        EXPECT_EQ(ui::stage_label(expected[i].first), expected[i].second);
    }
}

TEST(AppConstants, HelpTextAndSuffixes) {
    const QStringList lines = ui::LIGHTING_CORRECTION_HELP.toString().split(u'\n');
    ASSERT_EQ(lines.size(), 10);
    // Blank lines at 2 and 6 split the ten lines into paragraphs of two, three and three.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(lines[i].isEmpty(), i == 2 || i == 6) << i;
    EXPECT_FALSE(ui::LIGHTING_CORRECTION_HELP.endsWith(u'\n'));
    EXPECT_EQ(ui::LIGHTING_CORRECTION_TITLE, u"Flat surface lighting correction");

    const std::set<std::string_view> suffixes(ui::SUPPORTED_NORMAL_SUFFIXES.begin(), ui::SUPPORTED_NORMAL_SUFFIXES.end());
    EXPECT_EQ(suffixes, (std::set<std::string_view>{".tif", ".tiff", ".png", ".jpg", ".jpeg"}));
}

// The build places these beside every program that links the desktop library.
QString shipped(const QString& name) { return QCoreApplication::applicationDirPath() + "/morvane_capture/ui/" + name; }

TEST(AppConstants, ReleaseNotesAreUtf8AndLeadWithThisVersionAndDate) {
    QFile file(shipped("CHANGELOG.md"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << file.fileName().toStdString();
    QStringDecoder utf8(QStringDecoder::Utf8);
    // Naming QString as the type forces the decoding here; hasError() means something only after
    // that.
    const QString text = utf8(file.readAll());
    EXPECT_FALSE(utf8.hasError());
    // The space after the two signs keeps "### " subheadings from matching.
    const qsizetype first_entry = text.indexOf(u"\n## ");
    ASSERT_GE(first_entry, 0);
    // Skips the leading newline and stops before the next one: a match at 20 with the next newline
    // at 45 gives 24 characters from 21.
    const QString heading = text.mid(first_entry + 1, text.indexOf(u'\n', first_entry + 1) - first_entry - 1);
    const QString version = QString::fromUtf8(mc::PROGRAM_VERSION.data(), mc::PROGRAM_VERSION.size());
    EXPECT_EQ(heading, QStringLiteral("## %1 \u2014 %2").arg(version, ui::UPDATED_DATE));
    EXPECT_TRUE(QFile::exists(shipped("THIRD_PARTY_NOTICES.txt")));
}

TEST(AppConstants, ProgramIconSetHasEverySize) {
    for (int size : {16, 24, 32, 48, 64, 128, 256}) {
        // A missing file gives a null image of size 0 x 0, so the size check catches that too.
        const QImage icon(ui::ICON_ROOT() + QString("/app/morvane-capture-%1.png").arg(size));
        EXPECT_EQ(icon.size(), QSize(size, size)) << size;
        EXPECT_TRUE(icon.hasAlphaChannel());
    }
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
