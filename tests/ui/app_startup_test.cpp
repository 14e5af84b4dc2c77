// Start-up and shut-down of the desktop program through its real entry, each run making and
// destroying its own application object; and the window's refusal without one.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <QApplication>
#include <QStandardPaths>
#include <QTimer>

#include "morvane_capture/ui/app.h"
#include "morvane_capture/ui/theme.h"
#include "morvane_capture/ui/theme_detail.h"
#include "support/test_paths.h"
#include "ui_test_support.h"

namespace ui = morvane_capture::ui;
namespace fs = std::filesystem;
using morvane_capture::testing::TempDir;

namespace {

// Drives the program's entry, run_desktop, inside the test process and checks its exit code, its
// window and its failure report. The tests watch a run through StartupHooks:
// on_application_created gets the fresh application before any main window exists, and
// report_fatal gets the text of a failed start. Qt allows one application object at a time, so a
// test must leave none behind for the next. Failing starts are staged by copying the asset folder,
// removing one file and pointing the program at the copy through ScopedAssetRoot.
fs::path shipped_assets() { return fs::canonical("/proc/self/exe").parent_path() / "morvane_capture/ui/assets"; }

// QApplication keeps referring to argc and argv, so both live here until run_desktop has returned.
// The array ends in a null pointer, as in a real main.
int run(const ui::detail::StartupHooks& hooks) {
    std::string program = "MorvaneCapture";
    char* argv[] = {program.data(), nullptr};
    int argc = 1;
    return ui::detail::run_desktop(argc, argv, hooks);
}

// Top-level widgets include hidden ones, so this tells whether a main window exists, not whether
// it is shown.
bool main_window_exists() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (qobject_cast<ui::MainWindow*>(widget) != nullptr) return true;
    }
    return false;
}

TEST(Startup, NoApplicationNoWindow) {
    // An application left alive by another test would let the constructor below succeed, so the
    // test stops here.
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_EQ(morvane_capture::testing::error_message<std::runtime_error>([] { ui::MainWindow window; }),
              "QApplication must exist before constructing MainWindow");
}

TEST(Startup, ShowsTheWindowAndEndsWithZeroWhenItCloses) {
    ui::testing::IsolatedSettings settings;
    bool seen_window = false;
    ui::detail::StartupHooks hooks;
    hooks.on_application_created = [&](QApplication&) {
        EXPECT_EQ(QCoreApplication::organizationName(), "Morvane");
        EXPECT_EQ(QCoreApplication::applicationName(), "Morvane Capture");
        EXPECT_EQ(QGuiApplication::desktopFileName(), "morvane-capture");
        const QList<QSize> sizes = QApplication::windowIcon().availableSizes();
        for (int size : {16, 24, 32, 48, 64, 128, 256}) EXPECT_TRUE(sizes.contains(QSize(size, size))) << size;
        EXPECT_FALSE(main_window_exists()) << "the names come first";
        // The zero timer fires only once the event loop runs, after the window has been made.
        // Closing the window is what ends that loop; without it the run would not return.
        QTimer::singleShot(0, [&] {
            for (QWidget* widget : QApplication::topLevelWidgets()) {
                if (auto* window = qobject_cast<ui::MainWindow*>(widget)) {
                    // Read before close(), which hides the window.
                    seen_window = window->isVisible();
                    EXPECT_EQ(window->windowIcon().availableSizes(), QApplication::windowIcon().availableSizes());
                    window->close();
                }
            }
        });
    };
    hooks.report_fatal = [](const std::string& report) { ADD_FAILURE() << report; };
    EXPECT_EQ(run(hooks), 0);
    EXPECT_TRUE(seen_window);
}

// A test's asset folder, set and put back before any application existed, leaves the folder
// beside the program to the runs that follow.
TEST(Startup, AnAssetFolderPutBackBeforeTheApplicationLeavesTheProgramsOwn) {
    {
        TempDir dir;
        // Declared after dir and so destroyed first: the asset root is put back before the folder
        // goes.
        ui::detail::ScopedAssetRoot elsewhere(QString::fromStdString(dir.path().string()));
    }
    std::string program = "MorvaneCapture";
    char* argv[] = {program.data(), nullptr};
    int argc = 1;
    QApplication application(argc, argv);
    EXPECT_EQ(ui::ASSET_ROOT().toStdString(), shipped_assets().string());
}

TEST(Startup, MissingShippedFileEndsWithOneAndAReport) {
    struct Case {
        fs::path removed;
        std::string expected;
    };
    const Case cases[] = {
        {"fonts/Inter-Bold.otf", "Inter-Bold.otf"},
        {"logos/morvane-symbol.png", "Approved Morvane symbol could not be loaded"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.removed.string());
        ui::testing::IsolatedSettings settings;
        TempDir dir;
        // A fresh copy for each case, so the font removed in the first is present again in the
        // second, and the shipped folder stays whole.
        fs::copy(shipped_assets(), dir / "assets", fs::copy_options::recursive);
        fs::remove(dir / "assets" / c.removed);
        ui::detail::ScopedAssetRoot root(QString::fromStdString((dir / "assets").string()));
        std::string report;
        // Starts as true so that a run that never reports fails the check below.
        bool window_during_report = true;
        ui::detail::StartupHooks hooks;
        // Fonts registered by an earlier run in this process would hide the missing file.
        hooks.on_application_created = [](QApplication&) { ui::detail::forget_installed_fonts_for_tests(); };
        hooks.report_fatal = [&](const std::string& text) {
            report = text;
            window_during_report = main_window_exists();
        };
        EXPECT_EQ(run(hooks), 1);
        EXPECT_FALSE(window_during_report);
        EXPECT_TRUE(report.starts_with("runtime_error: ")) << report;
        EXPECT_NE(report.find(c.expected), std::string::npos) << report;
    }
}

TEST(Startup, WithoutHooksTheReportGoesToStandardError) {
    ui::testing::IsolatedSettings settings;
    TempDir dir;
    fs::copy(shipped_assets(), dir / "assets", fs::copy_options::recursive);
    fs::remove(dir / "assets/logos/morvane-symbol.png");
    ui::detail::ScopedAssetRoot root(QString::fromStdString((dir / "assets").string()));
    ::testing::internal::CaptureStderr();
    const int status = run({});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 1);
    EXPECT_NE(err.find("Approved Morvane symbol could not be loaded"), std::string::npos) << err;
}

}  // namespace

// No application object here: every test makes its own, most through the program's entry.
int main(int argc, char** argv) {
    ui::testing::PrivateHome home;
    // Must be set before the first QApplication, which picks its platform plugin when constructed.
    // A value from the caller wins.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new ui::testing::NothingWrittenToTheUsersFolders(home));
    return RUN_ALL_TESTS();
}
