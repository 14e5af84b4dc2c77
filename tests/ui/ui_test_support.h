#pragma once
// Shared set-up of the desktop tests: a QApplication on the offscreen platform (also while
// ctest lists the tests, when no display exists), a home of the process's own and settings kept
// in a temporary folder.
#include <system_error>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QSettings>
#include <QStandardPaths>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include "morvane_capture/ui/app_batch.h"

namespace morvane_capture::ui::testing {

/// Points HOME and the XDG folders at fresh folders of the process's own for its lifetime, so
/// that nothing Qt or a test writes (a file dialog's QtProject.conf, caches, runtime files)
/// reaches the user's. Make it before the QApplication: Qt reads them as it starts.
class PrivateHome {
public:
    PrivateHome() : dir_(QDir::tempPath() + "/morvane-ui-test-XXXXXX") {
        for (const char* name : USER_FOLDERS) set(name);
        // Qt wants its runtime folder private to the user.
        const QString runtime = set("XDG_RUNTIME_DIR");
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    /// Everything written to the user's folders (home, settings, caches, data, state); a test
    /// keeps what it writes in its own temporary folders, so this stays empty.
    QStringList written() const {
        QStringList found;
        for (const char* name : USER_FOLDERS) {
            QDirIterator it(dir_.filePath(name), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) found << it.next();
        }
        return found;
    }

private:
    static constexpr const char* USER_FOLDERS[] = {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME",
                                                   "XDG_STATE_HOME"};

    QString set(const char* name) {
        const QString path = dir_.filePath(name);
        QDir().mkpath(path);
        qputenv(name, QFile::encodeName(path));
        return path;
    }

    QTemporaryDir dir_;
};

/// Fails the run when a test wrote to the user's folders.
class NothingWrittenToTheUsersFolders : public ::testing::Environment {
public:
    explicit NothingWrittenToTheUsersFolders(const PrivateHome& home) : home_(home) {}
    void TearDown() override {
        const QStringList written = home_.written();
        EXPECT_TRUE(written.isEmpty()) << "written outside the tests' own folders: "
                                       << written.join(", ").toStdString();
    }

private:
    const PrivateHome& home_;
};

/// Runs every test of the executable inside one QApplication, in a home of its own.
inline int run_ui_tests(int argc, char** argv) {
    PrivateHome home;
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setOrganizationName("Morvane");
    QApplication::setApplicationName("Morvane Capture");
    register_ui_metatypes();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new NothingWrittenToTheUsersFolders(home));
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

/// Points the per-user settings store at a fresh temporary folder for the life of the object,
/// and then back where it was.
class IsolatedSettings {
public:
    IsolatedSettings() : previous_(current()) { point_at(dir_.path()); }
    ~IsolatedSettings() { point_at(previous_); }
    IsolatedSettings(const IsolatedSettings&) = delete;
    IsolatedSettings& operator=(const IsolatedSettings&) = delete;
    const QTemporaryDir& dir() const { return dir_; }

private:
    // Qt cannot say where the store points; outside any IsolatedSettings it is Qt's default.
    static QString& current() {
        static QString path = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        return path;
    }
    static void point_at(const QString& path) {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, path);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, path);
        current() = path;
    }

    QTemporaryDir dir_;
    QString previous_;
};

/// The system's reason for `error` in the words the program shows it: the program passes on
/// the error code's message, which follows the user's language once QApplication has applied
/// the locale.
inline QString system_reason(std::errc error) { return QString::fromStdString(std::make_error_code(error).message()); }

/// Puts the mouse pointer back where it was when the object dies.
class KeepPointer {
public:
    KeepPointer() = default;
    ~KeepPointer() { QCursor::setPos(position_); }
    KeepPointer(const KeepPointer&) = delete;
    KeepPointer& operator=(const KeepPointer&) = delete;

private:
    QPoint position_ = QCursor::pos();
};

}  // namespace morvane_capture::ui::testing
