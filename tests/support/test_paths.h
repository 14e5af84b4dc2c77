#pragma once
#include <filesystem>
#include <string>

namespace morvane_capture::testing {

/// A fresh empty folder under the system temporary folder, removed by the destructor.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "morvane-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

}  // namespace morvane_capture::testing
