/*
 * Drives real Qt widgets with synthetic clicks and key presses, then reads back their properties,
 * sizes and results. Message-box tests run their call inside boxes_shown_by, whose timer records
 * and accepts a box while the call is still blocked in that box's event loop. Action dialog tests
 * build dialogs from one sample spec and find the parts through dynamic properties such as "role"
 * and "variant", so those values are part of what is tested. Scale and screen area are set before
 * a dialog is constructed, because its sizes are read right after construction.
 */
#include "morvane_capture/ui/dialogs.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

#include "morvane_capture/errors.h"
#include "morvane_capture/support/parallel.h"
#include "morvane_capture/ui/material_tools.h"
#include "morvane_capture/ui/probe_tools.h"
#include "morvane_capture/ui/theme.h"
#include "ui_test_support.h"

namespace mc = morvane_capture::ui;
namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- messages and the slot guard

struct SeenBox {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Qt::TextFormat format = Qt::AutoText;
    QWidget* parent = nullptr;
};

// Runs `fn`, closing and recording every message box that it opens.
std::vector<SeenBox> boxes_shown_by(const std::function<void()>& fn) {
    // Declared before the timer so that it outlives it: the slot below writes here through a
    // reference. If `fn` throws, unwinding destroys the timer and the polling ends.
    std::vector<SeenBox> seen;
    QTimer poll;
    poll.setInterval(5);
    // A modal box blocks `fn` but runs an event loop of its own, and that loop lets this slot
    // fire. A call that opens no box and runs no event loop returns before the first tick, leaving
    // the list empty.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            // An accepted box can stay among the top-level widgets until it is destroyed; skipping
            // hidden ones keeps it from being recorded twice.
            if (box == nullptr || !box->isVisible()) continue;
            seen.push_back({box->windowTitle(), box->text(), box->icon(), box->textFormat(), box->parentWidget()});
            box->accept();
        }
    });
    poll.start();
    fn();
    return seen;
}

TEST(BusyStrip, StaysThreePixelsHighUnderTheApplicationSheet) {
    // The sheet gives progress bars a height of their own at every scale.
    const QString before = qApp->styleSheet();
    // The sheet is set on the application object that the tests of this process share, so the
    // previous one is put back at the end.
    qApp->setStyleSheet(mc::stylesheet(150));
    QWidget panel;
    auto* layout = new QVBoxLayout(&panel);
    QProgressBar* strip = mc::busy_strip();
    layout->addWidget(strip);
    // isHidden() reports the strip's own state. isVisible() would be false here in any case, since
    // the panel is not up yet.
    EXPECT_TRUE(strip->isHidden());
    strip->show();
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    EXPECT_EQ(strip->height(), 3);
    EXPECT_EQ(strip->maximum(), 0);
    EXPECT_FALSE(strip->isTextVisible());
    qApp->setStyleSheet(before);
}

TEST(DialogMessages, DescribeGivesTheSentenceTheUserReads) {
    const fs::path odd = "/data/Café <1> & co/ø.png";
    // Rows hold functions that throw, not exception objects: storing a std::exception by value
    // would slice off the derived type on which the expected sentence depends.
    struct Case {
        std::function<void()> raise;
        QString expected;
    };
    // A filesystem_error gives the system's reason, then a colon and the path if one is attached;
    // the "cannot copy" prefix is left out. Running out of memory reads the same whether an
    // allocation or a thread start failed. An exception with empty text gets the general sentence
    // instead of a blank one.
    const std::vector<Case> cases{
        {[] { throw std::bad_alloc(); }, "Not enough memory to complete the operation."},
        {[] { throw morvane_capture::support::ThreadStartError(morvane_capture::support::ThreadStartFailure::out_of_memory); },
         "Not enough memory to complete the operation."},
        {[] { throw morvane_capture::support::ThreadStartError(morvane_capture::support::ThreadStartFailure::thread_limit); },
         "Morvane Capture reached the limit on threads."},
        {[&] { throw fs::filesystem_error("cannot copy", odd, std::make_error_code(std::errc::no_such_file_or_directory)); },
         mc::testing::system_reason(std::errc::no_such_file_or_directory) + ": /data/Café <1> & co/ø.png"},
        {[] { throw fs::filesystem_error("cannot copy", std::make_error_code(std::errc::permission_denied)); },
         mc::testing::system_reason(std::errc::permission_denied)},
        {[] { throw morvane_capture::DatasetError("Dataset folder not found: /x"); }, "Dataset folder not found: /x"},
        {[] { throw std::invalid_argument("Wert <ungültig>"); }, "Wert <ungültig>"},
        {[] { throw std::runtime_error(""); }, "An unexpected error occurred."},
    };
    for (const Case& c : cases) {
        try {
            c.raise();
            ADD_FAILURE() << "nothing thrown";
        } catch (const std::exception& e) {
            EXPECT_EQ(mc::describe(e), c.expected);
        }
    }
}

TEST(DialogMessages, PathTextRoundTripsThroughTheFileSystemEncoding) {
    // "/tmp/trailing./" has to keep both its dot and its slash, so the text is not a normalised
    // form of the path. The empty path stays empty in both directions.
    for (const char* raw : {"/data/Café <1> & co/ø.png", "relative/name", "", "/tmp/trailing./"}) {
        const fs::path path = raw;
        EXPECT_EQ(mc::path_text(path), QString::fromUtf8(raw));
        EXPECT_EQ(mc::path_from_text(mc::path_text(path)), path);
    }
}

TEST(DialogMessages, ShowMessageNeverReadsMarkup) {
    QWidget parent;
    // Under Qt::AutoText a message box would take this text for rich text and hide the tags. The
    // format is checked as well as the text, because text() returns the raw string in either mode.
    const auto seen = boxes_shown_by(
        [&] { mc::show_message(&parent, QMessageBox::Warning, "Title", "<b>not bold</b> & <i>x</i>"); });
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].title, "Title");
    EXPECT_EQ(seen[0].text, "<b>not bold</b> & <i>x</i>");
    EXPECT_EQ(seen[0].icon, QMessageBox::Warning);
    EXPECT_EQ(seen[0].format, Qt::PlainText);
    EXPECT_EQ(seen[0].parent, &parent);
}

TEST(DialogMessages, GuardedShowsWhatEscapesAndNothingElse) {
    struct Case {
        std::function<void()> fn;
        // nullopt means that the function returns normally: no box may appear and guarded() must
        // return true. A value means one box with this text and a false result.
        std::optional<QString> box_text;
    };
    // The thrown 42 is no std::exception, so a handler for that type alone would let it through.
    // Having no text, it gets the same general sentence as the logic_error with an empty one.
    const std::vector<Case> cases{
        {[] {}, std::nullopt},
        {[] { throw std::runtime_error("<b>Could not read</b> a&b"); }, "<b>Could not read</b> a&b"},
        {[] { throw std::bad_alloc(); }, "Not enough memory to complete the operation."},
        {[] { throw morvane_capture::support::ThreadStartError(morvane_capture::support::ThreadStartFailure::out_of_memory); },
         "Not enough memory to complete the operation."},
        {[] { throw morvane_capture::support::ThreadStartError(morvane_capture::support::ThreadStartFailure::thread_limit); },
         "Morvane Capture reached the limit on threads."},
        {[] { throw 42; }, "An unexpected error occurred."},
        {[] { throw std::logic_error(""); }, "An unexpected error occurred."},
    };
    QWidget parent;
    for (const Case& c : cases) {
        bool finished = false;
        const auto seen = boxes_shown_by([&] { finished = mc::guarded(&parent, "Saving failed", c.fn); });
        EXPECT_EQ(finished, !c.box_text.has_value());
        ASSERT_EQ(seen.size(), c.box_text ? 1u : 0u);
        if (!c.box_text) continue;
        EXPECT_EQ(seen[0].title, "Saving failed");
        EXPECT_EQ(seen[0].text, *c.box_text);
        EXPECT_EQ(seen[0].icon, QMessageBox::Critical);
        EXPECT_EQ(seen[0].format, Qt::PlainText);
        EXPECT_EQ(seen[0].parent, &parent);
    }
}

// ---------------------------------------------------------------- action dialog

class ActionDialogTest : public ::testing::Test {
protected:
    // Members rather than locals, so they are in place before a test body starts and are undone
    // after it, in reverse order of declaration.
    mc::testing::IsolatedSettings isolated;
    // A screen on which the designed widths fit; the offscreen one is 800 pixels wide.
    mc::detail::ScopedScreenArea screen{QRect(0, 0, 3840, 2160)};

    // The three actions differ on purpose: the first is not preferred, the second has no
    // description, and the last two share the key "review". The close text and path label are left
    // at their defaults.
    static mc::ActionDialogSpec spec_with_actions() {
        return mc::ActionDialogSpec{
            .window_title = "Light calibration",
            .heading = "Light calibration is ready",
            .description = "The captures are bound to a calibration.",
            .status_text = "Ready",
            .status_state = "success",
            .path = "/data/set/lights/light_calibration.json",
            .actions = {{"replace", "Replace", "Choose another file", false},
                        {"review", "Review again", "", true},
                        {"review", "Detect", "Find highlights", true}},
        };
    }
    static std::vector<QPushButton*> choices(const QDialog& dialog) {
        std::vector<QPushButton*> out;
        for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
            if (b->property("role") == "choice") out.push_back(b);
        }
        return out;
    }
    static QPushButton* close_button(const QDialog& dialog) {
        for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
            if (b->property("variant") == "ghost") return b;
        }
        return nullptr;
    }
    // Several labels may share a role, and the first one found is returned: for "meta" in the
    // sample dialog that is the heading of the path card, ahead of "AVAILABLE ACTIONS". nullptr
    // means that the dialog has no such label.
    static QLabel* label_with_role(const QDialog& dialog, const char* role) {
        for (QLabel* l : dialog.findChildren<QLabel*>()) {
            if (l->property("role") == role) return l;
        }
        return nullptr;
    }
};

TEST_F(ActionDialogTest, WidthsFollowTheStoredScaleButMarginsDoNot) {
    struct Case {
        int scale, dialog_width, close_width;
    };
    // The designed widths are 560 and 88 at 100 percent, scaled and rounded to the nearest pixel:
    // 88 x 0.9 = 79.2 gives 79, and 88 x 1.1 = 96.8 gives 97 where cutting off would give 96.
    for (const Case& c : std::vector<Case>{{90, 504, 79}, {100, 560, 88}, {110, 616, 97}, {125, 700, 110}, {150, 840, 132}}) {
        mc::set_interface_scale_percent(c.scale);
        mc::ActionDialog dialog(spec_with_actions());
        EXPECT_EQ(dialog.minimumWidth(), c.dialog_width);
        ASSERT_NE(close_button(dialog), nullptr);
        EXPECT_EQ(close_button(dialog)->minimumWidth(), c.close_width);
        EXPECT_EQ(dialog.layout()->contentsMargins(), QMargins(24, 22, 24, 20));
        EXPECT_EQ(dialog.layout()->spacing(), 12);
    }
}

TEST_F(ActionDialogTest, ShowsItsPartsInOrderWithTheirRoles) {
    mc::ActionDialog dialog(spec_with_actions());
    EXPECT_EQ(dialog.objectName(), "ActionDialog");
    EXPECT_EQ(dialog.windowTitle(), "Light calibration");
    EXPECT_TRUE(dialog.isModal());
    QLabel* badge = label_with_role(dialog, "statusBadge");
    ASSERT_NE(badge, nullptr);
    // The spec says "Ready"; the dialog puts the badge text in capitals itself.
    EXPECT_EQ(badge->text(), "READY");
    EXPECT_EQ(badge->property("state"), "success");
    EXPECT_EQ(dialog.layout()->itemAt(0)->alignment(), Qt::AlignLeft);
    EXPECT_EQ(label_with_role(dialog, "pageTitle")->text(), "Light calibration is ready");
    EXPECT_EQ(label_with_role(dialog, "dialogDescription")->text(), "The captures are bound to a calibration.");
    QLabel* path = label_with_role(dialog, "path");
    ASSERT_NE(path, nullptr);
    EXPECT_EQ(path->text(), "/data/set/lights/light_calibration.json");
    EXPECT_TRUE(path->textInteractionFlags() & Qt::TextSelectableByMouse);
    QStringList metas;
    for (QLabel* l : dialog.findChildren<QLabel*>()) {
        if (l->property("role") == "meta") metas << l->text();
    }
    EXPECT_EQ(metas, (QStringList{"LOCATION", "AVAILABLE ACTIONS"}));

    const auto buttons = choices(dialog);
    ASSERT_EQ(buttons.size(), 3u);
    EXPECT_EQ(buttons[0]->text(), "Replace\nChoose another file");
    // Caption and description are joined by a newline, which stays even when the description is
    // empty.
    EXPECT_EQ(buttons[1]->text(), "Review again\n");
    EXPECT_EQ(buttons[0]->property("actionKey"), "replace");
    // An action that is not preferred leaves the property unset instead of storing "false".
    EXPECT_FALSE(buttons[0]->property("preferred").isValid());
    EXPECT_EQ(buttons[1]->property("preferred"), "true");
    EXPECT_EQ(buttons[2]->property("preferred"), "true");
    for (QPushButton* b : buttons) EXPECT_FALSE(b->isDefault());
    EXPECT_TRUE(close_button(dialog)->isDefault());
    EXPECT_EQ(close_button(dialog)->text(), "Done");
}

TEST_F(ActionDialogTest, DescriptionAndPathCardAreNeverMarkup) {
    mc::ActionDialogSpec spec = spec_with_actions();
    spec.description = "Folder <b>a&b</b>";
    spec.path = "/data/<i>x</i>";
    spec.path_label = "<u>WHERE</u>";
    mc::ActionDialog dialog(spec);
    for (const char* role : {"dialogDescription", "path", "meta"}) {
        EXPECT_EQ(label_with_role(dialog, role)->textFormat(), Qt::PlainText) << role;
    }
    EXPECT_EQ(label_with_role(dialog, "path")->text(), "/data/<i>x</i>");
}

TEST_F(ActionDialogTest, ChoosingAnActionAcceptsWithItsKey) {
    // Actions 1 and 2 share a key, so the result tells which key was chosen, not which button. The
    // dialog is rebuilt for each click because accepting it hides it and leaves its result behind.
    for (int index : {0, 1, 2}) {
        mc::ActionDialog dialog(spec_with_actions());
        dialog.show();
        EXPECT_EQ(dialog.selected_action(), std::nullopt);
        QTest::mouseClick(choices(dialog)[index], Qt::LeftButton);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.selected_action(), index == 0 ? QString("replace") : QString("review"));
    }
}

TEST_F(ActionDialogTest, ReturnClosesAndNeverPicksAnAction) {
    // The selectable path label takes the focus, which used to make the first choice the
    // default button.
    mc::ActionDialog dialog(spec_with_actions());
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    // Goes to whatever holds the focus, as a real key press would. A key that the focused widget
    // ignores travels up to the dialog, which clicks its default button. Without any focus widget
    // the dialog gets the key directly.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &dialog, Qt::Key_Return);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(dialog.selected_action(), std::nullopt);
    // Qt turns autoDefault on for push buttons inside a dialog, and such a button can become the
    // default by itself. Unless it is off for the choices, Return could pick one.
    for (QPushButton* b : choices(dialog)) EXPECT_FALSE(b->autoDefault());
    EXPECT_TRUE(close_button(dialog)->isDefault());
}

TEST_F(ActionDialogTest, ClosingRecordsNothing) {
    {
        mc::ActionDialog dialog(spec_with_actions());
        dialog.show();
        // QDialog turns Escape into reject() without going through the close button, so the two
        // ways out are tried separately.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_EQ(dialog.selected_action(), std::nullopt);
    }
    {
        mc::ActionDialog dialog(spec_with_actions());
        dialog.show();
        QTest::mouseClick(close_button(dialog), Qt::LeftButton);
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_EQ(dialog.selected_action(), std::nullopt);
    }
}

TEST_F(ActionDialogTest, WithoutPathOrActionsOnlyTheBasicsShow) {
    // A missing path and a null string both count as no path, which removes the whole card: its
    // heading, label and inset frame.
    for (const std::optional<QString>& path : {std::optional<QString>{}, std::optional<QString>{QString()}}) {
        mc::ActionDialog dialog(mc::ActionDialogSpec{
            .window_title = "Flat surface",
            .heading = "No flat-surface photos",
            .description = "Nothing to correct.",
            .status_text = "Optional",
            .path = path,
            .close_text = "Close",
        });
        EXPECT_EQ(label_with_role(dialog, "statusBadge")->property("state"), "neutral");
        EXPECT_EQ(label_with_role(dialog, "path"), nullptr);
        EXPECT_EQ(label_with_role(dialog, "meta"), nullptr);
        for (QFrame* f : dialog.findChildren<QFrame*>()) EXPECT_NE(f->property("role"), "dialogInset");
        EXPECT_TRUE(choices(dialog).empty());
        EXPECT_EQ(close_button(dialog)->text(), "Close");
        dialog.show();
        QTest::keyClick(&dialog, Qt::Key_Return);  // the default button closes
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_EQ(dialog.selected_action(), std::nullopt);
    }
}

// ---------------------------------------------------------------- windows on the screen

// The editors open at a fixed first size; on a screen smaller than that they open at the size
// of the screen's free area instead, so that their buttons at the bottom stay reachable.
TEST(ScreenFit, FixedSizeDialogsFitTheScreen) {
    mc::testing::IsolatedSettings isolated;
    struct Case {
        const char* name;
        // A factory, because the screen area has to be in force while the dialog is constructed.
        std::function<std::unique_ptr<QDialog>()> make;
        QSize designed;
    };
    const Case cases[] = {
        {"probe selection", [] { return std::make_unique<mc::ProbeSelectionDialog>("/data/set", std::vector<fs::path>{}); },
         {1180, 760}},
        {"highlight review", [] { return std::make_unique<mc::HighlightReviewDialog>(std::vector<morvane_capture::ProbeHighlight>{}); },
         {1160, 760}},
        {"capture mask", [] { return std::make_unique<mc::MaterialMaskDialog>("/data/set", std::vector<fs::path>{}); },
         {1180, 760}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            mc::detail::ScopedScreenArea screen(QRect(0, 0, 3840, 2160));
            // The temporary dialog is destroyed at the end of this statement, before its screen
            // guard. The braces end the large area before the small one begins.
            EXPECT_EQ(c.make()->size(), c.designed);
        }
        // A free area that starts 32 pixels down. Its sides are smaller than those of the three
        // designed sizes (1024 < 1160, 568 < 760), so width and height are both reduced, and the
        // offset does not count towards the height.
        mc::detail::ScopedScreenArea screen(QRect(0, 32, 1024, 568));
        EXPECT_EQ(c.make()->size(), QSize(1024, 568));
    }
}

TEST_F(ActionDialogTest, MinimumWidthFitsANarrowScreen) {
    mc::set_interface_scale_percent(150);
    mc::detail::ScopedScreenArea narrow(QRect(0, 0, 800, 600));
    // At 150 percent the designed 560 becomes 840, wider than this area, so the limit of 800 wins
    // over the scaled width.
    EXPECT_EQ(mc::ActionDialog(spec_with_actions()).minimumWidth(), 800);
}

}  // namespace

// Qt widgets need a QApplication before the first one is constructed, which GoogleTest's stock
// main does not create. The runner's return value becomes the exit status.
int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
