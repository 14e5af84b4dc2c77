// The Normal Processing page's input check as the window runs it: the states shown while the
// user types or picks a file, answers that are no longer current, and the page's display.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include "app_window_support.h"
#include "morvane_capture/errors.h"

namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;
namespace fs = std::filesystem;
using mc::testing::TempDir;
using ui::testing::IsolatedSettings;
using ui::testing::MainWindowProbe;
using ui::testing::qtext;
using ui::testing::ScriptedUi;

namespace {

using namespace std::chrono_literals;

const QString CHECK = QString::fromUtf8("\u2713");
const QString DOT = QString::fromUtf8(" \u00b7 ");
const QString ELLIPSIS = QString::fromUtf8("\u2026");

/// A validator that records the files it checked and answers as scripted; a file named in
/// `block` waits at the start until let go, or until as many copies of the function are gone as
/// end_when_copies_drop_by says: each check the window has queued holds one.
struct Validator {
    // Guards checked, let_go_, copies_ and end_at_copies_. bad and block are read without it, so a
    // test sets them before it enters the path that starts a check.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> checked;
    std::set<std::string> bad;
    std::string block;
    // Released when the blocked file reaches the validator; a test acquires it to know that the
    // worker is now occupied.
    std::binary_semaphore entered{0};

    ui::NormalValidator function() {
        // The captured Copy ties the count to the function itself: each copy of the lambda adds
        // one and each destroyed copy takes one away.
        return [this, copy = Copy(this)](const fs::path& p) {
            const std::string name = p.filename().string();
            {
                std::lock_guard lock(mutex);
                checked.push_back(name);
            }
            if (name == block) {
                entered.release();
                std::unique_lock lock(mutex);
                // Waiting gives up the lock, so let_go, end_when_copies_drop_by and count can
                // change the state and wake it. The limit of 60 seconds turns a forgotten release
                // into a failed expectation instead of a hang.
                EXPECT_TRUE(changed.wait_for(lock, 60s, [&] {
                    return let_go_ || (end_at_copies_ && copies_ <= *end_at_copies_);
                })) << "the check of " << name << " was never let go";
            }
            // Comes after the wait, so a file can be both blocked and bad and deliver its failure
            // late.
            if (bad.count(name)) throw mc::DatasetError("Not a normal map: " + p.string());
        };
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex);
        return checked;
    }
    void let_go() {
        std::lock_guard lock(mutex);
        // Stays set, so a blocked file checked later passes straight through.
        let_go_ = true;
        changed.notify_all();
    }
    void end_when_copies_drop_by(int dropped) {
        std::lock_guard lock(mutex);
        // The target is relative to the copies alive at this moment: with 6 copies and a drop of
        // 3, the wait ends at 3 or fewer. Call it while the checks to be dropped are still queued,
        // or their copies are missing from the starting count.
        end_at_copies_ = copies_ - dropped;
        changed.notify_all();
    }

private:
    // Has a copy constructor but no move constructor, so moving the function counts as a copy too
    // and is balanced when the source is destroyed. It holds a plain pointer, so the Validator
    // must outlive every function made from it.
    struct Copy {
        Validator* validator;
        explicit Copy(Validator* v) : validator(v) { validator->count(1); }
        Copy(const Copy& other) : validator(other.validator) { validator->count(1); }
        Copy& operator=(const Copy&) = delete;
        ~Copy() { validator->count(-1); }
    };
    // Takes the mutex, so no function may be copied or destroyed by a thread that already holds
    // it. It notifies on each change because a blocked check may be waiting for the count to fall.
    void count(int change) {
        std::lock_guard lock(mutex);
        copies_ += change;
        changed.notify_all();
    }
    bool let_go_ = false;
    int copies_ = 0;
    // Empty means that a falling count does not end the wait.
    std::optional<int> end_at_copies_;
};

// The member order matters: window is declared after settings, script and validator, so it is
// destroyed before them, while its checks may still use the validator.
class NormalInput : public ::testing::Test {
protected:
    IsolatedSettings settings;
    TempDir dir;
    ScriptedUi script;
    Validator validator;
    std::unique_ptr<ui::MainWindow> window;
    // Refers to widgets inside window, so it must not be used after window.reset().
    ui::detail::MainWindowWidgets w;

    void SetUp() override {
        ui::Services services = script.services();
        services.normal_validator = validator.function();
        window = std::make_unique<ui::MainWindow>(services);
        w = window->widgets();
        // Opens the Normal Processing page, since the state, detail and context labels follow the
        // normal map only while that page is shown.
        w.workflow_tabs->setCurrentIndex(1);
    }
    MainWindowProbe probe() { return MainWindowProbe{*window}; }
    fs::path file(const std::string& name) {
        // The content is no image. That is enough, because the scripted validator judges by name
        // and the window's own rules need only an existing file.
        mc::testing::write_file(dir / name, "x");
        return dir / name;
    }
    // Also returns at once when nothing was started, as for a text that the suffix rule rejects.
    // An answer that has been counted off has been delivered, so the display can be checked next.
    [[nodiscard]] ::testing::AssertionResult wait_for_answers() {
        return ui::testing::wait_until([&] { return probe().normal_checks_in_flight() == 0u; })
               << "; awaited no normal-map check in flight, saw " << probe().normal_checks_in_flight();
    }
};

TEST_F(NormalInput, TypingAPathCharacterByCharacter) {
    const QString path = qtext(file("scan_normal.tif"));
    for (qsizetype n = 1; n <= path.size(); ++n) {
        w.normal_path_edit->setText(path.left(n));
        // Leaves at the first text that starts a check. If a shorter text did so, the field would
        // not hold the full path and the comparison after the loop would fail.
        if (probe().normal_state() == "checking") break;
        EXPECT_EQ(probe().normal_state(), "invalid") << path.left(n).toStdString();
        EXPECT_EQ(w.normal_input_summary->text(), "Choose a TIFF, PNG, or JPEG normal map.");
        EXPECT_EQ(w.normal_input_summary->property("status"), "danger");
        EXPECT_EQ(w.state_label->text(), "Check input");
        EXPECT_EQ(w.progress_detail->text(), "Choose a valid encoded RGB normal map");
    }
    // ".ti" is not yet a suffix of the set; ".tif" is: only then a check starts.
    EXPECT_EQ(w.normal_path_edit->text(), path);
    // The event loop has not run since setText, so the checking state can be seen here however
    // quick the worker is.
    EXPECT_EQ(probe().normal_state(), "checking");
    EXPECT_EQ(w.normal_input_summary->text(), "Checking scan_normal.tif" + ELLIPSIS);
    EXPECT_EQ(w.state_label->text(), "Checking");
    EXPECT_EQ(w.state_label->property("status"), "warning");
    ASSERT_TRUE(wait_for_answers());
    EXPECT_EQ(probe().normal_state(), "valid");
    EXPECT_EQ(w.normal_input_summary->text(), CHECK + "  scan_normal.tif" + DOT + "Ready");
    EXPECT_EQ(w.normal_input_summary->property("status"), "success");
    EXPECT_EQ(w.normal_input_summary->toolTip(), ui::detail::plain_tool_tip(path));
    EXPECT_EQ(w.state_label->text(), "Ready");
    EXPECT_EQ(w.progress_detail->text(), "Ready to process this normal map");
    EXPECT_EQ(w.context_label->text(), path);
    EXPECT_EQ(validator.calls(), std::vector<std::string>{"scan_normal.tif"}) << "no partial text was decoded";
}

// The cases share one window and run in order, so each must also replace what the one before it
// displayed.
TEST_F(NormalInput, EveryStateAndItsDisplay) {
    const fs::path good = file("good.TIF");
    const fs::path bad = file("grey.png");
    validator.bad = {"grey.png"};
    // The folder has an accepted suffix, so it gets past the suffix rule and is refused by the
    // existence rule.
    fs::create_directories(dir / "folder.tif");
    struct Case {
        std::string name;
        QString text;
        QString state, summary, summary_status, run_state;
        QString tool_tip;
    };
    // The padded case expects a tool tip with the bare path, so the spaces are trimmed before the
    // check. Its upper-case suffix is accepted, and the name is shown as written.
    const std::vector<Case> cases{
        {"padded, upper-case suffix", "  " + qtext(good) + "  ", "valid", CHECK + "  good.TIF" + DOT + "Ready", "success",
         "Ready", ui::detail::plain_tool_tip(qtext(good))},
        {"not a normal map", qtext(bad), "invalid", "Not a normal map: " + qtext(bad), "danger", "Check input",
         ui::detail::plain_tool_tip("Not a normal map: " + qtext(bad))},
        {"a folder", qtext(dir / "folder.tif"), "invalid", "The selected normal-map file does not exist.", "danger",
         "Check input", ui::detail::plain_tool_tip("The selected normal-map file does not exist.")},
        {"cleared", "", "empty", "No normal map selected", "", "Input required", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        w.normal_path_edit->setText(c.text);
        ASSERT_TRUE(wait_for_answers());
        EXPECT_EQ(probe().normal_state(), c.state);
        EXPECT_EQ(w.normal_input_summary->text(), c.summary);
        EXPECT_EQ(w.normal_input_summary->property("status").toString(), c.summary_status);
        EXPECT_EQ(w.normal_input_summary->toolTip(), c.tool_tip);
        EXPECT_EQ(w.state_label->text(), c.run_state);
    }
    // These lines rely on the cleared case being the last one.
    EXPECT_EQ(w.progress_detail->text(), "Choose one normal map");
    EXPECT_EQ(w.context_label->text(), "No normal map selected");
    EXPECT_EQ(w.context_label->toolTip(), "Current normal-map input");
}

TEST_F(NormalInput, PickedFileIsCheckedWithItsOwnText) {
    const fs::path picked = file("picked_normal.png");
    // One answer per click, used in order: the file, the same file again, and an empty text that
    // stands for a cancelled chooser.
    script.file_answers = {qtext(picked), qtext(picked), ""};
    w.normal_file_button->click();
    EXPECT_EQ(w.normal_path_edit->text(), qtext(picked));
    ASSERT_TRUE(wait_for_answers());
    EXPECT_EQ(probe().normal_state(), "valid");
    // Read after the first answer; an unchanged number later proves that no new request was made,
    // not merely that none has been answered yet.
    const int request = probe().normal_request_id();
    w.normal_file_button->click();  // the same file again: no new check
    w.normal_file_button->click();  // cancelled: nothing
    EXPECT_EQ(probe().normal_request_id(), request);
    EXPECT_EQ(validator.calls().size(), 1u);
    EXPECT_EQ(w.normal_path_edit->text(), qtext(picked));
}

// A check finished on the other page must not touch the labels shared by both pages. Its result is
// kept and appears on them when the user comes back.
TEST_F(NormalInput, OnTheCaptureTabOnlyTheSummaryFollows) {
    w.workflow_tabs->setCurrentIndex(0);
    const QString context = w.context_label->text();
    const QString state = w.state_label->text();
    w.normal_path_edit->setText(qtext(file("later.tif")));
    ASSERT_TRUE(wait_for_answers());
    EXPECT_EQ(w.normal_input_summary->text(), CHECK + "  later.tif" + DOT + "Ready");
    EXPECT_EQ(w.context_label->text(), context);
    EXPECT_EQ(w.state_label->text(), state);
    // Nothing is awaited after the switch, so the labels must be filled from the stored result at
    // once.
    w.workflow_tabs->setCurrentIndex(1);
    EXPECT_EQ(w.context_label->text(), qtext(dir / "later.tif"));
    EXPECT_EQ(w.state_label->text(), "Ready");
}

TEST_F(NormalInput, OnlyTheNewestRequestForTheShownTextApplies) {
    const fs::path first = file("first.tif");
    const fs::path second = file("second.tif");
    const fs::path third = file("third.tif");
    validator.block = "first.tif";
    // first.tif is also bad, so its late failure would be visible if the window applied an
    // outdated answer.
    validator.bad = {"first.tif"};
    w.normal_path_edit->setText(qtext(first));
    // Waits until first.tif is being checked. Otherwise the next text could replace it before it
    // starts, and it would be skipped instead of answered late.
    validator.entered.acquire();
    w.normal_path_edit->setText(qtext(second));
    w.normal_path_edit->setText(qtext(third));
    // A replaced request still counts as in flight until its answer has come.
    EXPECT_EQ(probe().normal_checks_in_flight(), 3u);
    validator.let_go();
    ASSERT_TRUE(wait_for_answers());
    EXPECT_EQ(validator.calls(), (std::vector<std::string>{"first.tif", "third.tif"}))
        << "a request replaced before it starts is never decoded";
    EXPECT_EQ(probe().normal_state(), "valid");
    EXPECT_EQ(w.normal_input_summary->text(), CHECK + "  third.tif" + DOT + "Ready");

    // An answer with the current number but for another text is dropped too.
    const int current = probe().normal_request_id();
    probe().deliver_invalid(current, qtext(second), "stale");
    EXPECT_EQ(probe().normal_state(), "valid");
    // The reverse case: the text matches but the number is one too low, so it is dropped.
    probe().deliver_invalid(current - 1, qtext(third), "old");
    EXPECT_EQ(probe().normal_state(), "valid");
    // Number and text both match, so this one is applied; its empty message is replaced by a
    // general sentence.
    probe().deliver_invalid(current, qtext(third), "");
    EXPECT_EQ(probe().normal_state(), "invalid");
    EXPECT_EQ(w.normal_input_summary->text(), "This normal map cannot be used.");
}

TEST_F(NormalInput, DestroyingTheWindowDropsQueuedChecks) {
    validator.block = "first.tif";
    w.normal_path_edit->setText(qtext(file("first.tif")));
    // The worker must be held before the others are entered, so that all three stay queued behind
    // it.
    validator.entered.acquire();
    for (const char* name : {"a.tif", "b.tif", "c.tif"}) w.normal_path_edit->setText(qtext(file(name)));
    // The running check ends once the window has dropped the three checks queued behind it;
    // they must never start.
    validator.end_when_copies_drop_by(3);
    window.reset();
    // Read after the destructor has returned: none of the three queued files ever reached the
    // validator.
    EXPECT_EQ(validator.calls(), std::vector<std::string>{"first.tif"});
    // Carries out pending deleteLater calls within the test, while the fixture's other members
    // still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_window_tests(argc, argv); }
