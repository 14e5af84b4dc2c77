/*
 * Checks how the strip cache makes room for itself: which entries go, in what order, and what has
 * to stay although space is short. The eviction tests create entries with chosen times, replace
 * the free-space query, often by a volume whose room grows as entries disappear, and then ask for
 * an exact number of bytes. The preparation tests run the step around eviction, which takes the
 * build lock, records the current set of keys and clears broken or outdated entries. The
 * free-space hook is shared by the whole process, so the tests clear it again when they are done.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "morvane_capture/errors.h"
#include "morvane_capture/preprocessing.h"
#include "morvane_capture/preprocessing_detail.h"
#include "morvane_capture/support/file_system.h"
#include "support/strip_cache_fixtures.h"
#include "support/sync.h"
#include "support/test_paths.h"

using namespace morvane_capture;
using namespace morvane_capture::testing;
namespace fs = std::filesystem;

namespace {

// The same amount is kept free as a reserve on top of the required bytes. A FakeVolume with this
// base therefore has no room to give, and a demand for n bytes needs n bytes evicted.
constexpr uint64_t GIB = 1073741824;

std::string key_of(char c) { return std::string(2, c) + std::string(62, c); }

// Bytes the regular files below `folder` occupy on disk, as a volume counts them.
uint64_t disk_bytes_below(const fs::path& folder) {
    uint64_t total = 0;
    std::error_code ec;
    // An evicted entry counts as zero, so sizes must be taken while the entry still exists.
    if (!fs::is_directory(folder, ec)) return 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        // st_blocks counts units of 512 bytes whatever the file system's block size. lstat does
        // not follow links, so a link's target is not counted.
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += static_cast<uint64_t>(st.st_blocks) * 512;
    }
    return total;
}

// A volume with `base` bytes free whose free space grows by what is removed from the cache.
class FakeVolume {
public:
    FakeVolume(fs::path cache, uint64_t base) : cache_(std::move(cache)), base_(base) {
        // The size at this moment is the reference, so entries have to be made before the volume.
        start_ = disk_bytes_below(cache_);
        // The hook holds this object's address, so the destructor has to clear it.
        support::set_free_space_hook([this](const fs::path&) {
            ++queries;
            // The cache may have grown since the start; min keeps the unsigned difference from
            // wrapping round.
            return base_ + (start_ - std::min(start_, disk_bytes_below(cache_)));
        });
    }
    ~FakeVolume() { support::set_free_space_hook({}); }
    std::atomic<int> queries{0};

private:
    fs::path cache_;
    uint64_t base_, start_ = 0;
};

// Entries are large enough to occupy blocks of their own on every file system.
void make_entry(const fs::path& cache, const std::string& key, int64_t last_used_ns) {
    detail::write_cached_image(cache, key, TEST_SOURCES, float_image(32, 32, 1));
    const fs::path entry = detail::cache_entry(cache, key);
    // The times are set after writing, which would otherwise leave the current time, and on both
    // files so that the entry has one clear age.
    set_mtime_ns(entry / "processed.npy", last_used_ns);
    set_mtime_ns(entry / "metadata.json", last_used_ns);
}

// What one entry made by make_entry occupies.
uint64_t entry_size(const fs::path& cache, char c) { return disk_bytes_below(detail::cache_entry(cache, key_of(c))); }

// Returns an empty string when nothing is thrown, which a test below also uses as proof of
// success. Other exception types pass through and fail the test.
std::string message_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const DatasetError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(Eviction, OldestFirstTiesInListingOrderProtectedNeverRemoved) {
    TempDir dir;
    const fs::path cache = dir / "cache";
    make_entry(cache, key_of('a'), 5'000);  // protected, oldest
    make_entry(cache, key_of('b'), 30'000);
    make_entry(cache, key_of('c'), 20'000);
    make_entry(cache, key_of('d'), 20'000);
    make_entry(cache, key_of('e'), 10'000);
    std::vector<fs::path> tied;
    for (auto& [entry, t] : detail::cache_entries(cache))
        if (t == 20'000) tied.push_back(entry);
    ASSERT_EQ(tied.size(), 2u);

    const uint64_t one = entry_size(cache, 'e');
    FakeVolume volume(cache, GIB);
    // Needs three removals: e (oldest unprotected), then the first listed of c and d.
    detail::ensure_cache_free_space(cache, static_cast<int64_t>(3 * one), {detail::cache_entry(cache, key_of('a'))});
    EXPECT_TRUE(fs::exists(detail::cache_entry(cache, key_of('a'))));
    EXPECT_TRUE(fs::exists(detail::cache_entry(cache, key_of('b'))));
    EXPECT_FALSE(fs::exists(detail::cache_entry(cache, key_of('e'))));
    EXPECT_FALSE(fs::exists(tied[0]));
    EXPECT_FALSE(fs::exists(tied[1]));
    // One query belongs to each of the three removals; the other two do not depend on how many
    // entries go, as the next test shows with 3 for a single removal.
    EXPECT_EQ(volume.queries.load(), 2 + 3);
}

TEST(Eviction, FailedRemovalIsSkippedWithoutAQuery) {
    TempDir dir;
    const fs::path cache = dir / "cache";
    make_entry(cache, key_of('a'), 1'000);
    make_entry(cache, key_of('b'), 2'000);
    FakeVolume volume(cache, GIB);
    const fs::path stuck = detail::cache_entry(cache, key_of('a'));
    // Only the removal of a's own folder fails, so the walk has to go on to b, the younger entry,
    // and get the room there.
    support::ScopedFsFaultHook hook([&](support::FsOp op, const fs::path& p) {
        if (op == support::FsOp::remove && p == stuck) throw std::system_error(EBUSY, std::generic_category(), "busy");
    });
    detail::ensure_cache_free_space(cache, static_cast<int64_t>(entry_size(cache, 'b')), {});
    EXPECT_TRUE(fs::exists(stuck));
    EXPECT_FALSE(fs::exists(detail::cache_entry(cache, key_of('b'))));
    // Two queries as before and one for b's removal; the failed removal of a adds none, as it
    // freed nothing.
    EXPECT_EQ(volume.queries.load(), 3);
}

TEST(Eviction, NotEnoughSpaceMessageFiguresAndTheMountThatHoldsTheCache) {
    // Multiplying first keeps the quarter that integer division would lose. 3.25 lies exactly
    // between two printed digits and comes out as 3.2.
    support::set_free_space_hook([](const fs::path&) { return uint64_t{13} * GIB / 4; });  // 3.25 GiB
    const int64_t required = 11 * static_cast<int64_t>(GIB) / 2;                      // 5.5 GiB
    // The message names the file system the cache is on (procfs is mounted at /proc), not "/".
    EXPECT_EQ(message_of([&] { detail::ensure_cache_free_space("/proc/morvane-none/cache", required, {}); }),
              "Not enough free disk space to prepare the complete capture. The cache needs about 5.5 GiB plus 1 GiB of "
              "working space, but only 3.2 GiB is free on /proc. Free some space or choose a lower processing "
              "resolution.");
    EXPECT_EQ(message_of([&] { detail::ensure_cache_free_space("rel/cache", required, {}); }),
              "Not enough free disk space to prepare the complete capture. The cache needs about 5.5 GiB plus 1 GiB of "
              "working space, but only 3.2 GiB is free on rel/cache. Free some space or choose a lower processing "
              "resolution.");
    support::set_free_space_hook({});
    EXPECT_EQ(detail::mount_point_of("/"), fs::path("/"));
    EXPECT_EQ(detail::mount_point_of("/proc/self/../self/status"), fs::path("/proc"));
    // The dots have to be resolved first, and a mount matches by whole path components: /procfile
    // starts with the letters of /proc but lies on the root.
    EXPECT_EQ(detail::mount_point_of("/proc/self/../../procfile/x"), fs::path("/"));
}

TEST(Eviction, HopelessShortageEvictsNothing) {
    TempDir dir;
    const fs::path cache = dir / "cache";
    make_entry(cache, key_of('a'), 1'000);
    make_entry(cache, key_of('b'), 2'000);
    make_entry(cache, key_of('c'), 3'000);  // protected
    const uint64_t one = entry_size(cache, 'a');
    FakeVolume volume(cache, GIB);
    // The shortage is weighed against what could be removed before anything is, so a demand that
    // cannot be met costs no entries.
    const auto before = tree_listing(cache);
    // Removing both unprotected entries would still leave one byte missing.
    const std::string m = message_of(
        [&] { detail::ensure_cache_free_space(cache, static_cast<int64_t>(2 * one + 1), {detail::cache_entry(cache, key_of('c'))}); });
    EXPECT_NE(m.find("Not enough free disk space"), std::string::npos) << m;
    EXPECT_NE(m.find("but only 1.0 GiB is free on "), std::string::npos) << m;
    EXPECT_EQ(tree_listing(cache), before);
    // Exactly enough: both go.
    detail::ensure_cache_free_space(cache, static_cast<int64_t>(2 * one), {detail::cache_entry(cache, key_of('c'))});
    EXPECT_FALSE(fs::exists(detail::cache_entry(cache, key_of('a'))));
    EXPECT_FALSE(fs::exists(detail::cache_entry(cache, key_of('b'))));
    EXPECT_TRUE(fs::exists(detail::cache_entry(cache, key_of('c'))));
}

TEST(Eviction, EntriesSomebodyReadsStay) {
    TempDir dir;
    const fs::path cache = dir / "cache";
    make_entry(cache, key_of('a'), 1'000);
    make_entry(cache, key_of('b'), 2'000);
    make_entry(cache, key_of('c'), 3'000);
    const int64_t one = static_cast<int64_t>(entry_size(cache, 'a'));
    FakeVolume volume(cache, GIB);
    {
        // A reader with its own handle on the oldest entry (as a second job would have).
        auto strip = detail::load_cached_strip(cache, key_of('a'), TEST_SOURCES, {32, 32, 3}, 0, 4, std::nullopt);
        ASSERT_TRUE(strip);
        // Loading a strip can renew the entry's time, so it is set back; otherwise b would be the
        // oldest and the reader's hold would not be tested.
        set_mtime_ns(detail::cache_entry(cache, key_of('a')) / "metadata.json", 1'000);  // still the oldest
        detail::ensure_cache_free_space(cache, one, {});
        EXPECT_TRUE(fs::exists(detail::cache_entry(cache, key_of('a'))));
        EXPECT_FALSE(fs::exists(detail::cache_entry(cache, key_of('b'))));
        // Only the entry nobody reads could make room: asking for two evicts nothing more.
        EXPECT_THROW(detail::ensure_cache_free_space(cache, 3 * one, {}), DatasetError);
        // b has already given one entry's worth and c could give a second, but three were wanted,
        // so c must survive a demand it could not satisfy.
        EXPECT_TRUE(fs::exists(detail::cache_entry(cache, key_of('c'))));
    }
    {
        // While an eviction holds an entry, a reader misses instead of mapping what goes.
        const int fd = ::open((detail::cache_entry(cache, key_of('c')) / "processed.npy").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        // flock belongs to the open handle, not to the process, so this lock conflicts with the
        // reader's own handle although both are in the same test.
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        EXPECT_FALSE(detail::load_cached_strip(cache, key_of('c'), TEST_SOURCES, {32, 32, 3}, 0, 4, std::nullopt));
        ::close(fd);
        EXPECT_TRUE(detail::load_cached_strip(cache, key_of('c'), TEST_SOURCES, {32, 32, 3}, 0, 4, std::nullopt));
    }
    // The strip went out of scope with its block, so a can go now; b's removal already covers half
    // of the demand.
    detail::ensure_cache_free_space(cache, 2 * one, {});
    EXPECT_FALSE(fs::exists(detail::cache_entry(cache, key_of('a'))));
}

TEST(Eviction, ZeroNeedsNoQueryAndQueryFailuresAreReported) {
    TempDir dir;
    std::atomic<int> queries{0};
    support::set_free_space_hook([&](const fs::path&) {
        ++queries;
        return uint64_t{0};
    });
    EXPECT_NO_THROW(detail::ensure_cache_free_space(dir.path(), 0, {}));
    EXPECT_EQ(queries.load(), 0);
    support::set_free_space_hook({});
    support::ScopedFsFaultHook hook([](support::FsOp op, const fs::path&) {
        if (op == support::FsOp::free_space) throw std::system_error(EIO, std::generic_category(), "io");
    });
    const std::string m = message_of([&] { detail::ensure_cache_free_space(dir.path(), 1, {}); });
    // The message takes the error code's text, not the word given to the exception.
    EXPECT_EQ(m, "Could not inspect free space for " + dir.path().string() + ": " +
                     std::error_code(EIO, std::generic_category()).message());
}

TEST(Eviction, StopDuringTheWalkKeepsWhatWasRemoved) {
    TempDir dir;
    const fs::path cache = dir / "cache";
    make_entry(cache, key_of('a'), 1'000);
    make_entry(cache, key_of('b'), 2'000);
    FakeVolume volume(cache, GIB);
    // The check is asked more than once: the first answer lets a go, the second stops the walk
    // before b. Entries already removed are not restored.
    int polls = 0;
    EXPECT_THROW(detail::ensure_cache_free_space(cache, static_cast<int64_t>(2 * entry_size(cache, 'a')), {},
                                                 [&] { return ++polls == 2; }),
                 ProcessingCancelled);
    EXPECT_FALSE(fs::exists(detail::cache_entry(cache, key_of('a'))));
    EXPECT_TRUE(fs::exists(detail::cache_entry(cache, key_of('b'))));
}

// Eviction and the listing remove an entry's own files and the folder they leave empty; what
// else stands in the cache, or behind a link at its place, stays.
TEST(Eviction, RemovesOnlyWhatEntriesAreMadeOf) {
    TempDir dir;
    auto put = [](const fs::path& file, const std::string& bytes) {
        fs::create_directories(file.parent_path());
        write_file(file, bytes);
    };
    const fs::path own = dir / "data" / ".morvane-cache";
    const fs::path cache = own / "processed-v2";
    make_entry(cache, key_of('a'), 1'000);
    make_entry(cache, key_of('b'), 2'000);
    const fs::path a = detail::cache_entry(cache, key_of('a'));
    // The foreign file keeps a's folder alive after the entry's own two files are gone.
    put(a / "notes.txt", "mine");
    // Without metadata.json this is no complete entry, but its processed.npy is the cache's own
    // and may go.
    const fs::path incomplete = cache / "cd" / std::string(62, 'e');
    put(incomplete / "processed.npy", "x");
    put(incomplete / "keep.txt", "mine");
    // Two levels deep like an entry, but the names do not form a 64-character key.
    put(cache / "20" / "January" / "img1.txt", "photo");
    const uint64_t one = entry_size(cache, 'b');
    {
        FakeVolume volume(cache, GIB);
        detail::ensure_cache_free_space(cache, static_cast<int64_t>(2 * one), {});
    }
    EXPECT_FALSE(fs::exists(detail::cache_entry(cache, key_of('b'))));
    EXPECT_EQ(sorted_names(a), std::vector<std::string>{"notes.txt"});
    EXPECT_EQ(sorted_names(incomplete), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(read_file(cache / "20" / "January" / "img1.txt"), "photo");

    // The cache folder, or the folder that holds it, linked to a folder of the user's.
    const fs::path photos = dir / "photos";
    // The first pass links processed-v2 itself, the second the folder above it, where the cache
    // path then leads to the photos' own processed-v2.
    for (const fs::path& link : {cache, own}) {
        // remove_all deletes a link without following it, so the second pass clears the first link
        // and not the photos behind it.
        fs::remove_all(own);
        fs::remove_all(photos);
        put(photos / "2024" / "January" / "img1.txt", "photo");
        put(photos / "docs" / "notes" / "n.txt", "note");
        put(photos / "processed-v2" / "2024" / "January" / "img1.txt", "photo");
        // Named like an outdated cache version, so the cleanup would delete it if it followed the
        // link.
        put(photos / "processed-v1" / "trip" / "t.txt", "trip");
        fs::create_directories(link.parent_path());
        fs::create_directory_symlink(photos, link);
        const auto before = tree_listing(photos);
        EXPECT_TRUE(detail::cache_entries(cache).empty()) << link;
        support::set_free_space_hook([](const fs::path&) { return uint64_t{0}; });
        EXPECT_THROW(detail::ensure_cache_free_space(cache, 1, {}), DatasetError) << link;
        support::set_free_space_hook({});
        detail::remove_obsolete_cache_versions(cache);
        EXPECT_EQ(tree_listing(photos), before) << link;
    }
}

class Preparation : public ::testing::Test {
protected:
    void SetUp() override {
        write_capture_png(dir / "data" / "c1.png", 20, 30, 1);
        write_capture_png(dir / "data" / "c2.png", 20, 30, 2);
        write_capture_png(dir / "data" / "flat.png", 20, 30, 3);
        cache = dir / "data" / ".morvane-cache" / "processed-v2";
        // The third pair repeats the first, so three captures make two keys, and the second pair
        // brings a flat photo into its key.
        inputs = {{dir / "data" / "c1.png", std::nullopt},
                  {dir / "data" / "c2.png", dir / "data" / "flat.png"},
                  {dir / "data" / "c1.png", std::nullopt}};
    }
    TempDir dir;
    fs::path cache;
    std::vector<CaptureInput> inputs;
};

TEST_F(Preparation, CountsEachMissingKeyOnceAndProtectsTheSet) {
    fs::create_directories(dir / "data" / ".morvane-cache" / "processed-v1" / "x");
    const std::string k1 = detail::cache_key(inputs[0].first, std::nullopt, 0, 2.2);
    const std::string k2 = detail::cache_key(inputs[1].first, inputs[1].second, 0, 2.2);
    // A broken entry of the set and an unrelated old entry.
    fs::create_directories(detail::cache_entry(cache, k2));
    // The metadata is a list and the image file is empty, so k2 counts as missing although its
    // folder and both files exist.
    write_file(detail::cache_entry(cache, k2) / "metadata.json", "[]");
    write_file(detail::cache_entry(cache, k2) / "processed.npy", "");
    make_entry(cache, key_of('f'), 1'000);

    support::set_free_space_hook([&](const fs::path&) { return uint64_t{100} * GIB; });
    prepare_strip_cache(cache, inputs, {.resolution = 0, .gamma = 2.2, .should_cancel = {}});
    support::set_free_space_hook({});
    EXPECT_FALSE(fs::exists(dir / "data" / ".morvane-cache" / "processed-v1"));
    EXPECT_FALSE(fs::exists(detail::cache_entry(cache, k2)));
    EXPECT_TRUE(fs::exists(detail::cache_entry(cache, key_of('f'))));
    EXPECT_TRUE(fs::exists(dir / "data" / ".morvane-cache" / ".lock"));
    {
        // The list of the latest set is read under the build lock. It holds both keys although
        // neither has an entry on disk.
        detail::CacheBuildGuard guard(cache, {});
        EXPECT_EQ(detail::protected_keys(cache), (std::set<std::string>{k1, k2}));
        // The same folder spelled with a dot and a trailing slash must find the same list.
        EXPECT_EQ(detail::protected_keys(dir / "data" / "." / ".morvane-cache" / "processed-v2" / ""),
                  (std::set<std::string>{k1, k2}));
    }

    // The missing bytes of both keys, the duplicate pair counted once: exactly that much room
    // (beyond the reserve) is enough, one byte less is not.
    const int64_t one = detail::estimated_cache_bytes(inputs[0].first, 0);
    // 12 bytes for each of 600 pixels plus a fixed 4096, together 11296. Two keys need 22592;
    // counting the repeated pair again would need 33888.
    EXPECT_EQ(one, 30 * 20 * 12 + 4096);
    support::set_free_space_hook([&](const fs::path&) { return GIB + 2 * static_cast<uint64_t>(one); });
    EXPECT_EQ(message_of([&] { prepare_strip_cache(cache, inputs, {.resolution = 0, .gamma = 2.2, .should_cancel = {}}); }), "");
    EXPECT_TRUE(fs::exists(detail::cache_entry(cache, key_of('f'))));
    // This hook's answer is fixed and does not grow when f is removed, so the missing byte cannot
    // be won by eviction.
    support::set_free_space_hook([&](const fs::path&) { return GIB + 2 * static_cast<uint64_t>(one) - 1; });
    const std::string m = message_of([&] { prepare_strip_cache(cache, inputs, {.resolution = 0, .gamma = 2.2, .should_cancel = {}}); });
    support::set_free_space_hook({});
    EXPECT_NE(m.find("The cache needs about 0.0 GiB plus 1 GiB"), std::string::npos) << m;
}

TEST_F(Preparation, EverythingValidQueriesNothing) {
    const detail::CacheAddress a1 = detail::cache_address(inputs[0].first, std::nullopt, 0, 2.2);
    const detail::CacheAddress a2 = detail::cache_address(inputs[1].first, inputs[1].second, 0, 2.2);
    // Key and sources must come from the same resolution and gamma as the call below, otherwise
    // the entries would count as missing.
    detail::write_cached_image(cache, a1.key, a1.sources, float_image(20, 30, 1));
    detail::write_cached_image(cache, a2.key, a2.sources, float_image(20, 30, 2));
    std::atomic<int> queries{0};
    support::set_free_space_hook([&](const fs::path&) {
        ++queries;
        return uint64_t{0};
    });
    EXPECT_NO_THROW(prepare_strip_cache(cache, inputs, {.resolution = 0, .gamma = 2.2, .should_cancel = {}}));
    support::set_free_space_hook({});
    EXPECT_EQ(queries.load(), 0);
}

TEST_F(Preparation, EmptyInputsTouchNothing) {
    prepare_strip_cache(cache, {}, {.resolution = 0, .gamma = 2.2, .should_cancel = {}});
    EXPECT_FALSE(fs::exists(dir / "data" / ".morvane-cache"));
}

TEST_F(Preparation, StopWhileWaitingForTheLockIsNoticedBeforeAnyChange) {
    fs::create_directories(dir / "data" / ".morvane-cache" / "processed-v1" / "x");
    std::atomic<bool> stop{false};
    EventCount asks;
    std::optional<detail::CacheBuildGuard> held;
    held.emplace(cache, CancellationCheck{});
    std::exception_ptr result;
    std::thread worker([&] {
        try {
            prepare_strip_cache(cache, inputs, {.resolution = 0, .gamma = 2.2, .should_cancel = [&] {
                                                    asks.add();
                                                    return stop.load();
                                                }});
        } catch (...) {
            result = std::current_exception();
        }
    });
    // The preparation asks once per capture and once more before it takes the guard: a later
    // ask comes from its wait for the lock.
    EXPECT_TRUE(asks.wait_for(static_cast<int>(inputs.size()) + 2)) << "the preparation never waited for the lock";
    // stop must be true before the lock is released, or the worker could take the lock and carry
    // on.
    stop = true;
    held.reset();
    // After the join the worker no longer writes result, so it may be read without a lock.
    worker.join();
    ASSERT_TRUE(result);
    EXPECT_THROW(std::rethrow_exception(result), ProcessingCancelled);
    EXPECT_TRUE(fs::exists(dir / "data" / ".morvane-cache" / "processed-v1" / "x"));
    EXPECT_FALSE(fs::exists(cache));
}

TEST_F(Preparation, CreationFailureIsReported) {
    support::ScopedFsFaultHook hook([](support::FsOp op, const fs::path& p) {
        if (op == support::FsOp::create_directories && p.filename() == "processed-v2")
            throw fs::filesystem_error("mkdir", p, std::error_code(EROFS, std::generic_category()));
    });
    EXPECT_EQ(message_of([&] { prepare_strip_cache(cache, inputs, {.resolution = 0, .gamma = 2.2, .should_cancel = {}}); }),
              "Could not create the processing cache at " + cache.string() + ": " +
                  std::error_code(EROFS, std::generic_category()).message());
}

TEST_F(Preparation, RebuildProtectsTheLatestSetAndItsOwnEntry) {
    const detail::CacheAddress a1 = detail::cache_address(inputs[0].first, std::nullopt, 0, 2.2);
    prepare_strip_cache(cache, {inputs[0]}, {.resolution = 0, .gamma = 2.2, .should_cancel = {}});
    // The preparation comes first and records the set; the entry is written afterwards, as a build
    // would do.
    detail::write_cached_image(cache, a1.key, a1.sources, float_image(20, 30, 1));
    make_entry(cache, key_of('e'), 1'000);
    // The set's entry is the oldest: unprotected, it would be the one to go.
    set_mtime_ns(detail::cache_entry(cache, a1.key) / "processed.npy", 500);
    set_mtime_ns(detail::cache_entry(cache, a1.key) / "metadata.json", 500);
    FakeVolume volume(cache, GIB);
    detail::CacheBuildGuard guard(cache, {});
    // Ten bytes above the reserve are missing, so one removal is enough, and e is the only entry
    // left unprotected.
    detail::prepare_cache_space(cache, key_of('b'), 10);
    EXPECT_TRUE(fs::exists(detail::cache_entry(cache, a1.key)));
    EXPECT_FALSE(fs::exists(detail::cache_entry(cache, key_of('e'))));
}
