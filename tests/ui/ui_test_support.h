#pragma once
// Shared set-up of the desktop tests: a QApplication on the offscreen platform (also while
// ctest lists the tests, when no display exists) and settings kept in a temporary folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include "morvane_capture/ui/app_batch.h"

namespace morvane_capture::ui::testing {

/// Runs every test of the executable inside one QApplication.
inline int run_ui_tests(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Morvane");
    QApplication::setApplicationName("Morvane Capture");
    register_ui_metatypes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

/// Lets the event loop run until `condition` holds, at most `timeout_ms`; for ASSERT_TRUE, with
/// what was awaited and what was seen streamed after it. Qt Test's QTRY_, QVERIFY and QCOMPARE
/// cannot stand in: outside a Qt Test run a failed one only returns from its function, and the
/// GoogleTest test passes having checked nothing.
template <typename Condition>
[[nodiscard]] ::testing::AssertionResult wait_until(Condition condition, int timeout_ms = 5000) {
    if (QTest::qWaitFor(condition, timeout_ms)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "still not so after " << timeout_ms << " ms";
}

/// Points the per-user settings store at a fresh temporary folder for the life of the object.
class IsolatedSettings {
public:
    IsolatedSettings() {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir_.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir_.path());
    }
    const QTemporaryDir& dir() const { return dir_; }

private:
    QTemporaryDir dir_;
};

}  // namespace morvane_capture::ui::testing
