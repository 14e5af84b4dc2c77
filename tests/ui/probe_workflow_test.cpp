// The four entry operations of the probe tools: what they ask, what they write, what a cancel
// or a failure leaves behind, and the one error box every failure ends in.
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <QApplication>
#include <QLabel>
#include <QListWidget>
#include <QProgressDialog>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTimer>

#include "morvane_capture/calibration.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/ui/probe_tools.h"
#include "probe_test_support.h"
#include "support/image_fixtures.h"
#include "support/renderer.h"
#include "support/test_paths.h"
#include "ui_test_support.h"

namespace ui = morvane_capture::ui;
namespace mc = morvane_capture;
namespace mt = morvane_capture::testing;
namespace fs = std::filesystem;
using mc::HighlightPosition;
using mc::LightVector;
using mc::ProbeHighlight;
using ui::testing::Box;
using ui::testing::OnModal;
using ui::testing::PromptLog;

namespace {

// Ends the text of each expected box built by failure_box. It promises that nothing on disk
// changed, so the one box that reports a failed restore is built by hand without it.
const QString NOTE = "\n\nNo calibration files were changed. Fix the setup and try again.";
const QString TITLE = "Light calibration failed";

// Tests compare the result with a logged box as a whole, so the kind, the title and every
// character of the text, with the two line breaks before the note, have to match.
Box failure_box(const QString& message) { return {"critical", TITLE, message + NOTE}; }

// Runs `f` and returns the message of the E it throws, so a test can expect the library's own
// wording without keeping a copy of it. An exception of another type passes through and fails the
// calling test; if nothing is thrown, a failure is recorded and the empty string returned keeps
// the test running.
template <class E>
QString what_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const E& e) {
        return QString::fromUtf8(e.what());
    }
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

nlohmann::json read_json(const fs::path& p) { return nlohmann::json::parse(mt::read_file(p)); }

// Keeps the order of the input, because a light belongs to a capture by its index alone.
std::vector<LightVector> as_lights(const std::vector<mt::Vec3>& v) {
    std::vector<LightVector> out;
    for (const mt::Vec3& l : v) out.push_back({l[0], l[1], l[2]});
    return out;
}

// Common ground of all tests here. The dataset is the temporary folder itself, so files and
// folders a test makes under `dir` are part of the dataset's listing too: a `before` listing has
// to be taken after the sources are written. Members are destroyed in reverse order, so the window
// goes first and the settings last.
class WorkflowTest : public ::testing::Test {
protected:
    ui::testing::IsolatedSettings settings;
    mt::TempDir dir;
    PromptLog log;
    QWidget window;  // the calling window

    fs::path dataset() const { return dir.path(); }
    // Replaces only the prompts; the calibration functions stay the default ones. Each call builds
    // a new object, so a test can swap one function in its copy without affecting other calls.
    ui::ProbeToolServices services() {
        ui::ProbeToolServices s;
        s.prompts = log.prompts();
        return s;
    }
    // Fixtures that override this call it first, then add their own files.
    void SetUp() override {
        window.resize(400, 300);
        window.show();
    }
};

// ---------------------------------------------------------------- installing a probe mask

class InstallMaskTest : public WorkflowTest {
protected:
    // Sets the answer to the file question before the operation asks it. The answer stays in the
    // log afterwards, which is why the test of a cancelled question calls the operation directly.
    std::optional<fs::path> install(const fs::path& chosen) {
        log.chosen_file = ui::path_text(chosen);
        return ui::choose_and_install_probe_mask(&window, dataset(), services());
    }
    // IMREAD_UNCHANGED keeps the stored depth and channel count. The default mode turns every
    // image into 8-bit colour, and the type checks in the tests would then say nothing about the
    // file.
    cv::Mat installed() { return cv::imread((dataset() / "probe_mask.png").string(), cv::IMREAD_UNCHANGED); }
};

// No chosen file is set, so the question comes back unanswered. That counts as a cancel, not a
// failure: no box and no change in the folder.
TEST_F(InstallMaskTest, AsksForAMaskAndDoesNothingWithoutOne) {
    const auto before = mt::tree_listing(dataset());
    EXPECT_EQ(ui::choose_and_install_probe_mask(&window, dataset(), services()), std::nullopt);
    ASSERT_EQ(log.file_questions.size(), 1u);
    EXPECT_EQ(log.file_questions[0].first, "Choose spherical probe mask");
    EXPECT_EQ(log.file_questions[0].second, "Probe masks (*.png *.tif *.tiff *.jpg *.jpeg);;All files (*)");
    EXPECT_EQ(mt::tree_listing(dataset()), before);
    EXPECT_TRUE(log.boxes.empty());
}

TEST_F(InstallMaskTest, GreyIsThresholdedBetween127And128) {
    // Columns: grey 127, grey 128, pure red (luma 76), pure green (luma 150).
    cv::Mat rgb(2, 4, CV_8UC3);
    // The greys sit on both sides of the limit: 127 is the last value that becomes 0 and 128 the
    // first that becomes 255. The colours show that luma decides: red gives 0.299 * 255 = 76 and
    // green 0.587 * 255 = 150, although both have one channel at 255.
    const cv::Vec3b colours[] = {{127, 127, 127}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0}};
    for (int r = 0; r < 2; ++r) {
        for (int c = 0; c < 4; ++c) rgb.at<cv::Vec3b>(r, c) = colours[c];
    }
    mt::write_png(dir / "mask source.png", rgb);
    // The space in the source name checks that the path reaches the reader whole, and the result
    // is named probe_mask.png whatever the source is called.
    EXPECT_EQ(install(dir / "mask source.png"), dataset() / "probe_mask.png");
    const cv::Mat mask = installed();
    ASSERT_EQ(mask.type(), CV_8UC1);
    EXPECT_EQ(mask.at<uint8_t>(0, 0), 0);
    EXPECT_EQ(mask.at<uint8_t>(0, 1), 255);
    EXPECT_EQ(mask.at<uint8_t>(1, 2), 0);
    EXPECT_EQ(mask.at<uint8_t>(1, 3), 255);
    EXPECT_TRUE(log.boxes.empty());
}

TEST_F(InstallMaskTest, JpegAndTiffBecomeGreyPngOfTheirOwnSize) {
    cv::Mat grey(30, 50, CV_8UC1, cv::Scalar(20));
    // The bright square has 20 * 20 = 400 pixels. Its values of 20 and 230 lie far from the limit
    // of 128, so the small errors of JPEG compression along its edges cannot move a pixel across.
    grey(cv::Rect(10, 5, 20, 20)).setTo(230);
    mt::write_jpeg(dir / "mask.jpg", grey);
    cv::Mat rgb16(30, 50, CV_16UC3, cv::Scalar(1000, 1000, 1000));
    // Sixteen-bit values have to be scaled before the threshold: 1000 becomes about 4 and 60000
    // about 233. If they were clipped to 255 instead, the background would turn white as well and
    // the count would be 1500, not 400.
    rgb16(cv::Rect(10, 5, 20, 20)).setTo(cv::Scalar(60000, 60000, 60000));
    mt::write_tiff(dir / "mask.tif", rgb16);
    for (const char* name : {"mask.jpg", "mask.tif"}) {
        ASSERT_EQ(install(dir / name), dataset() / "probe_mask.png") << name;
        // A PNG file starts with one byte that is not text, then the letters PNG. This shows that
        // the source was encoded anew and not just copied under the new name.
        EXPECT_EQ(mt::read_file(dataset() / "probe_mask.png").substr(1, 3), "PNG");
        const cv::Mat mask = installed();
        ASSERT_EQ(mask.type(), CV_8UC1) << name;
        EXPECT_EQ(mask.size(), cv::Size(50, 30));
        EXPECT_EQ(cv::countNonZero(mask), 400) << name;
        // Counts pixels that are neither 0 nor 255; a single grey one left over from the source
        // would fail here.
        EXPECT_EQ(cv::countNonZero((mask != 0) & (mask != 255)), 0) << name;
    }
}

// Source and target are one path, so the source has to be read in full before it is replaced.
TEST_F(InstallMaskTest, TheDatasetsOwnMaskIsRewrittenInPlace) {
    cv::Mat grey(20, 20, CV_8UC1, cv::Scalar(100));
    grey(cv::Rect(5, 5, 10, 10)).setTo(200);
    mt::write_png(dataset() / "probe_mask.png", grey);
    EXPECT_EQ(install(dataset() / "probe_mask.png"), dataset() / "probe_mask.png");
    const cv::Mat mask = installed();
    // Only the 10 * 10 square of 200 stays set, since the background of 100 falls below 128. A
    // file left as it was would count all 400 pixels, because 100 is not zero either.
    EXPECT_EQ(cv::countNonZero(mask), 100);
    EXPECT_EQ(mask.at<uint8_t>(0, 0), 0);
    EXPECT_EQ(mt::sorted_names(dataset()), std::vector<std::string>{"probe_mask.png"});
}

// Four installs fail at different stages: decoding, the size policy, opening a missing file, and
// the final rename. Each has to leave the old mask as it was and add one box to the log.
TEST_F(InstallMaskTest, AFailureKeepsTheOldMaskAndLeavesNoTemporary) {
    mt::write_png(dataset() / "probe_mask.png", cv::Mat(8, 8, CV_8UC1, cv::Scalar(255)));
    fs::create_directory(dir / "elsewhere");
    mt::write_file(dir / "elsewhere" / "broken.png", "not an image at all");
    mt::write_png_header_only(dir / "elsewhere" / "huge.png", 40000, 30000);
    mt::write_png(dir / "elsewhere" / "fine.png", cv::Mat(8, 8, CV_8UC1, cv::Scalar(0)));
    // Taken after the sources are written, because the folder `elsewhere` lies inside the dataset
    // folder and is listed too.
    const auto before = mt::tree_listing(dataset());

    // Opening the same file directly yields the message the box must carry after its prefix.
    const QString undecodable = what_of<std::system_error>([&] { mc::open_image(dir / "elsewhere" / "broken.png"); });
    EXPECT_EQ(install(dir / "elsewhere" / "broken.png"), std::nullopt);
    // The size policy refuses the declared 1.2 gigapixels before a pixel is decoded.
    const QString too_large = what_of<mc::DatasetError>([&] { mc::open_image(dir / "elsewhere" / "huge.png"); });
    EXPECT_EQ(install(dir / "elsewhere" / "huge.png"), std::nullopt);
    EXPECT_EQ(install(dir / "elsewhere" / "missing.png"), std::nullopt);

    fs::path temporary;
    {
        // Failing at the rename is the latest point at which the old mask can still be kept: the
        // temporary has been opened by then and has to be removed again. The hook also notes the
        // temporary's path for the checks below, and it ends with the block so that later file
        // access is not disturbed.
        mc::support::ScopedFsFaultHook hook([&](mc::support::FsOp op, const fs::path& path) {
            if (op == mc::support::FsOp::open_temporary) temporary = path;
            if (op == mc::support::FsOp::sync) ADD_FAILURE() << "the installed mask is not synced";
            if (op == mc::support::FsOp::rename) throw std::system_error(EIO, std::system_category(), "rename");
        });
        EXPECT_EQ(install(dir / "elsewhere" / "fine.png"), std::nullopt);
    }
    // The boxes come in the order of the installs: broken, huge, missing, failed rename. The last
    // two are compared by their prefix only.
    ASSERT_EQ(log.boxes.size(), 4u);
    EXPECT_EQ(log.boxes[0], failure_box("Could not install probe mask: " + undecodable));
    EXPECT_EQ(log.boxes[1], failure_box("Could not install probe mask: " + too_large));
    EXPECT_TRUE(log.boxes[2].text.startsWith("Could not install probe mask: ")) << log.boxes[2].text.toStdString();
    EXPECT_TRUE(log.boxes[3].text.startsWith("Could not install probe mask: ")) << log.boxes[3].text.toStdString();
    EXPECT_EQ(mt::tree_listing(dataset()), before);
    // An empty path does not exist either, so this check would also pass if the hook had seen no
    // temporary. The checks of the folder and the name below rule that out.
    EXPECT_FALSE(fs::exists(temporary));
    // The temporary has to lie beside its target: a rename replaces a file in one step only within
    // one file system.
    EXPECT_EQ(temporary.parent_path(), dataset());
    EXPECT_TRUE(std::regex_match(temporary.filename().string(), std::regex(R"(\.probe_mask\.png\.[0-9a-f]{32}\.tmp)")))
        << temporary.filename();
}

// ---------------------------------------------------------------- creating a probe mask

class CreateMaskTest : public WorkflowTest {
protected:
    std::vector<fs::path> captures;
    void SetUp() override {
        WorkflowTest::SetUp();
        captures = {dataset() / "IMG_0001.png", dataset() / "IMG_0002.png"};
        // cv::Mat takes rows before columns, so these captures are 80 wide and 60 high, the size
        // the written mask must have.
        for (const fs::path& p : captures) mt::write_png(p, cv::Mat(60, 80, CV_8UC3, cv::Scalar(90, 90, 90)));
    }
};

// Runs the operation twice on the same dataset: a rejected dialog must leave the folder unchanged,
// an accepted one must write exactly the circle that was entered.
TEST_F(CreateMaskTest, WritesTheMarkedCircleOrNothing) {
    const auto before = mt::tree_listing(dataset());
    {
        // The handler has to exist before the operation is called, since the call returns only
        // when its dialog is closed.
        OnModal<ui::ProbeSelectionDialog> cancel([](ui::ProbeSelectionDialog* d) { d->reject(); });
        EXPECT_EQ(ui::create_probe_mask(&window, dataset(), captures, services()), std::nullopt);
        EXPECT_EQ(cancel.seen, 1);
    }
    EXPECT_EQ(mt::tree_listing(dataset()), before);

    OnModal<ui::ProbeSelectionDialog> create([this](ui::ProbeSelectionDialog* d) {
        EXPECT_EQ(d->parentWidget(), &window);
        d->center_x->setValue(40);
        d->center_y->setValue(30);
        d->radius->setValue(12);
        d->create_button->click();
    });
    EXPECT_EQ(ui::create_probe_mask(&window, dataset(), captures, services()), dataset() / "probe_mask.png");
    const cv::Mat mask = cv::imread((dataset() / "probe_mask.png").string(), cv::IMREAD_UNCHANGED);
    // The comparison marks each pixel that differs, so a count of zero means the two masks are
    // equal everywhere, not just in area.
    EXPECT_EQ(cv::countNonZero(mask != mt::circle_mask(80, 60, 40, 30, 12)), 0);
    EXPECT_TRUE(log.boxes.empty());
}

// A radius of 0 cannot be entered, so the dialog never closes on a circle the writer refuses
// (which lost the circle): the smallest circle is written.
TEST_F(CreateMaskTest, ARadiusOfZeroCannotBeEntered) {
    OnModal<ui::ProbeSelectionDialog> create([](ui::ProbeSelectionDialog* d) {
        d->center_x->setValue(40);
        d->center_y->setValue(30);
        d->radius->setValue(0);
        // A spin box moves a value outside its range to the nearest bound, so the 0 set above
        // reads back as the minimum of 1.
        EXPECT_EQ(d->radius->value(), 1);
        d->create_button->click();
        EXPECT_EQ(d->result(), QDialog::Accepted);
    });
    EXPECT_EQ(ui::create_probe_mask(&window, dataset(), captures, services()), dataset() / "probe_mask.png");
    EXPECT_TRUE(log.boxes.empty());
    const cv::Mat mask = cv::imread((dataset() / "probe_mask.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(cv::countNonZero(mask != mt::circle_mask(80, 60, 40, 30, 1)), 0);

    // A writer that fails still ends in the box, and the mask written before stays.
    const auto before = mt::tree_listing(dataset());
    // The centre is left at the dialog's own starting values; only the failing write matters here.
    OnModal<ui::ProbeSelectionDialog> again([](ui::ProbeSelectionDialog* d) {
        d->radius->setValue(10);
        d->create_button->click();
        // Closes a dialog that did not accept the circle. Without this the operation would wait
        // forever and the test would hang, not fail.
        if (d->isVisible()) d->reject();
    });
    {
        // The rename fails after the dialog has been accepted, so the circle of radius 1 written
        // above has to survive and no temporary may stay beside it.
        mc::support::ScopedFsFaultHook hook([](mc::support::FsOp op, const fs::path&) {
            if (op == mc::support::FsOp::rename) throw std::system_error(EIO, std::system_category(), "rename");
        });
        EXPECT_EQ(ui::create_probe_mask(&window, dataset(), captures, services()), std::nullopt);
    }
    ASSERT_EQ(log.boxes.size(), 1u);
    EXPECT_TRUE(log.boxes[0].text.startsWith("Could not save probe mask ")) << log.boxes[0].text.toStdString();
    EXPECT_EQ(mt::tree_listing(dataset()), before);
}

// ---------------------------------------------------------------- detection and review

// Frames with real previews, for the stages after detection.
class DetectTest : public WorkflowTest {
protected:
    std::vector<fs::path> captures;
    std::vector<ProbeHighlight> frames;
    // The mask file that SetUp writes and that `run` passes on; the stub detector checks that it
    // receives this path.
    fs::path mask;

    void SetUp() override {
        WorkflowTest::SetUp();
        mask = dataset() / "probe_mask.png";
        // A circle of radius 20 around (32, 32) covers 12 to 52 in both directions. Its box is
        // therefore 41 pixels wide and high, which gives the 41 in the previews and frames below.
        mc::write_circular_probe_mask(mask, {64, 64}, {32, 32}, 20);
        fs::create_directory(dir / "previews");
        // Highlights in preview coordinates: the centre of the 41-pixel box, 8 pixels to its right
        // and 8 pixels above it. The tests with the real detector find the same three.
        const std::vector<HighlightPosition> spots = {{20, 20}, {28, 20}, {20, 12}};
        for (int i = 0; i < 3; ++i) {
            const std::string name = "IMG_000" + std::to_string(i + 1) + ".png";
            captures.push_back(dataset() / name);
            mt::write_png(captures.back(), cv::Mat(64, 64, CV_8UC3, cv::Scalar(0, 0, 0)));
            // The previews are real files because the review dialog loads them. They lie outside
            // lights/probe_previews, so the stub writes nothing where the real detector would.
            frames.push_back({captures.back(), ui::testing::write_preview(dir / "previews" / (name + ".jpg"), 41),
                              spots[static_cast<std::size_t>(i)], {41, 41}, 255.0});
        }
    }
    // The real services, with a detector that hands back `frames` (after `during`, if given).
    ui::ProbeToolServices detecting(std::function<void(const mc::ReportCallback&, const mc::CancellationCheck&)> during = {}) {
        ui::ProbeToolServices s = services();
        // Checks what the operation passes on, then runs `during` inside the detection stage,
        // while the progress dialog is open. An exception from `during` leaves before the frames
        // are returned, which is how the tests below play cancels and failures.
        s.calibration.detect_probe_highlights = [this, during](std::span<const fs::path> images, const fs::path& m,
                                                               const fs::path& previews, const mc::ReportCallback& report,
                                                               const mc::CancellationCheck& cancel) {
            EXPECT_EQ(std::vector<fs::path>(images.begin(), images.end()), captures);
            EXPECT_EQ(m, mask);
            EXPECT_EQ(previews, dataset() / "lights" / "probe_previews");
            if (during) during(report, cancel);
            return frames;
        };
        return s;
    }
    // Runs the whole operation: detection, review and, once the review is accepted, the writing of
    // both calibration files.
    std::optional<fs::path> run(const ui::ProbeToolServices& s) {
        return ui::detect_and_review_lights(&window, dataset(), captures, mask, s);
    }
    // Looks the dialog up among the window's children on each call and keeps no pointer, because
    // the dialog belongs to the operation and is gone or hidden once detection ends.
    QProgressDialog* progress() const {
        const auto found = window.findChildren<QProgressDialog*>();
        return found.isEmpty() ? nullptr : found.front();
    }
};

// Samples the progress dialog from inside the detector, once before the first report and once
// after each of the three, then checks in the review that it has left the screen.
TEST_F(DetectTest, TheProgressDialogCountsFinishedCaptures) {
    struct Seen {
        int value, maximum;
        QString label;
        bool visible;
    };
    std::vector<Seen> seen;
    bool progress_gone_at_review = false;
    ui::ProbeToolServices s = detecting([&](const mc::ReportCallback& report, const mc::CancellationCheck& cancel) {
        QProgressDialog* p = progress();
        // Inside a lambda a failed ASSERT leaves only the lambda; the stub then returns its frames
        // and the test goes on.
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->windowTitle(), "Detecting probe highlights");
        EXPECT_EQ(p->windowModality(), Qt::WindowModal);
        EXPECT_EQ(p->minimumDuration(), 0);
        // File names appear in this label. Plain text keeps a name that contains tags from being
        // drawn as rich text.
        EXPECT_EQ(p->findChild<QLabel*>()->textFormat(), Qt::PlainText);
        seen.push_back({p->value(), p->maximum(), p->labelText(), p->isVisible()});
        for (int i = 1; i <= 3; ++i) {
            EXPECT_FALSE(cancel());
            report("Finding probe highlight \xC2\xB7 IMG_000" + std::to_string(i) + ".png", i, 3);
            seen.push_back({p->value(), p->maximum(), p->labelText(), p->isVisible()});
        }
    });
    OnModal<ui::HighlightReviewDialog> review([&](ui::HighlightReviewDialog* d) {
        // Either outcome will do: the dialog may have been deleted already or may only be hidden.
        progress_gone_at_review = progress() == nullptr || !progress()->isVisible();
        d->reject();
    });
    const auto before = mt::tree_listing(dataset());
    EXPECT_EQ(run(s), std::nullopt);
    EXPECT_EQ(review.seen, 1);
    EXPECT_TRUE(progress_gone_at_review);
    // Stops here if a sample is missing, since the loop below reads up to index 3.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].value, 0);
    EXPECT_EQ(seen[0].maximum, 3);
    EXPECT_EQ(seen[0].label, "Preparing probe images...");
    for (int i = 1; i <= 3; ++i) {
        // A report names the capture being worked on, so the bar shows the ones before it: the
        // report for 2 of 3 sets the value to 1.
        EXPECT_EQ(seen[i].value, i - 1);
        EXPECT_EQ(seen[i].label, QString::fromUtf8("Finding probe highlight \xC2\xB7 IMG_000") + QString::number(i) + ".png");
        EXPECT_TRUE(seen[i].visible);
    }
    // A rejected review writes no calibration.
    EXPECT_EQ(mt::tree_listing(dataset()), before);
    EXPECT_TRUE(log.boxes.empty());
}

// The progress line names captures: their control characters are written out, on one line.
TEST_F(DetectTest, TheProgressLineWritesOutControlCharactersOfNames) {
    QString label;
    ui::ProbeToolServices s = detecting([&](const mc::ReportCallback& report, const mc::CancellationCheck&) {
        // The name holds an escape character and a line break. In the label they have to appear as
        // the visible characters \x1b and \n, so that a file name can neither break the line nor
        // send control codes.
        report("Finding probe highlight \xC2\xB7 IMG_\x1b[31m\nred.png", 1, 1);
        // The label is copied here because the dialog is gone or hidden by the time the operation
        // returns.
        label = progress()->labelText();
    });
    OnModal<ui::HighlightReviewDialog> review([](ui::HighlightReviewDialog* d) { d->reject(); });
    EXPECT_EQ(run(s), std::nullopt);
    EXPECT_EQ(label, QString::fromUtf8("Finding probe highlight \xC2\xB7 IMG_\\x1b[31m\\nred.png"));
}

// Clicks the cancel button after report 1, 2 or 3. A cancel is no failure: the operation returns
// nothing, opens no review, shows no box and writes no calibration.
TEST_F(DetectTest, CancelIsSeenAtTheNextPollOrRightAfterTheLastReport) {
    for (int cancel_in = 1; cancel_in <= 3; ++cancel_in) {
        int polls = 0;
        ui::ProbeToolServices s = detecting([&](const mc::ReportCallback& report, const mc::CancellationCheck& cancel) {
            for (int i = 1; i <= 3; ++i) {
                ++polls;
                // Stands in for a detector that polls before each capture and gives up by
                // throwing.
                if (cancel()) throw mc::ProcessingCancelled();
                report("Finding probe highlight", i, 3);
                // The cancel button is the only push button of a QProgressDialog, so the first one
                // found is the right one.
                if (i == cancel_in) progress()->findChild<QPushButton*>()->click();
            }
        });
        OnModal<ui::HighlightReviewDialog> review([](ui::HighlightReviewDialog* d) { d->reject(); });
        EXPECT_EQ(run(s), std::nullopt) << cancel_in;
        // A click after report 1 is seen at poll 2 and one after report 2 at poll 3. After report
        // 3 no poll is left and the detector returns normally, so the count stays at 3 and the
        // operation itself has to notice the cancel before it opens the review.
        EXPECT_EQ(polls, std::min(cancel_in + 1, 3)) << cancel_in;
        EXPECT_EQ(review.seen, 0) << cancel_in;
        EXPECT_TRUE(log.boxes.empty()) << cancel_in;
        EXPECT_FALSE(fs::exists(dataset() / "lights" / "light_calibration.json"));
    }
}

TEST_F(DetectTest, EveryFailureEndsInOneBox) {
    // `raise` throws from inside the detector; `message` is the text expected in the box before
    // the note.
    struct Case {
        std::function<void()> raise;
        QString message;
    };
    // Built once, so that the exception thrown and the expected message come from the same object.
    const cv::Exception cv_error(cv::Error::StsBadArg, "bad crop", "probe_preview", "calibration.cpp", 12);
    // Exceptions with a useful message show it unchanged. Running out of memory gets a fixed
    // sentence, and so does a thrown int, which does not derive from std::exception and can be
    // caught only by a handler for everything.
    const std::vector<Case> cases = {
        {[] { throw std::system_error(ENOSPC, std::generic_category(), "Could not write preview"); },
         QString::fromUtf8(std::system_error(ENOSPC, std::generic_category(), "Could not write preview").what())},
        {[] { throw mc::DatasetError("Image IMG_0002.png has 2000000000 pixels, more than allowed."); },
         "Image IMG_0002.png has 2000000000 pixels, more than allowed."},
        {[] { throw mc::CalibrationError("Probe mask is empty: /d/probe_mask.png"); }, "Probe mask is empty: /d/probe_mask.png"},
        {[] { throw std::bad_alloc(); }, "Not enough memory to complete the operation."},
        {[&] { throw cv_error; }, QString::fromUtf8(cv_error.what())},
        {[] { throw 42; }, "An unexpected error occurred."},
    };
    for (const Case& c : cases) {
        log.boxes.clear();
        // The review is expected not to open. The handler closes it if it does, so that a mistake
        // shows up as a failed count and not as a hang.
        OnModal<ui::HighlightReviewDialog> review([](ui::HighlightReviewDialog* d) { d->reject(); });
        EXPECT_EQ(run(detecting([&](const mc::ReportCallback&, const mc::CancellationCheck&) { c.raise(); })), std::nullopt);
        EXPECT_EQ(log.boxes, std::vector<Box>{failure_box(c.message)});
        EXPECT_EQ(review.seen, 0);
    }
}

// The JSON calibration is written first and the legacy text file second. When the second write
// fails, the first has to be undone, so that the two files never describe different lights. Three
// rounds cover no earlier file, an earlier file, and a restore that fails as well.
TEST_F(DetectTest, AFailedLegacyWritePutsTheOldCalibrationBack) {
    const fs::path json = dataset() / "lights" / "light_calibration.json";
    int json_writes = 0;
    ui::ProbeToolServices s = detecting();
    // Calls the real writer and counts, which proves that the new file did reach the disk before
    // it was taken back.
    s.calibration.write_light_calibration = [&](const fs::path& p, std::span<const LightVector> l,
                                                const mc::LightCalibrationWriteOptions& o) {
        ++json_writes;
        return mc::write_light_calibration(p, l, o);
    };
    s.calibration.write_lights = [](const fs::path& p, std::span<const LightVector>) {
        throw mc::CalibrationError("Could not write light calibration " + p.string() + ": No space left on device");
    };
    const QString write_failure = "Could not write light calibration " + ui::path_text(dataset() / "lights" / "lights.txt") +
                                  ": No space left on device";
    // Held by pointer because each round needs a new handler: accept_review replaces the old one,
    // and the last one is deleted at the end of the test.
    OnModal<ui::HighlightReviewDialog>* review = nullptr;
    auto accept_review = [&] {
        delete review;
        review = new OnModal<ui::HighlightReviewDialog>([](ui::HighlightReviewDialog* d) { d->accept(); });
    };

    // No calibration before: none after.
    accept_review();
    EXPECT_EQ(run(s), std::nullopt);
    EXPECT_EQ(json_writes, 1);
    EXPECT_FALSE(fs::exists(json));
    EXPECT_EQ(log.boxes, std::vector<Box>{failure_box(write_failure)});

    // A calibration before: the same bytes after.
    mt::write_file(json, "{\"format\": \"an older calibration\"}\n");
    // Covers only the folder `lights`, with the older calibration already in it.
    const auto before = mt::tree_listing(dataset() / "lights");
    accept_review();
    EXPECT_EQ(run(s), std::nullopt);
    EXPECT_EQ(json_writes, 2);
    EXPECT_EQ(mt::read_file(json), "{\"format\": \"an older calibration\"}\n");
    // The bytes are compared above; the number of entries shows that no temporary was left behind.
    EXPECT_EQ(mt::tree_listing(dataset() / "lights").size(), before.size());

    // When even that fails, the box says so in place of the note.
    log.boxes.clear();
    // Counts temporaries of the JSON file only. The first belongs to the new calibration and the
    // second to the restore, so throwing at the second lets the write succeed and breaks just the
    // way back.
    int json_temporaries = 0;
    {
        mc::support::ScopedFsFaultHook hook([&](mc::support::FsOp op, const fs::path& path) {
            // Searching backwards from position 0 can match only at the start, so this tests for a
            // prefix. The counter comes last in the condition and does not move for other
            // operations or other files.
            if (op == mc::support::FsOp::open_temporary && path.filename().string().rfind(".light_calibration.json.", 0) == 0 &&
                ++json_temporaries == 2) {
                throw std::system_error(EIO, std::system_category(), "restore");
            }
        });
        accept_review();
        EXPECT_EQ(run(s), std::nullopt);
    }
    const QString cause = QString::fromUtf8(std::system_error(EIO, std::system_category(), "restore").what());
    // The usual note is missing on purpose: the new JSON file is still in place, so a promise that
    // no calibration files were changed would be false.
    const Box expected{"critical", TITLE,
                       write_failure + "\n\nThe previous light calibration could not be restored: " + cause};
    EXPECT_EQ(log.boxes, std::vector<Box>{expected});
    delete review;
}

// The old bytes are read before anything is written, because without them a failed write could not
// be undone. If they cannot be read, the operation has to stop there.
TEST_F(DetectTest, AnUnreadablePreviousCalibrationStopsBeforeAnyWrite) {
    fs::create_directories(dataset() / "lights" / "light_calibration.json");  // a folder where the file goes
    bool written = false;
    ui::ProbeToolServices s = detecting();
    // Writes nothing and only records the call, which must not happen even though the review is
    // accepted.
    s.calibration.write_light_calibration = [&](const fs::path& p, std::span<const LightVector>,
                                                const mc::LightCalibrationWriteOptions&) {
        written = true;
        return p;
    };
    OnModal<ui::HighlightReviewDialog> review([](ui::HighlightReviewDialog* d) { d->accept(); });
    EXPECT_EQ(run(s), std::nullopt);
    EXPECT_FALSE(written);
    ASSERT_EQ(log.boxes.size(), 1u);
    EXPECT_EQ(log.boxes[0].text, "Could not read light calibration " +
                                     ui::path_text(dataset() / "lights" / "light_calibration.json") + ": " +
                                     QString::fromStdString(std::make_error_code(std::errc::is_a_directory).message()) +
                                     NOTE);
}

// The real detector on three captures whose only bright pixel is a known dot.
TEST_F(DetectTest, ARealRunWritesTheDirectionsOfTheDots) {
    const std::vector<cv::Point> dots = {{32, 32}, {40, 32}, {32, 24}};
    for (std::size_t i = 0; i < 3; ++i) {
        cv::Mat capture(64, 64, CV_8UC3, cv::Scalar(0, 0, 0));
        // Indexing by a cv::Point takes x before y, unlike at(row, column), so the dot (40, 32) is
        // set at column 40, row 32.
        capture.at<cv::Vec3b>(dots[i]) = cv::Vec3b(255, 255, 255);
        mt::write_png(captures[i], capture);
    }
    std::vector<HighlightPosition> shown;
    OnModal<ui::HighlightReviewDialog> review([&](ui::HighlightReviewDialog* d) {
        // Copied inside the handler, because the dialog no longer exists once the operation
        // returns.
        shown = d->positions;
        d->accept();
    });
    const fs::path json = dataset() / "lights" / "light_calibration.json";
    EXPECT_EQ(run(services()), json);
    EXPECT_TRUE(log.boxes.empty());
    // The mask's box starts at (12, 12): preview positions are capture positions minus 12.
    const std::vector<HighlightPosition> expected = {{20, 20}, {28, 20}, {20, 12}};
    EXPECT_EQ(shown, expected);
    const nlohmann::json document = read_json(json);
    EXPECT_EQ(document["source"], "probe-highlight");
    const std::vector<LightVector> written = mc::read_light_calibration(json);
    ASSERT_EQ(written.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The stored direction must be the one computed from the dot's place in its preview and
        // the preview's size of 41 by 41, so frame, position and vector have to stay in step.
        EXPECT_EQ(written[i], mc::light_vector_from_highlight(expected[i], {41, 41})) << i;
        EXPECT_EQ(document["captures"][i]["reviewed"], true);
        EXPECT_EQ(document["captures"][i]["manually_adjusted"], false);
    }
    // Both files have to hold the same directions in the same order.
    EXPECT_EQ(mc::read_lights(dataset() / "lights" / "lights.txt"), written);
    EXPECT_EQ(mt::sorted_names(dataset() / "lights" / "probe_previews").size(), 3u);
}

// The real detector, with the second preview gone before the review: Next walks from the first
// frame to the third without a box, and nothing is saved while a frame is unseen.
TEST_F(DetectTest, TheReviewStepsOverAPreviewThatCannotBeRead) {
    const std::vector<cv::Point> dots = {{32, 32}, {40, 32}, {32, 24}};
    for (std::size_t i = 0; i < 3; ++i) {
        cv::Mat capture(64, 64, CV_8UC3, cv::Scalar(0, 0, 0));
        capture.at<cv::Vec3b>(dots[i]) = cv::Vec3b(255, 255, 255);
        mt::write_png(captures[i], capture);
    }
    ui::ProbeToolServices s = services();
    // Runs the real detector and then deletes the preview of the second frame, so the file
    // disappears after detection has succeeded and before the review loads it. at() throws if
    // fewer than two frames were found.
    s.calibration.detect_probe_highlights = [](std::span<const fs::path> images, const fs::path& m,
                                               const fs::path& previews, const mc::ReportCallback& report,
                                               const mc::CancellationCheck& cancel) {
        std::vector<ProbeHighlight> found = mc::detect_probe_highlights(images, m, previews, report, cancel);
        fs::remove(found.at(1).preview_path);
        return found;
    };
    std::vector<int> shown;
    QString direction, direction_status, problem;
    bool save_enabled = true;
    // Everything the test needs is copied out while the dialog is open, and the checks on it
    // follow after the operation has returned.
    OnModal<ui::HighlightReviewDialog> review([&](ui::HighlightReviewDialog* d) {
        shown.push_back(d->shown_index());
        d->next_button->click();
        shown.push_back(d->shown_index());
        direction = d->vector_label->text();
        direction_status = d->vector_label->property("status").toString();
        problem = d->preview_problem_label->text();
        save_enabled = d->save_button->isEnabled();
        // The third frame is the last, so there is nowhere further to go.
        EXPECT_FALSE(d->next_button->isEnabled());
        d->previous_button->click();
        shown.push_back(d->shown_index());
        d->reject();
    });
    EXPECT_EQ(run(s), std::nullopt);
    EXPECT_TRUE(log.boxes.empty());
    // One click on Next goes from 0 straight to 2 and one on Previous straight back to 0: the
    // frame at index 1 is passed over both ways.
    EXPECT_EQ(shown, (std::vector<int>{0, 2, 0}));
    const LightVector third = mc::light_vector_from_highlight({20, 12}, {41, 41});
    // The label has to show the direction of the third frame, not one kept from the frame before
    // it or from the one that could not be read.
    EXPECT_EQ(direction, QString::asprintf("Direction  %+.4f  %+.4f  %+.4f", third.x, third.y, third.z));
    EXPECT_EQ(direction_status, "");
    // The problem text counts from 1, so index 1 is called image 2.
    EXPECT_EQ(problem, "Image 2 (IMG_0002.png) cannot be shown: " +
                           ui::testing::system_reason(std::errc::no_such_file_or_directory));
    EXPECT_FALSE(save_enabled);
    EXPECT_FALSE(fs::exists(dataset() / "lights" / "light_calibration.json"));
}

// The real detector and review in a dataset folder whose name is not valid UTF-8: every frame
// is shown before its direction is saved as reviewed.
TEST_F(WorkflowTest, AFolderWhoseNameIsNotTextIsReviewedFrameByFrame) {
    // The byte 0xff cannot occur in UTF-8. A path turned into display text and back would no
    // longer name this folder, so the files have to be opened through the original path.
    const fs::path set = dir / "capture \xff";
    fs::create_directory(set);
    const fs::path mask = set / "probe_mask.png";
    mc::write_circular_probe_mask(mask, {64, 64}, {32, 32}, 20);
    const std::vector<cv::Point> dots = {{32, 32}, {40, 32}};
    std::vector<fs::path> captures;
    for (std::size_t i = 0; i < dots.size(); ++i) {
        cv::Mat capture(64, 64, CV_8UC3, cv::Scalar(0, 0, 0));
        capture.at<cv::Vec3b>(dots[i]) = cv::Vec3b(255, 255, 255);
        captures.push_back(set / ("IMG_000" + std::to_string(i + 1) + ".png"));
        mt::write_png(captures.back(), capture);
    }
    std::vector<QRectF> shown;
    OnModal<ui::HighlightReviewDialog> review([&](ui::HighlightReviewDialog* d) {
        for (int i = 0; i < 2; ++i) {
            d->frame_list->setCurrentRow(i);
            // Records the image area only if the chosen row is really the one shown; otherwise the
            // empty rectangle makes the comparison below fail.
            shown.push_back(d->shown_index() == i ? d->view->image_rect() : QRectF());
        }
        // Finds the button by its text, which also checks that it counts both frames.
        for (QPushButton* b : d->findChildren<QPushButton*>()) {
            if (b->text() == "Save 2 light directions") b->click();
        }
        // A disabled button ignores the click and the dialog would stay open. Rejecting it lets
        // the operation return nothing, and the test fails without hanging.
        if (d->isVisible()) d->reject();
    });
    const fs::path json = set / "lights" / "light_calibration.json";
    EXPECT_EQ(ui::detect_and_review_lights(&window, set, captures, mask, services()), json);
    EXPECT_TRUE(log.boxes.empty());
    // Each frame must have been drawn with its full 41 by 41 preview, so neither direction is
    // saved unseen.
    EXPECT_EQ(shown, (std::vector<QRectF>{QRectF(0, 0, 41, 41), QRectF(0, 0, 41, 41)}));
    const nlohmann::json document = read_json(json);
    EXPECT_EQ(document["captures"][1]["reviewed"], true);
    EXPECT_EQ(mc::read_light_calibration(json),
              (std::vector<LightVector>{mc::light_vector_from_highlight({20, 20}, {41, 41}),
                                        mc::light_vector_from_highlight({28, 20}, {41, 41})}));
}

// ---------------------------------------------------------------- importing a calibration

class ImportTest : public WorkflowTest {
protected:
    std::vector<fs::path> captures;
    // Two values with 6 lights each give 12 vectors, one for each capture written in SetUp.
    std::vector<LightVector> twelve = as_lights(mt::ring_lights({35, 60}, 6));

    void SetUp() override {
        WorkflowTest::SetUp();
        for (int i = 1; i <= 12; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "IMG_%04d.png", i);
            captures.push_back(dataset() / name);
            // The grey value is the capture's number, so no two files have the same content.
            mt::write_png(captures.back(), cv::Mat(4, 4, CV_8UC3, cv::Scalar(i, i, i)));
        }
        fs::create_directory(dir / "elsewhere");
    }
    // `expected` is the count the caller claims for the dataset. It is kept separate from the
    // captures on disk so that the tests can make the two disagree.
    std::optional<fs::path> import(const fs::path& chosen, std::size_t expected) {
        log.chosen_file = ui::path_text(chosen);
        return ui::choose_and_install_lights(&window, dataset(), expected, services());
    }
};

TEST_F(ImportTest, AsksForAFileAndDoesNothingWithoutOne) {
    const auto before = mt::tree_listing(dataset());
    EXPECT_EQ(ui::choose_and_install_lights(&window, dataset(), 12, services()), std::nullopt);
    ASSERT_EQ(log.file_questions.size(), 1u);
    EXPECT_EQ(log.file_questions[0].first, "Choose reviewed light directions");
    EXPECT_EQ(log.file_questions[0].second,
              "Morvane light calibration (*.json);;Legacy light vectors (*.txt);;All files (*)");
    EXPECT_EQ(mt::tree_listing(dataset()), before);
}

TEST_F(ImportTest, TheSuffixDecidesTheFormatAndTheTag) {
    // The upper-case suffix checks that .JSON counts as .json. The file without a suffix, further
    // down, has to be read as legacy vectors.
    const fs::path upper = dir / "elsewhere" / "reviewed.JSON";
    mc::write_light_calibration(upper, twelve);
    mc::write_lights(dir / "elsewhere" / "lights.txt", twelve);
    mc::write_lights(dir / "elsewhere" / "vectors", twelve);
    const fs::path json = dataset() / "lights" / "light_calibration.json";
    // Each import replaces the result of the one before, so the tag read back proves that the file
    // was written anew.
    for (const auto& [chosen, tag] : std::vector<std::pair<fs::path, std::string>>{
             {upper, "imported-morvane-calibration"},
             {dir / "elsewhere" / "lights.txt", "imported-legacy-lights"},
             {dir / "elsewhere" / "vectors", "imported-legacy-lights"}}) {
        EXPECT_EQ(import(chosen, 12), json) << chosen;
        const nlohmann::json document = read_json(json);
        EXPECT_EQ(document["source"], tag);
        // An import brings directions only, so there is no probe to describe, even when the source
        // is a JSON calibration.
        EXPECT_TRUE(document["probe"].is_null());
        // Index 11 is the last of the twelve entries: vectors are tied to captures in the order of
        // their names.
        EXPECT_EQ(document["captures"][11]["source_image"]["name"], "IMG_0012.png");
        EXPECT_EQ(mc::read_light_calibration(json), twelve);
        EXPECT_EQ(mc::read_lights(dataset() / "lights" / "lights.txt"), twelve);
    }
    // Importing the dataset's own calibration rewrites it from its vectors alone.
    EXPECT_EQ(import(json, 12), json);
    EXPECT_EQ(read_json(json)["source"], "imported-morvane-calibration");
    EXPECT_TRUE(log.boxes.empty());
}

TEST_F(ImportTest, CountsMustMatchTheDataset) {
    mc::write_lights(dir / "elsewhere" / "lights.txt", twelve);
    const auto before = mt::tree_listing(dataset());
    // The file has 12 vectors and the caller asks for 16, so the import is refused before anything
    // is written.
    EXPECT_EQ(import(dir / "elsewhere" / "lights.txt", 16), std::nullopt);
    EXPECT_EQ(log.boxes, std::vector<Box>{failure_box("The selected file contains 12 vectors; this dataset needs 16.")});
    EXPECT_EQ(mt::tree_listing(dataset()), before);
    // A capture gone between counting and installing.
    log.boxes.clear();
    // The file's 12 vectors still match the 12 asked for, but only 11 captures are left on disk.
    // The captures have to be counted again at installation for this to be noticed.
    fs::remove(captures.back());
    // Taken again, because the removed capture makes the first listing out of date.
    const auto without_one = mt::tree_listing(dataset());
    EXPECT_EQ(import(dir / "elsewhere" / "lights.txt", 12), std::nullopt);
    EXPECT_EQ(log.boxes, std::vector<Box>{failure_box(
                             "The dataset changed while choosing the calibration file; review it and try again.")});
    EXPECT_EQ(mt::tree_listing(dataset()), without_one);
    // An unreadable file is reported with the reader's message.
    log.boxes.clear();
    mt::write_file(dir / "elsewhere" / "broken.json", "{");
    const QString unreadable =
        what_of<mc::CalibrationError>([&] { mc::read_light_calibration(dir / "elsewhere" / "broken.json"); });
    // Asks for 11, the number of captures now left, so the only thing wrong is the file itself.
    EXPECT_EQ(import(dir / "elsewhere" / "broken.json", 11), std::nullopt);
    EXPECT_EQ(log.boxes, std::vector<Box>{failure_box(unreadable)});
}

TEST_F(ImportTest, AFailedLegacyWriteLeavesNoNewCalibration) {
    mc::write_lights(dir / "elsewhere" / "lights.txt", twelve);
    ui::ProbeToolServices s = services();
    // Throws a plain runtime_error, not one of the library's types; its message has to reach the
    // box unchanged all the same.
    s.calibration.write_lights = [](const fs::path&, std::span<const LightVector>) { throw std::runtime_error("disk gone"); };
    log.chosen_file = ui::path_text(dir / "elsewhere" / "lights.txt");
    EXPECT_EQ(ui::choose_and_install_lights(&window, dataset(), 12, s), std::nullopt);
    EXPECT_EQ(log.boxes, std::vector<Box>{failure_box("disk gone")});
    // The JSON file is written before the legacy one and has to be removed again, as after a
    // review.
    EXPECT_FALSE(fs::exists(dataset() / "lights" / "light_calibration.json"));
}

}  // namespace

// Used in place of the main that comes with GoogleTest, because Qt allows no widget to be created
// before a QApplication exists and the fixtures hold one as a member.
int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
