// The probe tools' dialogs driven as a user drives them: the preparation choice, the probe
// selection (conversions, bounds, suggestions, background previews) and the highlight review.
#include <atomic>
#include <cmath>
#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSemaphore>
#include <QSpinBox>
#include <QSplitter>
#include <QTest>
#include <QThreadPool>

#include "morvane_capture/errors.h"
#include "morvane_capture/ui/probe_tools.h"
#include "morvane_capture/ui/theme.h"
#include "probe_test_support.h"
#include "support/test_paths.h"
#include "ui_test_support.h"

namespace ui = morvane_capture::ui;
namespace mc = morvane_capture;
namespace fs = std::filesystem;
using mc::HighlightPosition;
using mc::ProbeHighlight;
using ui::testing::Box;
using ui::testing::PromptLog;
using ui::testing::rgb_image;

namespace {

// Runs the calibration choice, probe selection and highlight review dialogs through their real
// widgets and checks the controls, the stored results and the message boxes. SelectionFakes and
// PromptLog replace image loading, circle suggestion and prompts, so the tests decide every answer
// and no modal box stops them. The selection dialog keeps its circle in two scales: the view works
// in display pixels and the boxes in capture pixels. Background previews are held at a semaphore;
// after releasing it a test waits for the pool and then lets events run, because results are
// applied on the dialog's thread. The review tests instead write real preview files to a temporary
// folder and break some of them on purpose.
QPushButton* button_with_text(const QWidget& parent, const QString& text) {
    for (QPushButton* b : parent.findChildren<QPushButton*>()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

// Delivers the event synchronously, so its effects can be checked as soon as this returns and the
// event may live on the stack. `buttons` is the state after the event: a release of the last
// button passes NoButton.
void send_mouse(QWidget* target, QEvent::Type type, QPointF position, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent event(type, position, target->mapToGlobal(position), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &event);
}

// Converts a scene position to a viewport pixel with the view's current transform, so the dialog
// must be laid out and the picture shown before the call.
void click_scene(QGraphicsView* view, QPointF scene) {
    const QPoint p = view->mapFromScene(scene);
    send_mouse(view->viewport(), QEvent::MouseButtonPress, p, Qt::LeftButton, Qt::LeftButton);
    send_mouse(view->viewport(), QEvent::MouseButtonRelease, p, Qt::LeftButton, Qt::NoButton);
}

// Replaces the spin box's text by `text` as typed keys.
void type_into(QSpinBox* box, const QString& text) {
    // Keys go straight to the line edit inside the spin box. Typing does not end the edit, so a
    // test that needs the value committed sends Return itself.
    QLineEdit* edit = box->findChild<QLineEdit*>();
    // With the old text selected the first key replaces it; otherwise the digits would be inserted
    // into the number already there.
    edit->selectAll();
    QTest::keyClicks(edit, text);
}

// ---------------------------------------------------------------- preparation choice

class ChoiceTest : public ::testing::Test {
protected:
    ui::testing::IsolatedSettings settings;
};

TEST_F(ChoiceTest, TextsRoundTrip) {
    for (auto [choice, text] : std::vector<std::pair<ui::CalibrationChoice, const char*>>{
             {ui::CalibrationChoice::CREATE_MASK, "create-mask"},
             {ui::CalibrationChoice::CHOOSE_MASK, "choose-mask"},
             {ui::CalibrationChoice::CHOOSE_LIGHTS, "choose-lights"},
             {ui::CalibrationChoice::CANCEL, "cancel"}}) {
        EXPECT_EQ(ui::to_string(choice), text);
        EXPECT_EQ(ui::calibration_choice_from_string(text), choice);
    }
    // Matching is case sensitive, and an unknown text throws instead of falling back to one of the
    // choices.
    EXPECT_THROW(ui::calibration_choice_from_string("Cancel"), std::invalid_argument);
}

TEST_F(ChoiceTest, EachButtonGivesItsChoiceAndEscapeCancels) {
    const fs::path dataset = "/data/scans/Coin <7> & co";
    // The texts must match in full, line break included, because button_with_text compares whole
    // strings.
    const std::vector<std::pair<QString, ui::CalibrationChoice>> buttons = {
        {"Create a probe mask and review highlights\nSelect the sphere, detect highlights, then verify every image.",
         ui::CalibrationChoice::CREATE_MASK},
        {"Use an existing probe mask\nCopy a prepared mask here, then detect and review its highlights.",
         ui::CalibrationChoice::CHOOSE_MASK},
        {"Use an existing light calibration\nImport Morvane JSON calibration or a legacy lights.txt file.",
         ui::CalibrationChoice::CHOOSE_LIGHTS},
    };
    for (const auto& [text, choice] : buttons) {
        // A click ends the dialog, so every button gets a fresh one.
        ui::MissingCalibrationDialog dialog(dataset, 24);
        dialog.show();
        QPushButton* button = button_with_text(dialog, text);
        ASSERT_NE(button, nullptr) << text.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.choice(), choice);
        EXPECT_EQ(dialog.choice(), choice);  // reads do not change it
    }
    ui::MissingCalibrationDialog dialog(dataset, 24);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    // Leaving without pressing a method button reads as CANCEL, so a caller can use choice()
    // without looking at the result first.
    EXPECT_EQ(dialog.choice(), ui::CalibrationChoice::CANCEL);
    ASSERT_NE(button_with_text(dialog, "Not now"), nullptr);
    // As the default button, \"Not now\" takes a Return press, so a stray Return starts no
    // preparation.
    EXPECT_TRUE(button_with_text(dialog, "Not now")->isDefault());
}

TEST_F(ChoiceTest, ShowsTheFolderByNameAndByPathAsPlainText) {
    // For a path that ends in a separator, filename() is empty, so the dialog has to find the
    // folder name another way.
    const fs::path dataset = "/data/scans/Coin <7> & co/";  // a trailing separator still names the folder
    ui::MissingCalibrationDialog dialog(dataset, 1);
    EXPECT_EQ(dialog.windowTitle(), "Prepare light calibration");
    QStringList texts;
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        texts << label->text();
        // Labels that detect their format could read \"<7>\" as a tag and \"&\" as an entity; any
        // label that shows the name must therefore be set to plain text.
        if (label->text().contains("Coin")) {
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
        }
    }
    // The sentence has one fixed form, so a count of 1 still reads \"1 capture images\".
    EXPECT_TRUE(texts.contains("Coin <7> & co contains 1 capture images, but no usable light directions are available "
                               "yet. Select a preparation method below."));
    EXPECT_TRUE(texts.contains("/data/scans/Coin <7> & co/"));
    for (const char* text : {"SETUP NEEDED", "Choose how to prepare the lighting", "DATASET", "PREPARATION METHOD"}) {
        EXPECT_TRUE(texts.contains(text)) << text;
    }
}

// ---------------------------------------------------------------- probe selection dialog

// Fakes of the preview loaders and the suggestion: display images of a chosen size, a
// suggestion that answers what the test says and counts its calls.
struct SelectionFakes {
    // Display and capture sizes differ by a factor of 4, so a value given in the wrong scale shows
    // up at once in the tests.
    QSize display{1500, 1000};
    QSize capture{6000, 4000};
    // In display pixels, as the suggestion is made on the display image; empty means nothing was
    // found.
    std::optional<ui::Circle> suggestion;
    bool suggestion_throws = false;
    int suggestions = 0;
    // When false the quick loader answers nothing, which sends the dialog to the background
    // loader.
    bool quick = true;
    PromptLog log;

    // The lambdas refer to this object, so it must outlive any dialog that uses them. In return,
    // fields changed after the dialog was built affect its next call.
    ui::ProbeToolServices services() {
        ui::ProbeToolServices s;
        s.prompts = log.prompts();
        s.previews.quick = [this](const fs::path&) -> std::optional<ui::PreviewResult> {
            if (!quick) return std::nullopt;
            return ui::PreviewResult{rgb_image(display.width(), display.height()), capture};
        };
        s.calibration.suggest_probe_circle = [this](const cv::Mat& image) -> std::optional<ui::Circle> {
            ++suggestions;
            // The suggestion must be given the reduced display image, never one of capture size.
            EXPECT_EQ(image.cols, display.width());
            EXPECT_EQ(image.rows, display.height());
            if (suggestion_throws) throw std::runtime_error("OpenCV(4.6.0) error: (-215:Assertion failed)");
            return suggestion;
        };
        return s;
    }
};

class SelectionTest : public ::testing::Test {
protected:
    ui::testing::IsolatedSettings settings;
    SelectionFakes fakes;
    // These files need not exist: the fakes answer without opening them, and just the file names
    // matter.
    const std::vector<fs::path> images{"/data/set/a.jpg", "/data/set/b.jpg"};

    // The circle in capture pixels, as the boxes show it.
    static std::vector<int> boxes(const ui::ProbeSelectionDialog& d) {
        return {d.center_x->value(), d.center_y->value(), d.radius->value()};
    }
    // The circle in display pixels, unrounded, as the view holds it.
    static void expect_circle(const ui::ProbeCircleView& view, ui::Circle expected) {
        EXPECT_DOUBLE_EQ(view.circle().x, expected.x);
        EXPECT_DOUBLE_EQ(view.circle().y, expected.y);
        EXPECT_DOUBLE_EQ(view.circle().r, expected.r);
    }
};

TEST_F(SelectionTest, ASuggestionIsShownInCapturePixels) {
    fakes.suggestion = ui::Circle{750, 500, 60};
    ui::ProbeSelectionDialog dialog("/data/set", images, nullptr, fakes.services());
    EXPECT_EQ(dialog.windowTitle(), "Create spherical probe mask");
    EXPECT_EQ(fakes.suggestions, 1);
    // The suggested (750, 500, 60) times 4.
    EXPECT_EQ(boxes(dialog), (std::vector<int>{3000, 2000, 240}));
    EXPECT_EQ(dialog.center_x->maximum(), 6000);
    EXPECT_EQ(dialog.center_y->maximum(), 4000);
    // A circle cannot be wider than the shorter side, so the radius ends at 4000 / 2.
    EXPECT_EQ(dialog.radius->maximum(), 2000);
    expect_circle(*dialog.view, {750, 500, 60});
    EXPECT_TRUE(dialog.create_button->isEnabled());
    // A suggestion counts as an established circle, so it can be accepted without any edit.
    EXPECT_TRUE(dialog.has_user_selection());
    EXPECT_EQ(dialog.preview_status->text(),
              "Suggested from the image. Check that the circle follows the reflective sphere.");
    EXPECT_FALSE(dialog.preview_status->isHidden());
    EXPECT_EQ(dialog.selected_geometry(), (mc::ProbeGeometry{{6000, 4000}, {3000.0, 2000.0}, 240.0}));
    EXPECT_EQ(dialog.preview_request_id(), 0);  // the quick path numbers nothing
}

TEST_F(SelectionTest, WithoutASuggestionAPlaceholderWaitsForTheUser) {
    ui::ProbeSelectionDialog dialog("/data/set", images, nullptr, fakes.services());
    // The placeholder sits in the middle with an eighth of the height as radius: 4000 / 8 = 500.
    // Create stays off, so it cannot be saved by accident.
    EXPECT_EQ(boxes(dialog), (std::vector<int>{3000, 2000, 500}));
    EXPECT_FALSE(dialog.create_button->isEnabled());
    EXPECT_FALSE(dialog.has_user_selection());
    EXPECT_EQ(dialog.preview_status->text(),
              "No reliable probe suggestion found. Move and resize the circle around the reflective sphere.");
    // Another capture is analysed again, since no circle is established yet.
    dialog.image_combo->setCurrentIndex(1);
    EXPECT_EQ(fakes.suggestions, 2);
    // An edit in a box establishes the circle: Create comes on, the status goes.
    dialog.radius->setValue(450);
    EXPECT_TRUE(dialog.create_button->isEnabled());
    EXPECT_TRUE(dialog.preview_status->isHidden());
    // 450 capture pixels are 112.5 display pixels; the view keeps the fraction.
    expect_circle(*dialog.view, {750, 500, 112.5});
    // "Suggest circle again" without a finding leaves the established circle.
    dialog.suggest_button->click();
    // The status line returns to report the failed search, but the circle and the Create button
    // stay as the user left them.
    EXPECT_EQ(boxes(dialog), (std::vector<int>{3000, 2000, 450}));
    EXPECT_TRUE(dialog.create_button->isEnabled());
    EXPECT_FALSE(dialog.preview_status->isHidden());
    // With a finding it replaces even an edited circle; a new capture then keeps it unanalysed.
    fakes.suggestion = ui::Circle{100, 200, 30};
    dialog.suggest_button->click();
    EXPECT_EQ(boxes(dialog), (std::vector<int>{400, 800, 120}));
    dialog.image_combo->setCurrentIndex(0);
    // Four calls: on opening, on the first change of capture and for the two button presses. The
    // change back adds none because a circle is now established.
    EXPECT_EQ(fakes.suggestions, 4);
    EXPECT_EQ(boxes(dialog), (std::vector<int>{400, 800, 120}));
}

TEST_F(SelectionTest, OneFactorServesBothAxes) {
    fakes.display = {1333, 1000};
    fakes.capture = {4000, 3000};
    ui::ProbeSelectionDialog dialog("/data/set", images, nullptr, fakes.services());
    // The factor is 4000 / 1333, about 3.00075, for both axes. The centre 1500 is therefore
    // 499.875 in the view, where a separate factor of 3 for y would give 500.
    EXPECT_EQ(boxes(dialog), (std::vector<int>{2000, 1500, 375}));
    expect_circle(*dialog.view, {666.5, 499.875, 124.96875});
    // f = 4000 / 1333 also for y: 999 * f = 2997.75 -> 2998.
    dialog._view_selection_changed(666.5, 999, 20);
    // A separate factor for y would give 999 * 3 = 2997.
    EXPECT_EQ(dialog.center_y->value(), 2998);
    EXPECT_TRUE(dialog.create_button->isEnabled());
    // Halves go to the even neighbour, and a radius stays at least 1.
    dialog._set_original_controls(2.5, 3.5, 1.4);
    // 2.5 becomes 2, 3.5 becomes 4 and the radius 1.4 becomes 1.
    EXPECT_EQ(boxes(dialog), (std::vector<int>{2, 4, 1}));
}

TEST_F(SelectionTest, CreateChecksTheWholeCircleIsInside) {
    ui::ProbeSelectionDialog dialog("/data/set", images, nullptr, fakes.services());
    dialog.show();
    struct Case {
        int x, y, r;
        bool accepted;
    };
    // At (100, 100) a radius of 101 reaches -1, and at (5900, 3900) it reaches 6001 and 4001; a
    // radius of 100 just touches the border and is allowed. The last case passes because the box
    // raises 0 to 1.
    for (const Case& c : std::vector<Case>{{100, 100, 101, false}, {5900, 3900, 101, false}, {100, 100, 100, true},
                                           {5900, 3900, 100, true}, {3000, 2000, 0, true}}) {
        fakes.log.boxes.clear();
        // An accepted case leaves its result behind and hides the dialog, so both are reset before
        // the next one.
        dialog.setResult(QDialog::Rejected);
        dialog.show();
        dialog.center_x->setValue(c.x);
        dialog.center_y->setValue(c.y);
        dialog.radius->setValue(c.r);
        dialog.create_button->click();
        EXPECT_EQ(dialog.result() == QDialog::Accepted, c.accepted) << c.x << " " << c.y << " " << c.r;
        if (c.accepted) {
            EXPECT_TRUE(fakes.log.boxes.empty());
        } else {
            // A refused circle gives exactly one warning and leaves the dialog open, so the user
            // can correct it.
            EXPECT_EQ(fakes.log.boxes,
                      (std::vector<Box>{{"warning", "Probe selection", "Keep the complete probe circle inside the image"}}));
            EXPECT_TRUE(dialog.isVisible());
        }
    }
}

TEST_F(SelectionTest, ReturnInASpinBoxCommitsAndPressesNothing) {
    fakes.suggestion = ui::Circle{750, 500, 60};
    ui::ProbeSelectionDialog dialog("/data/set", images, nullptr, fakes.services());
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
        // In a QDialog, Return presses the default button, and auto-default buttons can take that
        // part. With neither set, Return in a box can only end the edit.
        EXPECT_FALSE(b->autoDefault()) << b->text().toStdString();
        EXPECT_FALSE(b->isDefault()) << b->text().toStdString();
    }
    dialog.radius->setFocus();
    type_into(dialog.radius, "150");
    QTest::keyClick(dialog.radius->findChild<QLineEdit*>(), Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());
    // Rejected is also the result of a dialog that has not finished; together with the visible
    // window it means that nothing was pressed.
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(dialog.radius->value(), 150);
    EXPECT_EQ(fakes.suggestions, 1);  // "Suggest circle again" did not fire
    // 150 / 4 = 37.5 display pixels: the typed value reached the view.
    expect_circle(*dialog.view, {750, 500, 37.5});
    QTest::keyClick(dialog.radius->findChild<QLineEdit*>(), Qt::Key_Escape);
    // The spin box lets Escape through, so the dialog still closes by keyboard.
    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST_F(SelectionTest, AFailingSuggestionIsNoSuggestion) {
    fakes.suggestion_throws = true;
    // An optional lets the dialog be built inside the no-throw check and still be used after it.
    std::optional<ui::ProbeSelectionDialog> dialog;
    ASSERT_NO_THROW(dialog.emplace("/data/set", images, nullptr, fakes.services()));
    EXPECT_EQ(boxes(*dialog), (std::vector<int>{3000, 2000, 500}));
    EXPECT_FALSE(dialog->create_button->isEnabled());
    EXPECT_EQ(dialog->preview_status->text(),
              "No reliable probe suggestion found. Move and resize the circle around the reflective sphere.");
    dialog->suggest_button->click();
    // The failure is treated like an empty answer even when the user asked for the search, so no
    // error box appears.
    EXPECT_TRUE(fakes.log.boxes.empty());
    EXPECT_FALSE(dialog->create_button->isEnabled());
}

TEST_F(SelectionTest, AnEmptyCaptureListLoadsNothing) {
    ui::ProbeSelectionDialog dialog("/data/set", {}, nullptr, fakes.services());
    EXPECT_EQ(dialog.image_combo->count(), 0);
    EXPECT_TRUE(dialog.view->image_rect().isEmpty());
    EXPECT_EQ(fakes.suggestions, 0);
    // Without a picture nothing narrows the coordinate boxes, which keep their wide opening range.
    EXPECT_EQ(dialog.center_x->maximum(), 1000000);
}

TEST_F(SelectionTest, TheMaskPathAndStatusAreShownAsPlainText) {
    ui::ProbeSelectionDialog dialog("/data/<b>set</b>", images, nullptr, fakes.services());
    bool found = false;
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->property("role") == "path") {
            found = true;
            EXPECT_EQ(label->text(), "/data/<b>set</b>/probe_mask.png");
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
    // Without this flag the test would pass even if no label carried the \"path\" role.
    EXPECT_TRUE(found);
    EXPECT_EQ(dialog.preview_status->textFormat(), Qt::PlainText);
}

// The status sentences are long: on one line they widened the side panel and shrank the
// picture to about a quarter of the width at 150 %. Wrapped, they need height instead, which
// the panel's contents take by scrolling rather than by squeezing what the panel holds.
TEST_F(SelectionTest, ALongStatusKeepsTheViewsShare) {
    // The theme changes the whole application, so the font is kept here and put back at the end
    // for the tests that follow.
    const QFont font = QApplication::font();
    for (int scale : {100, 150}) {
        SCOPED_TRACE(scale);
        ui::apply_theme(*qApp, scale, "dark");
        ui::ProbeSelectionDialog dialog("/data/set", images, nullptr, fakes.services());
        dialog.resize(1180, 760);
        dialog.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        // The view is a direct child of the splitter, whose second widget is the side panel.
        auto* splitter = qobject_cast<QSplitter*>(dialog.view->parentWidget());
        ASSERT_NE(splitter, nullptr);
        QWidget* panel = splitter->widget(1);
        auto* area = panel->findChild<QScrollArea*>();
        ASSERT_NE(area, nullptr);
        for (const QString& status :
             {QString("No reliable probe suggestion found. Move and resize the circle around the reflective sphere."),
              QString("Suggested from the image. Check that the circle follows the reflective sphere. ").repeated(3)}) {
            dialog.preview_status->setText(status);
            dialog.preview_status->show();
            // A new text only posts a layout request; the sizes below are right once that request
            // has been handled.
            QApplication::processEvents();
            // The view gets at least three quarters of the width that the two share.
            EXPECT_GE(dialog.view->width(), 3 * panel->width()) << dialog.view->width() << " " << panel->width();
            EXPECT_LE(dialog.preview_status->width(), area->viewport()->width());
            // Nothing in the panel is squeezed: its contents have the height they need.
            QWidget* contents = dialog.preview_status->parentWidget();
            // Wrapped text needs more height at a given width, so the check asks the layout for
            // the height at the width it really has.
            EXPECT_GE(contents->height(), contents->layout()->heightForWidth(contents->width()));
        }
    }
    qApp->setStyleSheet({});
    QApplication::setFont(font);
}

// A radius of 0 would be refused by the mask writer only after the dialog closed, and the
// circle would be lost: the box never holds less than 1.
TEST_F(SelectionTest, TheRadiusIsAtLeastOne) {
    ui::ProbeSelectionDialog empty("/data/set", {}, nullptr, fakes.services());
    // The minimum has to be set when the box is made, since with no captures no picture ever sets
    // the range.
    EXPECT_EQ(empty.radius->minimum(), 1);  // before any picture
    EXPECT_EQ(empty.radius->value(), 1);

    ui::ProbeSelectionDialog dialog("/data/set", images, nullptr, fakes.services());
    EXPECT_EQ(dialog.radius->minimum(), 1);
    EXPECT_EQ(dialog.radius->maximum(), 2000);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    dialog.radius->setFocus();
    type_into(dialog.radius, "0");
    QTest::keyClick(dialog.radius->findChild<QLineEdit*>(), Qt::Key_Return);
    // Typed text below the minimum is not a valid value, so on Return the spin box goes back to
    // its previous one. A value set by code is raised to the minimum instead, as the next check
    // shows.
    EXPECT_EQ(dialog.radius->value(), 500);  // refused: the circle stays
    dialog.radius->setValue(0);
    EXPECT_EQ(dialog.radius->value(), 1);
    // A capture too small for any circle keeps the minimum.
    dialog._apply_loaded_image(rgb_image(1, 1), QSize(1, 1));
    // Half of a 1 pixel side is 0, so a maximum taken from it unchecked would fall below the
    // minimum.
    EXPECT_EQ(dialog.radius->minimum(), 1);
    EXPECT_EQ(dialog.radius->value(), 1);
}

// A background loader held at a semaphore, so a test sees the loading state and decides when
// each load ends. Each call answers a capture one pixel wider than the last.
struct BlockedLoader {
    // Starts with no permits, so a load blocks until the test releases one; a load never released
    // would keep the pool's waitForDone from returning.
    QSemaphore gate;
    // Atomic because the loader runs on pool threads while the test reads the count and sets the
    // failure flag.
    std::atomic<int> calls{0};
    std::atomic<bool> fail{false};
    ui::PreviewLoader loader() {
        return [this](const fs::path&) {
            // Numbered before the wait, so the width tells which call gave a result: 6001 for the
            // first, 6002 for the second.
            const int call = ++calls;
            gate.acquire();
            // Read after the gate opens, so a test must set the flag before it releases the
            // permit.
            if (fail) throw std::runtime_error("Cannot decode b.jpg: truncated file");
            return ui::PreviewResult{rgb_image(1500, 1000), QSize(6000 + call, 4000)};
        };
    }
};

// Services whose every capture takes the background path through `blocked`.
ui::ProbeToolServices background_only(SelectionFakes& fakes, BlockedLoader& blocked) {
    fakes.quick = false;
    ui::ProbeToolServices services = fakes.services();
    services.previews.full = blocked.loader();
    return services;
}

TEST_F(SelectionTest, BackgroundLoadsShowTheLoadingStateAndDropStaleResults) {
    BlockedLoader blocked;
    ui::ProbeSelectionDialog dialog("/data/set", images, nullptr, background_only(fakes, blocked));
    // Numbering starts at 1 with the load made by the constructor; 0 means that no background load
    // was ever started.
    EXPECT_EQ(dialog.preview_request_id(), 1);
    EXPECT_EQ(dialog.pending_preview_tasks(), 1u);
    for (QWidget* w : std::vector<QWidget*>{dialog.image_combo, dialog.view, dialog.suggest_button,
                                            dialog.zoom_probe_button, dialog.create_button}) {
        EXPECT_FALSE(w->isEnabled());
    }
    // The number boxes stay enabled while the controls that need the new picture are off.
    for (QWidget* w : std::vector<QWidget*>{dialog.center_x, dialog.center_y, dialog.radius}) EXPECT_TRUE(w->isEnabled());
    EXPECT_FALSE(dialog.preview_progress->isHidden());
    EXPECT_EQ(dialog.preview_status->text(), QString::fromUtf8("Preparing a.jpg preview\u2026"));

    // A second request makes the first one stale.
    dialog._load_current_image(0);
    EXPECT_EQ(dialog.preview_request_id(), 2);
    // One permit for each load, the stale one included, since both are still waiting at the gate.
    blocked.gate.release(2);
    // This waits for the pool threads alone; their results still have to be delivered to the
    // dialog, which takes the event processing in the wait below.
    QThreadPool::globalInstance()->waitForDone();
    ASSERT_TRUE(ui::testing::wait_until([&] { return dialog.pending_preview_tasks() == 0u; }))
        << "awaited no pending preview, saw " << dialog.pending_preview_tasks();
    EXPECT_EQ(dialog.original_size.height(), 4000);
    // Whichever finished first, the one applied is request 2's; request 1's was dropped.
    const int applied_width = dialog.original_size.width();
    // The pool does not fix which request enters the loader first, so request 2 may hold either
    // call number.
    EXPECT_TRUE(applied_width == 6001 || applied_width == 6002);
    // A report that carries an old request number is ignored even when it arrives after the
    // current one.
    dialog._preview_loaded(1, rgb_image(100, 100), QSize(100, 100));
    EXPECT_EQ(dialog.original_size.width(), applied_width);
    EXPECT_TRUE(dialog.image_combo->isEnabled());
    EXPECT_TRUE(dialog.preview_progress->isHidden());
}

TEST_F(SelectionTest, AFailedLoadKeepsThePreviousPictureAndSaysWhy) {
    BlockedLoader blocked;
    ui::ProbeToolServices services = fakes.services();
    // Only a.jpg has a quick preview, so the dialog opens with a picture and the change to b.jpg
    // goes through the background loader.
    services.previews.quick = [&](const fs::path& path) -> std::optional<ui::PreviewResult> {
        if (path.filename() == "a.jpg") return ui::PreviewResult{rgb_image(1500, 1000), QSize(6000, 4000)};
        return std::nullopt;
    };
    services.previews.full = blocked.loader();
    ui::ProbeSelectionDialog dialog("/data/set", images, nullptr, services);
    // Changes the radius from the placeholder's 500, so the check below can tell a kept circle
    // from a freshly placed one.
    dialog.radius->setValue(300);
    blocked.fail = true;
    dialog.image_combo->setCurrentIndex(1);
    blocked.gate.release();
    QThreadPool::globalInstance()->waitForDone();
    // The box is raised on the dialog's thread once the report is delivered, which may be after
    // the pool has finished.
    ASSERT_TRUE(ui::testing::wait_until([&] { return fakes.log.boxes.size() == 1u; }))
        << "awaited one message box, saw " << fakes.log.boxes.size();
    EXPECT_EQ(fakes.log.boxes[0],
              (Box{"critical", "Reference image",
                   "Could not prepare b.jpg for probe selection:\n\nCannot decode b.jpg: truncated file"}));
    EXPECT_EQ(dialog.preview_status->text(), "Preview could not be prepared");
    EXPECT_TRUE(dialog.image_combo->isEnabled());
    EXPECT_TRUE(dialog.view->isEnabled());
    // The list and the view stay usable so the user can choose another capture, while suggesting,
    // zooming and creating are off because the chosen capture is not the one shown.
    EXPECT_FALSE(dialog.suggest_button->isEnabled());
    EXPECT_FALSE(dialog.zoom_probe_button->isEnabled());
    EXPECT_FALSE(dialog.create_button->isEnabled());
    EXPECT_EQ(dialog.original_size, QSize(6000, 4000));
    EXPECT_EQ(dialog.radius->value(), 300);
    // An edit on the previous picture makes the circle usable again.
    dialog.view->set_circle(700, 500, 50, true);
    EXPECT_TRUE(dialog.create_button->isEnabled());
    // The edit brings back Create but not the suggestion.
    EXPECT_FALSE(dialog.suggest_button->isEnabled());
}

// The dialog goes away while its loader still runs: the task finishes on the pool and its
// report reaches nobody (run under the address sanitizer).
TEST_F(SelectionTest, ADestroyedDialogOutlivesNoTask) {
    BlockedLoader blocked;
    const ui::ProbeToolServices services = background_only(fakes, blocked);
    {
        // The gate is still closed when this dialog is destroyed, so a destructor that waited for
        // its task would hang here.
        ui::ProbeSelectionDialog dialog("/data/set", images, nullptr, services);
        EXPECT_EQ(dialog.pending_preview_tasks(), 1u);
    }
    blocked.gate.release();
    QThreadPool::globalInstance()->waitForDone();
    // Deferred deletions are not part of an ordinary delivery of posted events and have to be
    // asked for by type.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::sendPostedEvents();  // whatever the finished task reported
    EXPECT_EQ(blocked.calls, 1);
    // A delivered result would have started a suggestion, so zero calls show that none was
    // applied.
    EXPECT_EQ(fakes.suggestions, 0);
}

// ---------------------------------------------------------------- highlight review dialog

class ReviewTest : public ::testing::Test {
protected:
    ui::testing::IsolatedSettings settings;
    mc::testing::TempDir dir;
    PromptLog log;
    // The reason given for a preview that is not there, in the user's language.
    const QString no_such_file = ui::testing::system_reason(std::errc::no_such_file_or_directory);

    // Builds one review record and, unless `preview` is false, its preview file; with false the
    // path names a file that does not exist. With the default side the tests rely on a probe
    // circle around (100, 100) with radius 100. The preview name keeps the full image name, so
    // \"b.jpg\" gives \"p_b.jpg.jpg\".
    ProbeHighlight frame(const std::string& name, HighlightPosition automatic, int side = 200, bool preview = true) {
        const fs::path preview_path = dir / ("p_" + name + ".jpg");
        if (preview) ui::testing::write_preview(preview_path, side);
        return ProbeHighlight{dir / name, preview_path, automatic, {side, side}, 200.0};
    }
    // A row is a two-character mark, a two-digit number counted from 1 and the file name; the mark
    // is \"* \" for an adjusted frame and blank otherwise.
    static QString row(const ui::HighlightReviewDialog& d, int i) { return d.frame_list->item(i)->text(); }
};

TEST_F(ReviewTest, OpensOnTheFirstFrameWithNothingAdjusted) {
    ui::HighlightReviewDialog dialog({frame("a.jpg", {100, 100}), frame("b.jpg", {120, 90}), frame("c.jpg", {80, 80})},
                                     nullptr, log.prompts());
    EXPECT_EQ(dialog.windowTitle(), "Review detected probe highlights");
    EXPECT_EQ(dialog.frame_counter->text(), "Image 1 of 3");
    EXPECT_EQ(dialog.frame_name->text(), "a.jpg");
    // A spot in the middle of the sphere points straight at the camera: no x or y, z = 1.
    EXPECT_EQ(dialog.vector_label->text(), "Direction  +0.0000  +0.0000  +1.0000");
    EXPECT_FALSE(dialog.previous_button->isEnabled());
    EXPECT_TRUE(dialog.next_button->isEnabled());
    EXPECT_EQ(row(dialog, 0), "  01  a.jpg");
    EXPECT_EQ(row(dialog, 2), "  03  c.jpg");
    EXPECT_EQ(dialog.adjusted, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(dialog.positions, (std::vector<HighlightPosition>{{100, 100}, {120, 90}, {80, 80}}));
    EXPECT_NE(button_with_text(dialog, "Save 3 light directions"), nullptr);
    for (QLabel* label : {dialog.frame_name, dialog.vector_label, dialog.frame_counter}) {
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    }
    for (QPushButton* b : dialog.findChildren<QPushButton*>()) EXPECT_FALSE(b->autoDefault());
    dialog.next_button->click();
    dialog.next_button->click();
    EXPECT_EQ(dialog.frame_counter->text(), "Image 3 of 3");
    EXPECT_TRUE(dialog.previous_button->isEnabled());
    EXPECT_FALSE(dialog.next_button->isEnabled());
    // The button is off on the last frame, so the click does nothing and the row stays at 2.
    dialog.next_button->click();  // past the end: nothing
    EXPECT_EQ(dialog.frame_list->currentRow(), 2);

    ui::HighlightReviewDialog single({frame("a.jpg", {100, 100})}, nullptr, log.prompts());
    EXPECT_FALSE(single.previous_button->isEnabled());
    EXPECT_FALSE(single.next_button->isEnabled());
    EXPECT_NE(button_with_text(single, "Save 1 light directions"), nullptr);
    EXPECT_TRUE(log.boxes.empty());
}

TEST_F(ReviewTest, AClickRecordsTheHotSpotAndItsDirection) {
    ui::HighlightReviewDialog dialog({frame("a.jpg", {100, 100}), frame("b.jpg", {100, 100})}, nullptr, log.prompts());
    dialog.resize(1160, 760);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    click_scene(dialog.view, {150, 100});
    EXPECT_EQ(dialog.positions[0], (HighlightPosition{150, 100}));
    EXPECT_EQ(dialog.adjusted, (std::vector<bool>{true, false}));
    EXPECT_EQ(row(dialog, 0), "* 01  a.jpg");
    EXPECT_EQ(dialog.highlight_x->value(), 150);
    EXPECT_EQ(dialog.highlight_y->value(), 100);
    // x is (150 - 100) / 100 = 0.5 and y is 0, so z = sqrt(1 - 0.25) = 0.8660.
    EXPECT_EQ(dialog.vector_label->text(), "Direction  +0.5000  +0.0000  +0.8660");
    EXPECT_EQ(dialog.vector_label->property("status").toString(), "");
    // Back on the automatic position the mark goes.
    click_scene(dialog.view, {100, 100});
    EXPECT_EQ(row(dialog, 0), "  01  a.jpg");
    // Adjusted means different from the automatic position, not touched: going back to that
    // position clears the flag.
    EXPECT_EQ(dialog.adjusted, (std::vector<bool>{false, false}));
    // Arrow keys in the view move by one, or ten with Shift.
    dialog.view->setFocus();
    QTest::keyClick(dialog.view, Qt::Key_Left, Qt::ShiftModifier);
    QTest::keyClick(dialog.view, Qt::Key_Down);
    // Shift with Left takes x from 100 to 90, and Down takes y from 100 to 101.
    EXPECT_EQ(dialog.positions[0], (HighlightPosition{90, 101}));
    // Downwards counts as positive y: (-0.10, 0.01) leaves z = sqrt(1 - 0.0101) = 0.9949.
    EXPECT_EQ(dialog.vector_label->text(), "Direction  -0.1000  +0.0100  +0.9949");
    // Reset restores the automatic spot and shows the frame again, fitted.
    dialog.view->scale(3, 3);
    button_with_text(dialog, "Reset automatic detection")->click();
    EXPECT_EQ(dialog.positions[0], (HighlightPosition{100, 100}));
    EXPECT_FALSE(dialog.adjusted[0]);
    EXPECT_EQ(row(dialog, 0), "  01  a.jpg");
    EXPECT_TRUE(dialog.view->is_fitted());
    EXPECT_EQ(dialog.highlight_x->value(), 100);
    // Save accepts when every frame gives a direction.
    button_with_text(dialog, "Save 2 light directions")->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(log.boxes.empty());
}

TEST_F(ReviewTest, TypedCoordinatesCommitOnReturnAndPressNothing) {
    ui::HighlightReviewDialog dialog({frame("a.jpg", {100, 100})}, nullptr, log.prompts());
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    dialog.highlight_x->setFocus();
    type_into(dialog.highlight_x, "150");
    // Typing alone records nothing: otherwise the intermediate values 1 and 15 would move the
    // marker on the way to 150.
    EXPECT_EQ(dialog.positions[0], (HighlightPosition{100, 100}));
    EXPECT_EQ(dialog.view->marker(), QPointF(100, 100));
    QTest::keyClick(dialog.highlight_x->findChild<QLineEdit*>(), Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());
    // Return in the box must not reach a button, since Save would close the dialog.
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(dialog.positions[0], (HighlightPosition{150, 100}));
    EXPECT_TRUE(dialog.adjusted[0]);
    // A point outside the probe circle is placed on the line towards it, R - 1 from the centre,
    // and both boxes then show where it went.
    type_into(dialog.highlight_y, "10");
    QTest::keyClick(dialog.highlight_y->findChild<QLineEdit*>(), Qt::Key_Return);
    // The offset (50, -90) has length 102.96, beyond the radius of 100. Scaled to 99 it is (48.08,
    // -86.54), so the spot goes to (148, 13).
    const double d = std::hypot(50.0, 90.0);
    const HighlightPosition placed{static_cast<int64_t>(std::nearbyint(100 + 50 * 99 / d)),
                                   static_cast<int64_t>(std::nearbyint(100 - 90 * 99 / d))};
    EXPECT_EQ(dialog.positions[0], placed);
    EXPECT_EQ(dialog.highlight_x->value(), placed.x);
    EXPECT_EQ(dialog.highlight_y->value(), placed.y);
    EXPECT_TRUE(dialog.isVisible());
}

TEST_F(ReviewTest, AHotSpotOffTheSphereIsShownAsDangerAndRefusedOnSave) {
    // The first spot lies 141 pixels from the centre of a circle of radius 100; the second frame
    // has a preview of just 64 pixels a side.
    ui::HighlightReviewDialog dialog({frame("a.jpg", {0, 0}), frame("b.jpg", {100, 100}, 64)}, nullptr, log.prompts());
    // The marker is drawn inside, but the record keeps the automatic spot.
    EXPECT_LT(std::hypot(dialog.view->marker().x() - 100, dialog.view->marker().y() - 100), 100.0);
    // Moving the marker for display must not count as an edit, or opening the dialog would quietly
    // change the detected position.
    EXPECT_EQ(dialog.positions[0], (HighlightPosition{0, 0}));
    EXPECT_EQ(dialog.highlight_x->value(), 0);
    EXPECT_EQ(dialog.vector_label->text(), "Selected probe highlight lies outside the spherical mask");
    EXPECT_EQ(dialog.vector_label->property("status").toString(), "danger");
    dialog.show();
    button_with_text(dialog, "Save 2 light directions")->click();
    // One frame without a direction is enough to refuse the save, and the dialog stays open for
    // the correction.
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(log.boxes,
              (std::vector<Box>{{"warning", "Invalid highlight", "Selected probe highlight lies outside the spherical mask"}}));
    // A smaller preview lowers the boxes' maxima and records nothing.
    dialog.next_button->click();
    // Coordinates count from 0, so a side of 64 ends at 63.
    EXPECT_EQ(dialog.highlight_x->maximum(), 63);
    EXPECT_EQ(dialog.highlight_y->maximum(), 63);
    // The lower maximum forces the box from 100 down to 63; if that change were taken for an edit,
    // merely visiting the frame would overwrite its position.
    EXPECT_EQ(dialog.positions[1], (HighlightPosition{100, 100}));
    EXPECT_EQ(dialog.adjusted, (std::vector<bool>{false, false}));
}

TEST_F(ReviewTest, AMissingPreviewLeavesTheShownFrameCurrent) {
    ui::HighlightReviewDialog dialog({frame("a.jpg", {100, 100}), frame("b.jpg", {100, 100}, 200, false),
                                      frame("c.jpg", {100, 100})},
                                     nullptr, log.prompts());
    dialog.resize(1160, 760);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
    dialog.frame_list->setCurrentRow(1);
    ASSERT_EQ(log.boxes.size(), 1u);
    EXPECT_EQ(log.boxes[0], (Box{"critical", "Probe preview",
                                 "Could not open " + ui::path_text(dir / "p_b.jpg.jpg") + ": " + no_such_file}));
    // The list selection returns to the frame still on screen, which keeps the row, the counter
    // and the picture in step.
    EXPECT_EQ(dialog.frame_list->currentRow(), 0);
    EXPECT_EQ(dialog.frame_counter->text(), "Image 1 of 3");
    // The next click lands on the frame on screen, not on the one that failed.
    click_scene(dialog.view, {150, 100});
    EXPECT_EQ(dialog.positions[0], (HighlightPosition{150, 100}));
    EXPECT_EQ(dialog.positions[1], (HighlightPosition{100, 100}));
    EXPECT_EQ(dialog.adjusted, (std::vector<bool>{true, false, false}));
    dialog.frame_list->setCurrentRow(2);
    EXPECT_EQ(dialog.frame_counter->text(), "Image 3 of 3");

    // With nothing shown yet, no frame is current and edits go nowhere.
    log.boxes.clear();
    ui::HighlightReviewDialog broken({frame("b.jpg", {100, 100}, 200, false)}, nullptr, log.prompts());
    EXPECT_EQ(log.boxes.size(), 1u);
    // Row -1 means no current frame, so a marker change has no record to write to.
    EXPECT_EQ(broken.frame_list->currentRow(), -1);
    broken._marker_changed(1, 1);
    EXPECT_EQ(broken.positions[0], (HighlightPosition{100, 100}));
}

// A dataset folder whose name is not valid UTF-8 is read by its bytes, like every other.
TEST_F(ReviewTest, AFolderWhoseNameIsNotTextShowsItsFrames) {
    // The byte 0xff cannot occur in UTF-8, so a path passed through a text type and back would no
    // longer name this folder.
    const fs::path folder = dir / "set \xff";
    fs::create_directory(folder);
    std::vector<ProbeHighlight> frames;
    for (const char* name : {"a.jpg", "b.jpg"}) {
        frames.push_back({folder / name, ui::testing::write_preview(folder / ("p_" + std::string(name)), 200),
                          HighlightPosition{100, 100}, {200, 200}, 200.0});
    }
    ui::HighlightReviewDialog dialog(frames, nullptr, log.prompts());
    EXPECT_TRUE(log.boxes.empty());
    EXPECT_EQ(dialog.shown_index(), 0);
    // The rectangle proves that the picture was really decoded and not just that no error was
    // reported.
    EXPECT_EQ(dialog.view->image_rect(), QRectF(0, 0, 200, 200));
    EXPECT_EQ(dialog.vector_label->text(), "Direction  +0.0000  +0.0000  +1.0000");
    dialog.next_button->click();
    EXPECT_EQ(dialog.shown_index(), 1);
    QPushButton* save = button_with_text(dialog, "Save 2 light directions");
    ASSERT_NE(save, nullptr);
    EXPECT_TRUE(save->isEnabled());
    dialog.show();
    save->click();
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(log.boxes.empty());
}

// A frame whose preview cannot be shown would be saved as reviewed unseen: Save stays off and
// the readout names the frame and the reason, from the start and whichever frame is shown.
TEST_F(ReviewTest, AnUnreadablePreviewKeepsSaveOffAndSaysWhichAndWhy) {
    struct Case {
        const char* what;
        // Breaks the preview at the given path in one particular way; `reason` is the text the
        // dialog must then show for it.
        std::function<void(const fs::path&)> spoil;
        QString reason;
    };
    const std::vector<Case> cases = {
        {"missing", [](const fs::path& p) { fs::remove(p); }, no_such_file},
        {"not an image", [](const fs::path& p) { mc::testing::write_file(p, "not a picture"); },
         "Unsupported image format"},
        {"a folder", [](const fs::path& p) { fs::remove(p); fs::create_directory(p); },
         ui::testing::system_reason(std::errc::is_a_directory)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The log belongs to the fixture and would otherwise carry the boxes of one case into the
        // next.
        log.boxes.clear();
        std::vector<ProbeHighlight> frames = {frame("a.jpg", {100, 100}), frame("b.jpg", {100, 100}),
                                              frame("c.jpg", {100, 100})};
        // Spoiled before the dialog is built, so the trouble has to be found on opening, while
        // frame 1 is shown.
        c.spoil(frames[1].preview_path);
        ui::HighlightReviewDialog dialog(frames, nullptr, log.prompts());
        dialog.show();
        const QString problem = "Image 2 (b.jpg) cannot be shown: " + c.reason;
        QPushButton* save = button_with_text(dialog, "Save 3 light directions");
        ASSERT_NE(save, nullptr);
        // Before the broken frame was ever shown.
        EXPECT_TRUE(log.boxes.empty());
        // Save depends on all previews, not on the one being shown.
        EXPECT_FALSE(save->isEnabled());
        // Only the sentence about the broken frame is red, not the direction of the one shown.
        EXPECT_EQ(dialog.vector_label->text(), "Direction  +0.0000  +0.0000  +1.0000");
        EXPECT_EQ(dialog.vector_label->property("status").toString(), "");
        // Frames are numbered from 1 in the text, so index 1 reads \"Image 2\".
        EXPECT_EQ(dialog.preview_problem_label->text(), problem);
        EXPECT_EQ(dialog.preview_problem_label->property("status").toString(), "danger");
        EXPECT_TRUE(dialog.preview_problem_label->isVisible());
        save->click();
        EXPECT_TRUE(dialog.isVisible());
        // Showing it fails as before, and the box gives the reason the panel gives.
        dialog.frame_list->setCurrentRow(1);
        EXPECT_EQ(log.boxes, (std::vector<Box>{{"critical", "Probe preview",
                                                "Could not open " + ui::path_text(frames[1].preview_path) + ": " +
                                                    c.reason}}));
        // The failed attempt leaves the first frame current, and the problem text is neither lost
        // nor changed by it.
        EXPECT_EQ(dialog.frame_list->currentRow(), 0);
        EXPECT_FALSE(save->isEnabled());
        EXPECT_EQ(dialog.preview_problem_label->text(), problem);
        dialog.frame_list->setCurrentRow(2);
        EXPECT_FALSE(save->isEnabled());
        EXPECT_EQ(dialog.preview_problem_label->text(), problem);
        // Once the preview opens, Save comes back.
        fs::remove_all(frames[1].preview_path);
        // The path was cleared first because in the folder case a directory stands where the file
        // has to go.
        ui::testing::write_preview(frames[1].preview_path, 200);
        dialog.frame_list->setCurrentRow(1);
        // Selecting the row tries the file again, so a failure found earlier is not final and Save
        // returns without reopening the dialog.
        EXPECT_EQ(dialog.shown_index(), 1);
        EXPECT_TRUE(save->isEnabled());
        EXPECT_EQ(dialog.vector_label->text(), "Direction  +0.0000  +0.0000  +1.0000");
        EXPECT_EQ(dialog.vector_label->property("status").toString(), "");
        EXPECT_FALSE(dialog.preview_problem_label->isVisible());
        save->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    }
    // Several: the count, and the first of them.
    log.boxes.clear();
    ui::HighlightReviewDialog several({frame("d.jpg", {100, 100}, 200, false), frame("e.jpg", {100, 100}),
                                       frame("f.jpg", {100, 100}, 200, false)},
                                      nullptr, log.prompts());
    // With more than one bad frame the text gives their number and then the name and reason of the
    // first in list order.
    EXPECT_EQ(several.preview_problem_label->text(),
              "2 images cannot be shown, first image 1 (d.jpg): " + no_such_file);
    EXPECT_FALSE(button_with_text(several, "Save 3 light directions")->isEnabled());
}

// Next and Previous walk the frames that can be shown: one whose preview cannot be read is
// stepped over, whether that was known when the dialog opened or found on the way, and the
// direction of the frame on screen keeps its own colour.
TEST_F(ReviewTest, NextAndPreviousStepOverAFrameThatCannotBeShown) {
    // Frames 2 and 5 have no preview from the start; c has its spot at x = 150, so its direction
    // differs from the others.
    const std::vector<ProbeHighlight> frames = {frame("a.jpg", {100, 100}), frame("b.jpg", {100, 100}, 200, false),
                                                frame("c.jpg", {150, 100}), frame("d.jpg", {100, 100}),
                                                frame("e.jpg", {100, 100}, 200, false)};
    ui::HighlightReviewDialog dialog(frames, nullptr, log.prompts());
    dialog.show();
    dialog.next_button->click();
    EXPECT_EQ(dialog.shown_index(), 2);
    EXPECT_EQ(dialog.frame_list->currentRow(), 2);
    EXPECT_EQ(dialog.frame_counter->text(), "Image 3 of 5");
    // Frames known to be unreadable are passed over silently; a box appears when an attempt to
    // show one fails.
    EXPECT_TRUE(log.boxes.empty());
    EXPECT_EQ(dialog.vector_label->text(), "Direction  +0.5000  +0.0000  +0.8660");
    EXPECT_EQ(dialog.vector_label->property("status").toString(), "");
    EXPECT_EQ(dialog.preview_problem_label->text(), "2 images cannot be shown, first image 2 (b.jpg): " + no_such_file);
    dialog.previous_button->click();
    EXPECT_EQ(dialog.shown_index(), 0);
    // Nothing comes before the first frame, so Previous is off.
    EXPECT_FALSE(dialog.previous_button->isEnabled());
    dialog.next_button->click();
    dialog.next_button->click();
    // Two steps from index 0 visit 2 and then 3, passing over 1.
    EXPECT_EQ(dialog.shown_index(), 3);
    EXPECT_FALSE(dialog.next_button->isEnabled());  // only e follows, and it cannot be shown
    EXPECT_TRUE(log.boxes.empty());

    // A preview gone since the dialog opened: the box says why, and the step goes on past it.
    fs::remove(frames[2].preview_path);
    dialog.previous_button->click();
    // One box for c, which was still thought readable; b was known already and is passed over
    // without another, so the step ends on a.
    EXPECT_EQ(log.boxes, (std::vector<Box>{{"critical", "Probe preview",
                                            "Could not open " + ui::path_text(frames[2].preview_path) + ": " +
                                                no_such_file}}));
    EXPECT_EQ(dialog.shown_index(), 0);
    EXPECT_EQ(dialog.frame_list->currentRow(), 0);
    EXPECT_EQ(dialog.frame_counter->text(), "Image 1 of 5");
    // The count grows from 2 to 3 with c, while b remains the first in list order.
    EXPECT_EQ(dialog.preview_problem_label->text(), "3 images cannot be shown, first image 2 (b.jpg): " + no_such_file);
    dialog.next_button->click();
    // From a the step now passes over both b and c, and since c's failure is remembered no second
    // box appears.
    EXPECT_EQ(dialog.shown_index(), 3);
    EXPECT_EQ(log.boxes.size(), 1u);

    // With the first frame unreadable nothing is shown at first; Next reaches the first that can be.
    log.boxes.clear();
    ui::HighlightReviewDialog first_broken({frame("f.jpg", {100, 100}, 200, false), frame("g.jpg", {100, 100})},
                                           nullptr, log.prompts());
    EXPECT_EQ(log.boxes.size(), 1u);
    // There is no earlier frame to go to when nothing is shown yet, but Next can still reach g.
    EXPECT_FALSE(first_broken.previous_button->isEnabled());
    EXPECT_TRUE(first_broken.next_button->isEnabled());
    first_broken.next_button->click();
    EXPECT_EQ(first_broken.shown_index(), 1);
    EXPECT_EQ(log.boxes.size(), 1u);
    // f comes before g but cannot be shown, so Previous stays off: the buttons follow the frames
    // that can be shown, not the row number.
    EXPECT_FALSE(first_broken.previous_button->isEnabled());
    EXPECT_FALSE(first_broken.next_button->isEnabled());
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
