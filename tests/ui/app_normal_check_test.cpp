// The background check of a normal-map path: its answers, the rules it applies before the
// decoder runs, and the skip of requests that a newer one replaced.
#include "morvane_capture/ui/app_normal_check.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>
#include <QThreadPool>

#include "morvane_capture/errors.h"
#include "support/test_paths.h"
#include "ui_test_support.h"

namespace mc = morvane_capture;
namespace ui = morvane_capture::ui;
namespace fs = std::filesystem;
using mc::testing::TempDir;

namespace {

// A validator may throw anything, so run() has to turn it into an answer itself: an exception
// leaving a task on a pool thread would end the program. A run() that may throw stops the build
// here.
static_assert(noexcept(std::declval<ui::NormalValidationTask&>().run()));

// Answers as the window would see them: queued onto the GUI thread.
struct Answers {
    // Each answer is one line, such as "1 valid /tmp/map.TIF"; an invalid one adds " | " and the
    // message. Only queued slots append, so the list needs no lock.
    std::vector<std::string> lines;
    std::map<int, std::shared_ptr<ui::NormalValidationSignals>> pending;  // like the window's map
};

// A validator that records what it was asked and does what the test scripted.
struct FakeValidator {
    std::mutex mutex;
    std::vector<std::string> checked;
    std::vector<std::thread::id> threads;
    std::function<void(const fs::path&)> act = [](const fs::path&) {};

    ui::NormalValidator get() {
        // The function keeps a pointer to this object, so the fake must outlive every task that
        // carries it. The tests declare it before the pool, whose destructor waits for its tasks.
        return [this](const fs::path& p) {
            {
                std::lock_guard lock(mutex);
                checked.push_back(p.string());
                threads.push_back(std::this_thread::get_id());
            }
            // Called with the mutex released, so an act that blocks or throws does not keep the
            // lock.
            act(p);
        };
    }
};

// Queues one check the way the window does. The slots are connected and the entry in pending is
// made before the task reaches the pool, so even an immediate answer finds both in place.
void start(QThreadPool& pool, Answers& answers, QObject& receiver, int id, const QString& path,
           ui::NormalValidator validator, std::shared_ptr<std::atomic<int>> latest) {
    auto signals_object = ui::NormalValidationTask::make_signals();
    QObject::connect(signals_object.get(), &ui::NormalValidationSignals::valid, &receiver,
                     [&answers](int request, const QString& text) {
                         answers.pending.erase(request);
                         answers.lines.push_back(std::to_string(request) + " valid " + text.toStdString());
                     }, Qt::QueuedConnection);
    QObject::connect(signals_object.get(), &ui::NormalValidationSignals::invalid, &receiver,
                     [&answers](int request, const QString& text, const QString& message) {
                         answers.pending.erase(request);
                         answers.lines.push_back(std::to_string(request) + " invalid " + text.toStdString() + " | " +
                                                 message.toStdString());
                     }, Qt::QueuedConnection);
    answers.pending[id] = signals_object;
    // The pool takes the raw pointer and, with QRunnable's default autoDelete, frees the task
    // after run(). The task and pending share the signal object, so it survives until both let go.
    pool.start(new ui::NormalValidationTask(id, path, std::move(validator), std::move(latest), signals_object));
}

TEST(NormalCheck, AnswersOnceWithThePathTextItWasGiven) {
    TempDir dir;
    mc::testing::write_file(dir / "map.TIF", "pixels");
    mc::testing::write_file(dir / "bad.png", "pixels");
    mc::testing::write_file(dir / "blank.png", "pixels");
    mc::testing::write_file(dir / "odd.jpeg", "pixels");
    fs::create_directory(dir / "x.tif");
    // A link to a regular file passes the existence rule. Its case also has a double slash, and
    // the answer must repeat that text, not a resolved or normalized path.
    fs::create_symlink(dir / "map.TIF", dir / "link.tif");
    const std::string d = dir.path().string();

    FakeValidator fake;
    // Three kinds of failure: a message that is trimmed before it is reported, one that is blank
    // after trimming and gives way to the general sentence, and a thrown int, which carries no
    // message at all.
    fake.act = [](const fs::path& p) {
        const std::string name = p.filename().string();
        if (name == "bad.png") throw mc::DatasetError("  The selected image does not look like a normal map.\n");
        if (name == "blank.png") throw mc::ImageReadError(" \t");
        if (name == "odd.jpeg") throw 42;
    };
    struct Case {
        std::string text, answer;
        // Whether the validator is reached; false where the suffix or existence rule answers
        // first.
        bool decoded;
    };
    // The suffix rule comes before the existence rule: map.exr is never created, yet its answer is
    // about the type. The name ".tif" counts as having no suffix, and x.tif is a folder, which is
    // reported as a file that does not exist.
    const std::vector<Case> cases{
        {d + "/map.TIF", "valid " + d + "/map.TIF", true},
        {d + "//link.tif", "valid " + d + "//link.tif", true},
        {d + "/x.tif", "invalid " + d + "/x.tif | The selected normal-map file does not exist.", false},
        {d + "/gone.png", "invalid " + d + "/gone.png | The selected normal-map file does not exist.", false},
        {d + "/map.exr", "invalid " + d + "/map.exr | Choose a TIFF, PNG, or JPEG normal map.", false},
        {d + "/.tif", "invalid " + d + "/.tif | Choose a TIFF, PNG, or JPEG normal map.", false},
        {d + "/bad.png", "invalid " + d + "/bad.png | The selected image does not look like a normal map.", true},
        {d + "/blank.png", "invalid " + d + "/blank.png | The selected image could not be decoded.", true},
        {d + "/odd.jpeg", "invalid " + d + "/odd.jpeg | The selected image could not be decoded.", true},
    };
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    QObject receiver;
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].text);
        Answers answers;
        fake.checked.clear();
        const int id = static_cast<int>(i) + 1;
        // latest holds the request's own number, so no case is skipped as replaced.
        start(pool, answers, receiver, id, QString::fromStdString(cases[i].text), fake.get(),
              std::make_shared<std::atomic<int>>(id));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.lines.empty(); }, 10000));
        // One more turn of the event loop lets a second answer that is already posted arrive and
        // fail the comparison.
        QTest::qWait(0);
        EXPECT_EQ(answers.lines, std::vector<std::string>{std::to_string(id) + " " + cases[i].answer});
        EXPECT_TRUE(answers.pending.empty());
        EXPECT_EQ(fake.checked.size(), cases[i].decoded ? 1u : 0u);
    }
    // The thread list is not cleared between cases, so this covers all five decoded ones: none ran
    // on the GUI thread.
    for (std::thread::id id : fake.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(NormalCheck, RequestsReplacedBeforeTheyStartAreNotDecoded) {
    TempDir dir;
    for (const char* name : {"a.png", "b.png", "c.png"}) mc::testing::write_file(dir / name, "pixels");
    FakeValidator fake;
    std::binary_semaphore entered{0}, release{0};
    // a.png holds the only worker: entered tells the test that decoding has begun, and release
    // lets it finish.
    fake.act = [&](const fs::path& p) {
        if (p.filename() == "a.png") {
            entered.release();
            release.acquire();
        }
    };
    QThreadPool pool;
    pool.setMaxThreadCount(1);
    QObject receiver;
    Answers answers;
    // All three tasks share this number. Request 2 starts only after it has become 3, so it is
    // answered without a decode.
    auto latest = std::make_shared<std::atomic<int>>(1);
    const QString d = QString::fromStdString(dir.path().string());
    start(pool, answers, receiver, 1, d + "/a.png", fake.get(), latest);
    entered.acquire();  // request 1 is being decoded
    for (int id : {2, 3}) {
        latest->store(id);
        start(pool, answers, receiver, id, d + (id == 2 ? "/b.png" : "/c.png"), fake.get(), latest);
    }
    // Watches the object without owning it. It is taken before the worker is let go, because the
    // answer erases the entry that at(1) reads.
    QPointer<ui::NormalValidationSignals> first(answers.pending.at(1).get());
    release.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.lines.size() == 3; }, 10000));
    // An answer can arrive while its task is still finishing. Waiting makes sure the tasks have
    // given up their shares of the signal objects before the deletion is checked.
    pool.waitForDone();
    EXPECT_EQ(fake.checked, (std::vector<std::string>{(dir / "a.png").string(), (dir / "c.png").string()}));
    // Request 1 was already running when it was replaced, so it still gets its real answer;
    // ignoring an outdated answer is left to the receiver.
    EXPECT_EQ(answers.lines[0], "1 valid " + (dir / "a.png").string());
    EXPECT_TRUE(answers.lines[1].starts_with("2 invalid " + (dir / "b.png").string())) << answers.lines[1];
    EXPECT_EQ(answers.lines[2], "3 valid " + (dir / "c.png").string());
    EXPECT_TRUE(answers.pending.empty());
    // The signal object goes once its last owner lets go, on the GUI thread.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
}

}  // namespace

int main(int argc, char** argv) { return morvane_capture::ui::testing::run_ui_tests(argc, argv); }
