// Another process holding the cache: these tests fork, so they live in their own executable
// that starts no thread before forking.
#include <gtest/gtest.h>

#include <csignal>

#include <sys/wait.h>
#include <unistd.h>

#include "morvane_capture/errors.h"
#include "morvane_capture/preprocessing.h"
#include "morvane_capture/preprocessing_detail.h"
#include "support/strip_cache_fixtures.h"
#include "support/test_paths.h"

using namespace morvane_capture;
using namespace morvane_capture::testing;
namespace fs = std::filesystem;

namespace {

// A child process that takes the cache's build guard, plants a temporary in the entry folder of
// `key`, tells the parent, and on the parent's word writes the entry and exits.
class HoldingChild {
public:
    HoldingChild(const fs::path& cache, const std::string& key) {
        if (::pipe(ready_) != 0 || ::pipe(go_) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            int code = 0;
            try {
                detail::CacheBuildGuard guard(cache, {});
                fs::create_directories(detail::cache_entry(cache, key));
                temporary = detail::cache_entry(cache, key) / ("processed." + std::to_string(::getpid()) + "-x.tmp");
                write_file(temporary, "partial");
                char c = 1;
                if (::write(ready_[1], &c, 1) != 1) ::_exit(3);
                if (::read(go_[0], &c, 1) == 1 && c == 'w') {
                    fs::remove(temporary);
                    detail::write_cached_image(cache, key, float_image(20, 30, 1));
                }
            } catch (...) {
                code = 2;
            }
            ::_exit(code);
        }
        char c;
        if (::read(ready_[0], &c, 1) != 1) throw std::runtime_error("child did not start");
    }
    void tell(char c) {
        if (!told_) {
            told_ = true;
            if (::write(go_[1], &c, 1) != 1) throw std::runtime_error("pipe");
        }
    }
    int wait() {
        tell('q');
        int status = 0;
        ::waitpid(pid_, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    fs::path temporary;

private:
    int ready_[2], go_[2];
    pid_t pid_ = -1;
    bool told_ = false;
};

}  // namespace

TEST(CacheLockBetweenProcesses, PreparationWaitsAndCanBeStopped) {
    TempDir dir;
    write_capture_png(dir / "c.png", 20, 30, 1);
    const fs::path cache = dir / STRIP_CACHE_DIRECTORY;
    const std::string key = detail::cache_key(dir / "c.png", std::nullopt, 0, 2.2);
    HoldingChild child(cache, key);
    const fs::path entry = detail::cache_entry(cache, key);
    int polls = 0;
    EXPECT_THROW(prepare_strip_cache(cache, {{dir / "c.png", std::nullopt}},
                                     {.resolution = 0, .gamma = 2.2, .should_cancel = [&] { return ++polls > 4; }}),
                 ProcessingCancelled);
    EXPECT_GT(polls, 4);
    // The other process's half-written entry was left alone.
    bool planted = false;
    for (auto& item : fs::directory_iterator(entry)) planted = planted || item.path().extension() == ".tmp";
    EXPECT_TRUE(planted);
    EXPECT_EQ(child.wait(), 0);
}

TEST(CacheLockBetweenProcesses, PreparationGoesOnOnceTheOtherProcessFinishes) {
    TempDir dir;
    write_capture_png(dir / "c.png", 20, 30, 1);
    const fs::path cache = dir / STRIP_CACHE_DIRECTORY;
    const std::string key = detail::cache_key(dir / "c.png", std::nullopt, 0, 2.2);
    HoldingChild child(cache, key);
    int polls = 0;
    prepare_strip_cache(cache, {{dir / "c.png", std::nullopt}}, {.resolution = 0, .gamma = 2.2, .should_cancel = [&] {
                                                                     if (++polls == 3) child.tell('w');
                                                                     return false;
                                                                 }});
    EXPECT_GE(polls, 3);
    EXPECT_EQ(child.wait(), 0);
    // The entry the other process wrote while holding the lock is valid and was kept.
    EXPECT_TRUE(detail::valid_cache_entry(cache, key));
}
