// The Capture Mask dialog with fake loaders and outlines, and once end to end with the core.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QThreadPool>
#include <QTimer>

#include "morvane_capture/errors.h"
#include "morvane_capture/material.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/ui/dialogs.h"
#include "morvane_capture/ui/material_tools.h"
#include "morvane_capture/ui/material_tools_detail.h"
#include "support/image_fixtures.h"
#include "support/renderer.h"
#include "support/test_paths.h"
#include "ui_test_support.h"

namespace fs = std::filesystem;
namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;
namespace fx = morvane_capture::testing;

namespace {

// A door the fake background work waits at until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    // Atomic because the test thread polls these counters without taking the mutex.
    std::atomic<int> entered{0};
    std::atomic<int> left{0};
    // The arrival is counted before blocking, so a test can wait until work is really held here.
    // The predicate covers spurious wake-ups and a gate opened earlier; since `open` is not reset,
    // later callers pass straight through.
    void wait() {
        ++entered;
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return open; });
        ++left;
    }
    void release() {
        {
            // Changing the flag under the mutex keeps a waiter from missing the wake-up between
            // its check of the flag and going to sleep.
            std::lock_guard lock(m);
            open = true;
        }
        cv.notify_all();
    }
};

// One message box the dialog asked for; `kind` tells which prompt was called.
struct Box {
    QString kind, title, text;
};

// What the fakes serve; fixed before a dialog starts, read from pool threads.
struct Fakes {
    // A path missing here makes the quick loader return nothing, which sends the dialog on to the
    // full loader in the background. Tests choose between an immediate and a delayed preview by
    // filling one map or the other.
    std::map<fs::path, ui::PreviewResult> quick;
    std::map<fs::path, ui::PreviewResult> full;
    std::set<fs::path> blocked_loads;
    // Maps a path to the message its full load throws.
    std::map<fs::path, std::string> failing_loads;
    std::vector<QPointF> outline;
    bool block_outline = false;
    std::string outline_failure;
};

// A default QSize counts as empty, so the capture is then taken to be as large as its preview.
// Passing 6000 by 4000 with a 1500 by 1000 image stands for a preview at a quarter of the scale.
ui::PreviewResult preview(int width, int height, QSize original = {}) {
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(QColor(120, 130, 140));
    return {image, original.isEmpty() ? QSize(width, height) : original};
}

QPushButton* button(QWidget& dialog, const QString& text) {
    for (QPushButton* b : dialog.findChildren<QPushButton*>()) {
        if (b->text() == text) return b;
    }
    return nullptr;
}

// Keeps the braces inside call parentheses, so their commas do not split the arguments of the
// EXPECT macros.
std::vector<QPointF> pts(std::initializer_list<QPointF> list) { return std::vector<QPointF>(list); }

class MaskDialogTest : public ::testing::Test {
protected:
    fx::TempDir dir;
    // These are shared pointers because the service functions hold copies: a pool task can still
    // be using them after the dialog, or a round of a test, has let go of them.
    std::shared_ptr<Fakes> fakes = std::make_shared<Fakes>();
    std::shared_ptr<Gate> gate = std::make_shared<Gate>();          // blocked loads wait here
    std::shared_ptr<Gate> outline_gate = std::make_shared<Gate>();  // blocked outlines here
    std::shared_ptr<std::vector<Box>> boxes = std::make_shared<std::vector<Box>>();
    std::shared_ptr<std::atomic<int>> outline_runs = std::make_shared<std::atomic<int>>(0);

    fs::path capture(const std::string& name) const { return dir / name; }
    fs::path mask_path() const { return dir / "object_mask.png"; }

    // Each function captures the pointers as they are now. A test that replaces `fakes` or a gate
    // must do so before calling this, or the dialog keeps using the old ones.
    ui::MaterialMaskServices services() const {
        ui::MaterialMaskServices s;
        s.previews.quick = [f = fakes](const fs::path& p) -> std::optional<ui::PreviewResult> {
            const auto it = f->quick.find(p);
            if (it == f->quick.end()) return std::nullopt;
            return it->second;
        };
        s.previews.full = [f = fakes, g = gate](const fs::path& p) {
            // The wait comes before the failure check, so a load can be both blocked and failing:
            // it is held at the gate and throws once released.
            if (f->blocked_loads.count(p) != 0) g->wait();
            if (const auto it = f->failing_loads.find(p); it != f->failing_loads.end()) throw mc::DatasetError(it->second);
            return f->full.at(p);
        };
        s.outline = [f = fakes, g = outline_gate, runs = outline_runs](const QImage&) {
            // Counted before the gate, so even an outline that is still blocked shows up as
            // started.
            ++*runs;
            if (f->block_outline) g->wait();
            if (!f->outline_failure.empty()) throw mc::DatasetError(f->outline_failure);
            return f->outline;
        };
        // Recording instead of showing keeps a modal box from stopping the test until someone
        // answers it.
        s.prompts.critical = [b = boxes](QWidget*, const QString& title, const QString& text) {
            b->push_back({"critical", title, text});
        };
        s.prompts.warning = [b = boxes](QWidget*, const QString& title, const QString& text) {
            b->push_back({"warning", title, text});
        };
        return s;
    }

    std::unique_ptr<ui::MaterialMaskDialog> open(const std::vector<fs::path>& captures) {
        auto dialog = std::make_unique<ui::MaterialMaskDialog>(dir.path(), captures, nullptr, services());
        dialog->show();
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
        return dialog;
    }

    // Capture `a` shows at once; loading `b` and every outline wait at their gates.
    void block_load_and_outline(const fs::path& a, const fs::path& b) {
        // `a` has a quick preview and `b` only a full one, so only `b` goes through the gated
        // loader.
        fakes->quick[a] = preview(60, 40);
        fakes->full[b] = preview(80, 50);
        fakes->blocked_loads.insert(b);
        fakes->outline = pts({{1, 1}, {50, 1}, {25, 30}});
        fakes->block_outline = true;
    }

    // Lets all background work finish and delivers what it left behind.
    void release_and_settle() {
        // The order matters. The gates must open first, or waitForDone would wait for tasks that
        // cannot end. Only then are all results queued and ready for delivery. Deferred deletions
        // need their own call, because a plain sendPostedEvents outside an event loop leaves them
        // pending.
        gate->release();
        outline_gate->release();
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Runs even when a failed ASSERT left a test early, so no pool thread stays blocked at a
    // closed gate.
    void TearDown() override { release_and_settle(); }
};

// Compares eight controls in one step. A mismatch prints as a row of digits in field order: the
// dialog without captures reads 10000011.
struct Enabled {
    bool combo, view, outline, rectangle, clear, save, fit, cancel;
    bool operator==(const Enabled&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Enabled& e) {
    return os << e.combo << e.view << e.outline << e.rectangle << e.clear << e.save << e.fit << e.cancel;
}
Enabled enabled(ui::MaterialMaskDialog& d) {
    // The values fill the struct by position, so this order must match the order of its fields.
    return {d.image_combo->isEnabled(),     d.view->isEnabled(),       d.auto_outline_button->isEnabled(),
            d.rectangle_button->isEnabled(), d.clear_button->isEnabled(), d.save_button->isEnabled(),
            button(d, "Fit")->isEnabled(),   button(d, "Cancel")->isEnabled()};
}

TEST_F(MaskDialogTest, BuildsTheWindowAsLaidOut) {
    auto d = open({capture("IMG_1.png"), capture("IMG_2.png")});
    EXPECT_EQ(d->windowTitle(), "Capture Mask");
    EXPECT_TRUE(d->isModal());
    EXPECT_EQ(d->image_combo->count(), 2);
    EXPECT_EQ(d->image_combo->itemText(1), "IMG_2.png");
    EXPECT_EQ(d->image_combo->itemData(1).toString(), ui::path_text(capture("IMG_2.png")));
    // With its minimum also at zero, a maximum of zero turns the bar into a moving busy indicator
    // without a percentage.
    EXPECT_EQ(d->preview_progress->maximum(), 0);
    EXPECT_EQ(d->preview_progress->height(), 3);
    EXPECT_EQ(d->preview_status->textFormat(), Qt::PlainText);
    EXPECT_EQ(d->save_button->property("variant"), "primary");
    EXPECT_EQ(d->clear_button->property("variant"), "ghost");
    // Push buttons in a QDialog are auto-default unless told otherwise, and Return would then
    // press one of them while the user is drawing.
    for (QPushButton* b : d->findChildren<QPushButton*>()) {
        EXPECT_FALSE(b->autoDefault()) << b->text().toStdString();
        EXPECT_FALSE(b->isDefault()) << b->text().toStdString();
    }
}

TEST_F(MaskDialogTest, ControlsFollowTheState) {
    const fs::path a = capture("IMG_1.png");
    // Only the full loader knows this capture, so the dialog stays in its loading state until the
    // gate opens.
    fakes->full[a] = preview(300, 200);
    fakes->blocked_loads.insert(a);
    fakes->outline = pts({{10, 10}, {200, 20}, {100, 150}});
    fakes->block_outline = true;

    {
        auto empty = open({});
        // Without captures the chooser stays enabled, unlike during a load, but every edit is off.
        EXPECT_EQ(enabled(*empty), (Enabled{true, false, false, false, false, false, true, true}));
        EXPECT_EQ(empty->point_count->text(), "");
    }

    auto d = open({a});
    // Loading: the chooser and every edit wait.
    EXPECT_EQ(enabled(*d), (Enabled{false, false, false, false, false, false, true, true}));
    EXPECT_TRUE(d->preview_progress->isVisible());
    EXPECT_EQ(d->preview_status->text(), QString("Loading IMG_1.png") + QChar(0x2026));
    button(*d, "Fit")->click();  // works in every state
    gate->release();
    // The polling also runs the event loop, which the worker's answer needs in order to reach the
    // dialog.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->is_busy(); }, 5000));
    // Editing with no points yet.
    EXPECT_EQ(enabled(*d), (Enabled{true, true, true, true, true, false, true, true}));
    EXPECT_FALSE(d->preview_progress->isVisible());
    EXPECT_FALSE(d->preview_status->isVisible());
    EXPECT_EQ(d->point_count->text(), "0 points");
    EXPECT_EQ(d->original_size(), QSize(300, 200));

    // Points set from code update the label and the Save button just as drawn ones do; Save needs
    // at least three.
    d->view->set_points(pts({{1, 1}}));
    EXPECT_EQ(d->point_count->text(), "1 point");
    d->view->set_points(pts({{1, 1}, {5, 5}}));
    EXPECT_EQ(d->point_count->text(), "2 points");
    d->save_button->click();  // disabled: nothing written
    EXPECT_FALSE(fs::exists(mask_path()));

    // Outlining.
    d->rectangle_button->click();
    EXPECT_TRUE(d->save_button->isEnabled());
    d->auto_outline_button->click();
    EXPECT_EQ(d->preview_status->text(), QString("Finding an outline") + QChar(0x2026));
    EXPECT_EQ(enabled(*d), (Enabled{false, false, false, false, false, false, true, true}));
    EXPECT_TRUE(d->preview_progress->isVisible());
    outline_gate->release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->is_busy(); }, 5000));
    EXPECT_EQ(d->preview_status->text(), "Review the outline, then Save to apply it.");
    // The suggestion replaces the rectangle instead of adding to it: four points become three.
    EXPECT_EQ(d->view->points(), fakes->outline);
    EXPECT_EQ(d->point_count->text(), "3 points");
    EXPECT_TRUE(d->save_button->isEnabled());
}

TEST_F(MaskDialogTest, RectangleIsInsetByFifteenPercent) {
    const fs::path a = capture("IMG_1.png");
    fakes->quick[a] = preview(1500, 1000, QSize(6000, 4000));
    auto d = open({a});
    EXPECT_FALSE(d->is_busy());
    d->rectangle_button->click();
    // In preview pixels, not capture pixels: 15% of 1500 is 225 and of 1000 is 150, and the far
    // edges are 1500 - 225 = 1275 and 1000 - 150 = 850.
    EXPECT_EQ(d->view->points(), pts({{225, 150}, {1275, 150}, {1275, 850}, {225, 850}}));
    EXPECT_EQ(d->point_count->text(), "4 points");
}

TEST_F(MaskDialogTest, ExistingMaskIsStretchedToThePreviewAndReadOnce) {
    const fs::path a = capture("IMG_1.png"), b = capture("IMG_2.png");
    fakes->quick[a] = preview(300, 200, QSize(600, 400));
    fakes->quick[b] = preview(300, 200, QSize(600, 400));
    cv::Mat mask = cv::Mat::zeros(400, 600, CV_8UC1);
    // cv::Range leaves out its end, so the white block covers columns 120 to 479 and rows 80 to
    // 319.
    mask(cv::Range(80, 320), cv::Range(120, 480)).setTo(255);
    fx::write_png(mask_path(), mask);

    auto d = open({a, b});
    std::vector<QPointF> got = d->view->points();
    // Sorting by x and then y makes the comparison independent of which corner the contour starts
    // at and which way round it runs.
    std::sort(got.begin(), got.end(), [](QPointF p, QPointF q) { return std::pair(p.x(), p.y()) < std::pair(q.x(), q.y()); });
    // Centre sampling of 600 -> 300 takes source column 2i + 1.
    EXPECT_EQ(got, pts({{60, 40}, {60, 159}, {239, 40}, {239, 159}}));
    EXPECT_EQ(d->point_count->text(), "4 points");

    const std::vector<QPointF> before = d->view->points();
    // The file is now white all over, so a second read would show up as a polygon around the whole
    // preview.
    fx::write_png(mask_path(), cv::Mat::zeros(400, 600, CV_8UC1) + 255);
    d->image_combo->setCurrentIndex(1);
    EXPECT_EQ(d->view->points(), before);  // kept, not read again
    EXPECT_TRUE(boxes->empty());
}

TEST_F(MaskDialogTest, APolygonFollowsPreviewsOfAnotherSizePerAxis) {
    const fs::path a = capture("IMG_1.png"), b = capture("IMG_2.png");
    fakes->quick[a] = preview(400, 200);
    fakes->quick[b] = preview(200, 300);
    auto d = open({a, b});
    d->view->set_points(pts({{100, 50}, {300, 50}, {200, 150}}));
    d->image_combo->setCurrentIndex(1);
    // Each axis has its own factor: x shrinks by 200 / 400 and y grows by 300 / 200, so (200, 150)
    // becomes (100, 225).
    EXPECT_EQ(d->view->points(), pts({{50, 75}, {150, 75}, {100, 225}}));
}

TEST_F(MaskDialogTest, TinyRegionGivesNoPolygonAndNoMessage) {
    const fs::path a = capture("IMG_1.png");
    fakes->quick[a] = preview(100, 100);
    cv::Mat mask = cv::Mat::zeros(1000, 1000, CV_8UC1);
    // Going from 1000 to 100 with centre sampling reads columns 5, 15, 25 and so on, so column 3
    // is skipped.
    mask.at<uchar>(3, 3) = 255;  // falls between the sampled pixels
    fx::write_png(mask_path(), mask);
    auto d = open({a});
    EXPECT_TRUE(d->view->points().empty());
    EXPECT_EQ(d->point_count->text(), "0 points");
    EXPECT_FALSE(d->save_button->isEnabled());
    EXPECT_TRUE(boxes->empty());
}

// An oversize header is refused before anything is decoded; the preview stays editable.
TEST_F(MaskDialogTest, OversizeMaskIsReportedAndThePreviewStaysEditable) {
    const fs::path a = capture("IMG_1.png");
    fakes->quick[a] = preview(100, 80);
    fx::write_png_header_only(mask_path(), 40000, 30000);
    auto d = open({a});
    ASSERT_EQ(boxes->size(), 1u);
    EXPECT_EQ((*boxes)[0].kind, "critical");
    EXPECT_EQ((*boxes)[0].title, "Capture Mask");
    EXPECT_TRUE((*boxes)[0].text.startsWith("Could not show the image: Image ")) << (*boxes)[0].text.toStdString();
    EXPECT_TRUE((*boxes)[0].text.contains("object_mask.png"));
    EXPECT_TRUE(d->view->isEnabled());
    EXPECT_TRUE(d->rectangle_button->isEnabled());

    // A mask that cannot be read at all is passed over in silence.
    boxes->clear();
    // A dialog reads the mask when it shows its first preview, so a second one is needed to try
    // the new file.
    fx::write_file(mask_path(), "not an image");
    auto again = open({a});
    EXPECT_TRUE(boxes->empty());
    EXPECT_TRUE(again->view->points().empty());
}

TEST_F(MaskDialogTest, FailedLoadKeepsTheEarlierPreviewAndItsSize) {
    const fs::path a = capture("IMG_1.png"), b = capture("IMG_2.png");
    // The preview is a tenth of the capture, so the size of the saved mask will tell which
    // capture's dimensions were used.
    fakes->quick[a] = preview(300, 200, QSize(3000, 2000));
    fakes->failing_loads[b] = "The file is damaged.";
    auto d = open({a, b});
    d->rectangle_button->click();
    const std::vector<QPointF> polygon = d->view->points();
    d->image_combo->setCurrentIndex(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->is_busy(); }, 5000));
    ASSERT_EQ(boxes->size(), 1u);
    EXPECT_EQ((*boxes)[0].text, "Could not open " + ui::path_text(b) + ": The file is damaged.");
    EXPECT_EQ((*boxes)[0].title, "Capture Mask");
    EXPECT_EQ(d->preview_status->text(), "Could not load image");
    // The chooser stays on the capture that failed, while the polygon and the picture still belong
    // to the earlier one.
    EXPECT_EQ(d->image_combo->currentIndex(), 1);
    EXPECT_EQ(d->view->points(), polygon);
    EXPECT_TRUE(d->view->isEnabled());
    ASSERT_TRUE(d->save_button->isEnabled());
    d->save_button->click();
    EXPECT_EQ(d->result(), QDialog::Accepted);
    // The mask takes the 3000 by 2000 of the preview the polygon was drawn on, although another
    // capture is selected.
    EXPECT_EQ(cv::imread(mask_path().string(), cv::IMREAD_UNCHANGED).size(), cv::Size(3000, 2000));
}

TEST_F(MaskDialogTest, AFailedSaveKeepsTheDialogOpenForAnotherTry) {
    const fs::path a = capture("IMG_1.png");
    fakes->quick[a] = preview(60, 40);
    auto d = open({a});
    d->rectangle_button->click();
    {
        // The fault lasts only for this block; once the hook goes out of scope, the second click
        // on Save reaches the real file system.
        mc::support::ScopedFsFaultHook hook([](mc::support::FsOp op, const fs::path& p) {
            if (op == mc::support::FsOp::rename) throw std::system_error(EIO, std::generic_category(), p.string());
        });
        d->save_button->click();
    }
    ASSERT_EQ(boxes->size(), 1u);
    EXPECT_EQ((*boxes)[0].kind, "warning");
    EXPECT_EQ((*boxes)[0].text, "Could not save the mask: " + ui::path_text(mask_path()) + "\n\n" +
                                    ui::testing::system_reason(std::errc::io_error));
    EXPECT_TRUE(d->isVisible());
    EXPECT_EQ(d->view->points().size(), 4u);
    // The rename is what failed, so a temporary file had already been written. An empty directory
    // shows it was removed again and no mask was left behind.
    EXPECT_EQ(fx::sorted_names(dir.path()), std::vector<std::string>{});
    d->save_button->click();
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_FALSE(d->isVisible());
    EXPECT_TRUE(fs::exists(mask_path()));
}

// The box names the file and gives the system's reason, whichever step of the write failed.
TEST_F(MaskDialogTest, AFailedSaveSaysWhy) {
    struct Case {
        mc::support::FsOp op;
        std::errc error;
        // Selects which exception type the hook throws; the user must see the same wording for
        // both.
        bool filesystem_error;
    };
    const std::vector<Case> cases = {
        {mc::support::FsOp::create_directories, std::errc::permission_denied, true},
        {mc::support::FsOp::open_temporary, std::errc::read_only_file_system, false},
        {mc::support::FsOp::write, std::errc::no_space_on_device, false},
        {mc::support::FsOp::rename, std::errc::permission_denied, true},
    };
    const fs::path a = capture("IMG_1.png");
    fakes->quick[a] = preview(60, 40);
    auto d = open({a});
    d->rectangle_button->click();
    for (const Case& c : cases) {
        boxes->clear();
        {
            mc::support::ScopedFsFaultHook hook([&c](mc::support::FsOp op, const fs::path& p) {
                if (op != c.op) return;
                // The what() text of a filesystem_error also carries this label and the path, so
                // the box can only match if it takes the reason from the error code.
                if (c.filesystem_error) throw fs::filesystem_error("mask", p, std::make_error_code(c.error));
                throw std::system_error(std::make_error_code(c.error), p.string());
            });
            d->save_button->click();
        }
        ASSERT_EQ(boxes->size(), 1u) << static_cast<int>(c.op);
        EXPECT_EQ((*boxes)[0].text, "Could not save the mask: " + ui::path_text(mask_path()) + "\n\n" +
                                        ui::testing::system_reason(c.error));
        EXPECT_TRUE(d->isVisible());
    }
    // Checked once after all four failures: none of the steps may leave a file behind.
    EXPECT_EQ(fx::sorted_names(dir.path()), std::vector<std::string>{});
}

TEST_F(MaskDialogTest, AnOutlineFailureShowsItsTextAsPlainTooltip) {
    const fs::path a = capture("IMG_1.png");
    fakes->quick[a] = preview(60, 40);
    fakes->outline_failure = "Region <b>too</b> small & gone";
    auto d = open({a});
    d->rectangle_button->click();
    d->auto_outline_button->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !d->is_busy(); }, 5000));
    EXPECT_EQ(d->preview_status->text(), "Could not suggest an outline. Draw it manually or choose another image.");
    // Tooltips have no plain-text setting and Qt guesses the format, so the message is escaped and
    // wrapped: `<b>` has to arrive as `&lt;b&gt;`.
    EXPECT_EQ(d->preview_status->toolTip(), "<qt>Region &lt;b&gt;too&lt;/b&gt; small &amp; gone</qt>");
    // A failed suggestion leaves the rectangle drawn before it in place.
    EXPECT_EQ(d->view->points().size(), 4u);
    EXPECT_TRUE(boxes->empty());
    // The next busy phase clears the tooltip.
    fakes->outline_failure.clear();
    // The earlier outline has ended, so no pool thread reads the fakes while they change.
    fakes->outline = pts({{1, 1}, {9, 1}, {5, 9}});
    d->auto_outline_button->click();
    // No event loop has run since the click, so the tooltip was cleared by the start of the work
    // and not by its result.
    EXPECT_EQ(d->preview_status->toolTip(), "");
}

TEST_F(MaskDialogTest, AStaleOutlineIsIgnored) {
    const fs::path a = capture("IMG_1.png"), b = capture("IMG_2.png");
    fakes->quick[a] = preview(60, 40);
    fakes->quick[b] = preview(60, 40);
    fakes->outline = pts({{1, 1}, {50, 1}, {25, 30}});
    fakes->block_outline = true;
    auto d = open({a, b});
    d->auto_outline_button->click();
    // Make sure the outline is already running before the switch; one that had not started would
    // not test a late answer.
    ASSERT_TRUE(QTest::qWaitFor([&] { return outline_gate->entered == 1; }, 5000));
    d->image_combo->setCurrentIndex(1);  // a new capture: the outline running is stale
    EXPECT_FALSE(d->is_busy());
    // Four corners against the fake outline's three points: if the late answer were applied, the
    // comparison below would fail.
    d->rectangle_button->click();
    const std::vector<QPointF> rectangle = d->view->points();
    outline_gate->release();
    // The worker has to finish before the events are sent, or its answer might not be queued yet
    // and the test would pass without seeing it.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();  // the stale outline's answer
    EXPECT_EQ(d->view->points(), rectangle);
    EXPECT_FALSE(d->preview_status->isVisible());
}

// After a click in the view the keyboard focus is there: Return must not start an outline.
TEST_F(MaskDialogTest, ReturnPressesNoButton) {
    const fs::path a = capture("IMG_1.png");
    fakes->quick[a] = preview(300, 200);
    fakes->outline = pts({{1, 1}, {50, 1}, {25, 30}});
    auto d = open({a});
    QWidget* vp = d->view->viewport();
    for (const QPointF p : {QPointF(50, 50), QPointF(250, 60), QPointF(150, 170)}) {
        // The view is scaled to fit, so scene points must be mapped to viewport pixels before
        // clicking.
        QTest::mouseClick(vp, Qt::LeftButton, Qt::NoModifier, d->view->mapFromScene(p));
    }
    const std::vector<QPointF> triangle = d->view->points();
    ASSERT_EQ(triangle.size(), 3u);
    QTest::keyClick(vp, Qt::Key_Return);
    QTest::keyClick(vp, Qt::Key_Enter);
    // An outline started by a key would run in the pool, so let it finish before checking that
    // nothing changed.
    QThreadPool::globalInstance()->waitForDone();
    QCoreApplication::sendPostedEvents();  // the answer of any outline the keys started
    EXPECT_EQ(d->view->points(), triangle);
    EXPECT_EQ(*outline_runs, 0);
    EXPECT_TRUE(d->isVisible());
    QTest::keyClick(vp, Qt::Key_Escape);  // still closes, rejected
    EXPECT_FALSE(d->isVisible());
    EXPECT_EQ(d->result(), QDialog::Rejected);
}

// Names and messages may hold markup characters: every box and label shows them as written.
TEST_F(MaskDialogTest, MarkupInNamesIsShownLiterally) {
    const fs::path odd = capture("<b>x<i>.png");
    fakes->failing_loads[odd] = "bad <i>data</i>";
    fakes->blocked_loads.insert(odd);
    ui::MaterialMaskServices s = services();
    // Empty prompts make the dialog fall back to its own message boxes, whose text format is under
    // test here.
    s.prompts = {};  // the real boxes
    ui::MaterialMaskDialog d(dir.path(), {odd}, nullptr, s);
    d.show();
    EXPECT_EQ(d.image_combo->itemText(0), "<b>x<i>.png");
    EXPECT_EQ(d.preview_status->text(), QString("Loading <b>x<i>.png") + QChar(0x2026));
    EXPECT_EQ(d.preview_status->textFormat(), Qt::PlainText);
    QString text;
    // Starts as a value other than the expected one, so PlainText can only have come from the box.
    Qt::TextFormat format = Qt::AutoText;
    QTimer::singleShot(0, [&] { gate->release(); });
    // A real box runs its own event loop and holds up the code that opened it, so a timer has to
    // close it from inside. The mask dialog is modal too; while it is the active one the cast
    // gives null and the function tries again 10 ms later.
    std::function<void()> catch_box = [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            text = box->text();
            format = box->textFormat();
            box->accept();
        } else {
            QTimer::singleShot(10, catch_box);
        }
    };
    QTimer::singleShot(10, catch_box);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !text.isEmpty(); }, 5000));
    EXPECT_EQ(text, "Could not open " + ui::path_text(odd) + ": bad <i>data</i>");
    EXPECT_EQ(format, Qt::PlainText);
}

// ---------------------------------------------------------------- lifetimes

// Closing while a load or an outline is still running: the late result changes nothing and
// the entry point returns none.
TEST_F(MaskDialogTest, ClosingWhileWorkRunsDropsItsResult) {
    for (const bool outline : {false, true}) {
        fx::TempDir local;
        const fs::path a = local / "IMG_1.png";
        // Each round needs new objects, because a gate opened in the first round would let the
        // second one's work straight through.
        fakes = std::make_shared<Fakes>();
        gate = std::make_shared<Gate>();
        outline_gate = gate;  // one door for whichever runs
        if (outline) {
            fakes->quick[a] = preview(60, 40);
            fakes->outline = pts({{1, 1}, {50, 1}, {25, 30}});
            fakes->block_outline = true;
        } else {
            fakes->full[a] = preview(60, 40);
            fakes->blocked_loads.insert(a);
        }
        ui::MaterialMaskDialog* seen = nullptr;
        // The entry point below does not return until its dialog closes, so the steps are queued
        // first and run inside the dialog's event loop.
        QTimer::singleShot(0, [&] {
            seen = qobject_cast<ui::MaterialMaskDialog*>(QApplication::activeModalWidget());
            if (seen == nullptr) return;
            if (outline) seen->auto_outline_button->click();
            EXPECT_TRUE(QTest::qWaitFor([&] { return gate->entered == 1; }, 5000));
            seen->reject();
        });
        const auto result = ui::detail::edit_material_mask(nullptr, local.path(), {a}, services());
        EXPECT_NE(seen, nullptr);
        EXPECT_EQ(result, std::nullopt);
        EXPECT_EQ(gate->entered, 1);
        release_and_settle();
        // The task was not abandoned: it ran on past the gate after the dialog had closed, and
        // still wrote no mask.
        EXPECT_EQ(gate->left, 1);
        EXPECT_FALSE(fs::exists(local / "object_mask.png"));
    }
}

// A closed dialog still exists for a while (a caller may read it): late results are stale.
TEST_F(MaskDialogTest, ResultsArrivingAfterCloseChangeNothing) {
    const fs::path a = capture("IMG_1.png"), b = capture("IMG_2.png");
    block_load_and_outline(a, b);
    auto outlining = open({a});
    outlining->auto_outline_button->click();
    // A second dialog, so that one waits for an outline and the other for a load, each at its own
    // gate.
    auto loading = open({b});
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate->entered == 1 && outline_gate->entered == 1; }, 5000));
    outlining->reject();
    loading->reject();
    release_and_settle();
    EXPECT_TRUE(outlining->view->points().empty());
    // The status still shows the text from before closing, since a late answer would have replaced
    // it.
    EXPECT_EQ(outlining->preview_status->text(), QString("Finding an outline") + QChar(0x2026));
    EXPECT_FALSE(loading->display_image().has_value());
    EXPECT_TRUE(boxes->empty());
}

// The dialog itself is gone before its tasks finish: they neither reach it nor lose their
// signal objects under it.
TEST_F(MaskDialogTest, TasksOutliveADestroyedDialog) {
    const fs::path a = capture("IMG_1.png"), b = capture("IMG_2.png");
    block_load_and_outline(a, b);
    {
        auto d = open({a, b});
        d->auto_outline_button->click();      // the outline waits
        d->image_combo->setCurrentIndex(1);   // and so does the load
        ASSERT_TRUE(QTest::qWaitFor([&] { return gate->entered == 1 && outline_gate->entered == 1; }, 5000));
    }
    release_and_settle();
    // Both tasks passed their gates after the dialog was destroyed at the end of the block.
    EXPECT_EQ(gate->left + outline_gate->left, 2);
}

// ---------------------------------------------------------------- with the real core

// Waits inside the modal dialog's own event loop.
template <class F>
bool wait_for(F&& condition, int ms) {
    return QTest::qWaitFor(std::forward<F>(condition), ms);
}

TEST(MaskEditorJourney, DrawsSavesAndReopensTheAutomaticOutline) {
    fx::TempDir dir;
    fx::RenderSpec spec;
    spec.width = 320;
    spec.height = 240;
    spec.lights = fx::ring_lights({35, 60}, 4);
    spec.spheres = {fx::SphereShape{150, 125, 80}};
    spec.background = fx::BackgroundKind::Textured;
    const std::vector<fs::path> captures =
        fx::write_dataset(dir.path(), fx::render_scene(spec), {.gamma = 2.2, .ground_truth = false});
    const fs::path mask = dir / "object_mask.png";
    // Any mask that came with the dataset would be loaded as a polygon, so the editor has to start
    // without one.
    fs::remove(mask);

    bool saved = false;
    QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<ui::MaterialMaskDialog*>(QApplication::activeModalWidget());
        if (d == nullptr) return;
        const bool shown = wait_for([&] { return d->display_image().has_value() && !d->is_busy(); }, 10000);
        EXPECT_TRUE(shown);
        if (shown) {
            QTest::mouseClick(d->auto_outline_button, Qt::LeftButton);
            const bool outlined = wait_for(
                [&] { return d->preview_status->text() == "Review the outline, then Save to apply it."; }, 60000);
            EXPECT_TRUE(outlined) << d->preview_status->text().toStdString();
            if (outlined) {
                QTest::mouseClick(d->save_button, Qt::LeftButton);
                saved = true;
            }
        }
        // Also reached when a step above fails; without it the modal call below would not return.
        // After a successful save the dialog is already hidden.
        if (d->isVisible()) d->reject();
    });
    EXPECT_EQ(ui::edit_material_mask(nullptr, dir.path(), captures), std::optional<fs::path>(mask));
    ASSERT_TRUE(saved);
    const cv::Mat written = cv::imread(mask.string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(written.type(), CV_8UC1);
    EXPECT_EQ(written.size(), cv::Size(320, 240));
    // The two counts add up to the full image only if each pixel is 0 or 255, so the edges are not
    // smoothed.
    EXPECT_EQ(cv::countNonZero(written == 0) + cv::countNonZero(written == 255), 320 * 240);
    const mc::ProcessingRegion region = mc::load_processing_region(mask, 0);
    EXPECT_GT(region.width(), 100);

    // Reopened, the editor gives the outline back; drawn again it matches the saved mask up to
    // the simplification of the read-back (2 preview pixels here, one capture pixel each).
    std::vector<QPointF> reopened;
    // Filled while the dialog is open, because it is out of reach once the call below returns.
    QSize original, display;
    QTimer::singleShot(0, [&] {
        auto* d = qobject_cast<ui::MaterialMaskDialog*>(QApplication::activeModalWidget());
        if (d == nullptr) return;
        wait_for([&] { return d->display_image().has_value() && !d->is_busy(); }, 10000);
        reopened = d->view->points();
        original = d->original_size();
        display = d->display_size();
        d->reject();
    });
    EXPECT_EQ(ui::edit_material_mask(nullptr, dir.path(), captures), std::nullopt);
    ASSERT_GE(reopened.size(), 3u);
    // The `again` directory does not exist yet; writing the mask has to create it.
    const fs::path again = dir / "again" / "object_mask.png";
    ui::write_polygon_material_mask(again, original, display, reopened);
    const cv::Mat redrawn = cv::imread(again.string(), cv::IMREAD_UNCHANGED);
    // A 7 by 7 kernel reaches three pixels to each side, which leaves room for the two pixels of
    // simplification.
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_ELLIPSE, cv::Size(7, 7));
    cv::Mat grown, shrunk;
    cv::dilate(written, grown, kernel);
    cv::erode(written, shrunk, kernel);
    // Checked from both sides: the redrawn mask may not go beyond the saved one grown by three
    // pixels, and it must cover the saved one shrunk by three.
    EXPECT_EQ(cv::countNonZero(redrawn & ~grown), 0);
    EXPECT_EQ(cv::countNonZero(shrunk & ~redrawn), 0);
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
