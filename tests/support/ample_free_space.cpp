// Linked into every test program as an object of its own (not from the support library), so
// that its listener is there before main: before each test the cache's free-space check (the
// entries' size plus 1 GiB of working space) sees ample room, and a test about free space that
// puts back the real query (an empty hook) does so until the next test starts.
#include "support/ample_free_space.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>

#include "morvane_capture/support/file_system.h"

namespace morvane_capture::testing {

namespace {

constexpr uint64_t AMPLE_FREE_BYTES = uint64_t{1} << 40;  // 1 TiB

class AmpleFreeSpace : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { use_ample_free_space(); }
};

const bool installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new AmpleFreeSpace);
    return true;
}();

}  // namespace

void use_ample_free_space() {
    support::set_free_space_hook([](const std::filesystem::path&) { return AMPLE_FREE_BYTES; });
}

}  // namespace morvane_capture::testing
