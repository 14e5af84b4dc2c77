#pragma once
// Shared set-up of the desktop tests: a QApplication on the offscreen platform (also while
// ctest lists the tests, when no display exists) and settings kept in a temporary folder.
#include <system_error>

#include <gtest/gtest.h>

#include <QApplication>
#include <QSettings>
#include <QString>
#include <QTemporaryDir>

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

/// The system's reason for `error` in the words the program shows it: the program passes on
/// the error code's message, which follows the user's language once QApplication has applied
/// the locale.
inline QString system_reason(std::errc error) { return QString::fromStdString(std::make_error_code(error).message()); }

}  // namespace morvane_capture::ui::testing
