// Another process holding the cache: these tests fork, so they live in their own executable
// that starts no thread before forking.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "morvane_capture/errors.h"
#include "morvane_capture/preprocessing.h"
#include "morvane_capture/preprocessing_detail.h"
#include "morvane_capture/support/file_system.h"
#include "support/child_process.h"
#include "support/other_user.h"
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
    HoldingChild(const fs::path& cache, const detail::CacheAddress& address)
        : process_([&](ChildProcess::Link& parent) {
              const std::string& key = address.key;
              detail::CacheBuildGuard guard(cache, {});
              fs::create_directories(detail::cache_entry(cache, key));
              const fs::path temporary =
                  detail::cache_entry(cache, key) / ("processed." + std::to_string(::getpid()) + "-x.tmp");
              write_file(temporary, "partial");
              if (!parent.tell('r')) return 3;
              if (parent.hear() == 'w') {
                  fs::remove(temporary);
                  detail::write_cached_image(cache, key, address.sources, float_image(20, 30, 1));
              }
              return 0;
          }) {
        if (!process_.hear()) {
            throw std::runtime_error("the child ended before it held the cache: " + exit_status_text(process_.wait()));
        }
    }
    void tell(char c) {
        if (!told_) {
            told_ = true;
            if (!process_.tell(c)) throw std::runtime_error("the child has gone: " + exit_status_text(process_.wait()));
        }
    }
    /// How the child ended once the parent said nothing more.
    std::string wait() { return exit_status_text(process_.wait()); }

private:
    ChildProcess process_;
    bool told_ = false;
};

}  // namespace

TEST(CacheLockBetweenProcesses, PreparationWaitsAndCanBeStopped) {
    TempDir dir;
    write_capture_png(dir / "c.png", 20, 30, 1);
    const fs::path cache = dir / STRIP_CACHE_DIRECTORY;
    const detail::CacheAddress address = detail::cache_address(dir / "c.png", std::nullopt, 0, 2.2);
    HoldingChild child(cache, address);
    const fs::path entry = detail::cache_entry(cache, address.key);
    int polls = 0;
    EXPECT_THROW(prepare_strip_cache(cache, {{dir / "c.png", std::nullopt}},
                                     {.resolution = 0, .gamma = 2.2, .should_cancel = [&] { return ++polls > 4; }}),
                 ProcessingCancelled);
    EXPECT_GT(polls, 4);
    // The other process's half-written entry was left alone.
    bool planted = false;
    for (auto& item : fs::directory_iterator(entry)) planted = planted || item.path().extension() == ".tmp";
    EXPECT_TRUE(planted);
    EXPECT_EQ(child.wait(), "exited with status 0");
}

TEST(CacheLockBetweenProcesses, PreparationGoesOnOnceTheOtherProcessFinishes) {
    TempDir dir;
    write_capture_png(dir / "c.png", 20, 30, 1);
    const fs::path cache = dir / STRIP_CACHE_DIRECTORY;
    const detail::CacheAddress address = detail::cache_address(dir / "c.png", std::nullopt, 0, 2.2);
    HoldingChild child(cache, address);
    int polls = 0;
    prepare_strip_cache(cache, {{dir / "c.png", std::nullopt}}, {.resolution = 0, .gamma = 2.2, .should_cancel = [&] {
                                                                     if (++polls == 3) child.tell('w');
                                                                     return false;
                                                                 }});
    EXPECT_GE(polls, 3);
    EXPECT_EQ(child.wait(), "exited with status 0");
    // The entry the other process wrote while holding the lock is valid and was kept.
    EXPECT_TRUE(detail::valid_cache_entry(cache, address.key, address.sources,
                                         detail::processed_shape(dir / "c.png", 0)));
}

namespace {

// Runs `body` in a child process; the child tells the parent when `body` has done its part and
// keeps what it holds until the parent lets it go. A failing `body` ends the child at once
// with status 2, its message on standard error.
class Child {
public:
    explicit Child(const std::function<void()>& body)
        : process_([&](ChildProcess::Link& parent) {
              body();
              if (!parent.tell('r')) return 3;
              parent.hear();
              return 0;
          }),
          done_(process_.hear().has_value()) {}
    bool body_succeeded() const { return done_; }
    /// How the child ended once let go.
    std::string finish() { return exit_status_text(process_.wait()); }

private:
    ChildProcess process_;
    bool done_;
};

}  // namespace

TEST(CacheLockFile, CreatedForEveryoneTheUmaskAllows) {
    TempDir dir;
    const fs::path cache = dir / STRIP_CACHE_DIRECTORY;
    const mode_t previous = ::umask(0);
    { detail::CacheBuildGuard guard(cache, {}); }
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::lstat((dir / ".morvane-cache" / ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
}

// Something other than a file at the lock's place is named as the lock, never as the cache
// folder, and left as it is.
TEST(CacheLockFile, ALockPathOfTheWrongTypeIsNamed) {
    const std::vector<std::pair<std::function<void(const fs::path& lock)>, int>> cases{
        {[](const fs::path& lock) { fs::create_directories(lock / "inside"); }, EISDIR},
        {[](const fs::path& lock) { fs::create_symlink(lock.parent_path() / "elsewhere", lock); }, ELOOP},
    };
    for (const auto& [plant, error] : cases) {
        TempDir dir;
        const fs::path cache = dir / STRIP_CACHE_DIRECTORY;
        const fs::path lock = dir / ".morvane-cache" / ".lock";
        fs::create_directories(dir / ".morvane-cache");
        plant(lock);
        const auto before = tree_listing(dir.path());
        EXPECT_EQ(error_message<DatasetError>([&] { detail::CacheBuildGuard guard(cache, {}); }),
                  "Could not open the processing cache lock " + lock.string() + ": " +
                      std::error_code(error, std::generic_category()).message());
        EXPECT_EQ(tree_listing(dir.path()), before);
    }
}

TEST(CacheLockFile, AUserWhoMayNotWriteItStillTakesIt) {
    std::string why_not;
    const std::unique_ptr<TempDir> dir = temp_dir_for_other_user(why_not);
    if (!dir) GTEST_SKIP() << why_not;
    const fs::path cache = *dir / STRIP_CACHE_DIRECTORY;
    { detail::CacheBuildGuard guard(cache, {}); }
    const fs::path lock = *dir / ".morvane-cache" / ".lock";
    // The dataset is open to the other user; the lock file is not writable to it.
    fs::permissions(dir->path(), fs::perms(0755));
    fs::permissions(*dir / ".morvane-cache", fs::perms(0755));
    fs::permissions(lock, fs::perms(0444));
    Child other([&] {
        // Root writes anything: become another user so that the permission counts.
        act_as_other_user();
        detail::CacheBuildGuard guard(cache, {});
    });
    EXPECT_TRUE(other.body_succeeded());
    EXPECT_EQ(other.finish(), "exited with status 0");
}

TEST(CacheEvictionBetweenProcesses, AnEntryAnotherProcessReadsStays) {
    TempDir dir;
    const fs::path cache = dir / "cache";
    const std::string read_key = "aa" + std::string(62, 'a');
    const std::string idle_key = "bb" + std::string(62, 'b');
    detail::write_cached_image(cache, read_key, TEST_SOURCES, float_image(32, 32, 1));
    detail::write_cached_image(cache, idle_key, TEST_SOURCES, float_image(32, 32, 2));
    std::optional<Strip> held;
    Child reader([&] {
        held = detail::load_cached_strip(cache, read_key, TEST_SOURCES, {32, 32, 3}, 0, 8, std::nullopt);
        if (!held) throw std::runtime_error("miss");
    });
    ASSERT_TRUE(reader.body_succeeded());
    // The entry being read is the oldest, the first an eviction would take.
    set_mtime_ns(detail::cache_entry(cache, read_key) / "processed.npy", 1'000);
    set_mtime_ns(detail::cache_entry(cache, read_key) / "metadata.json", 1'000);
    // Plenty of room once anything goes: the oldest entry would be first.
    support::set_free_space_hook([&](const fs::path&) {
        return static_cast<uint64_t>(STRIP_CACHE_FREE_SPACE_RESERVE) + (fs::exists(detail::cache_entry(cache, idle_key)) ? 0 : 4096) +
               (fs::exists(detail::cache_entry(cache, read_key)) ? 0 : 4096);
    });
    detail::ensure_cache_free_space(cache, 4096, {});
    EXPECT_TRUE(fs::exists(detail::cache_entry(cache, read_key)));
    EXPECT_FALSE(fs::exists(detail::cache_entry(cache, idle_key)));
    EXPECT_EQ(reader.finish(), "exited with status 0");
    detail::ensure_cache_free_space(cache, 8192, {});
    support::set_free_space_hook({});
    EXPECT_FALSE(fs::exists(detail::cache_entry(cache, read_key)));
}
