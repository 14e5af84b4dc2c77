#pragma once
// A whole file mapped read-only and shared, unmapped when the last owner lets go.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

namespace morvane_capture::support {

namespace fs = std::filesystem;

class MappedFile {
public:
    /// Maps the regular file at `path` (a symbolic link is refused with ELOOP). The size is that
    /// of the opened file, so a later rename over the path does not change what is mapped.
    /// Throws std::system_error. An empty file gives an empty mapping.
    static std::shared_ptr<const MappedFile> open(const fs::path& path);

    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const unsigned char* data() const { return static_cast<const unsigned char*>(address_); }
    size_t size() const { return size_; }
    std::string_view bytes() const { return {static_cast<const char*>(address_), size_}; }

private:
    MappedFile(void* address, size_t size) : address_(address), size_(size) {}
    void* address_ = nullptr;
    size_t size_ = 0;
};

}  // namespace morvane_capture::support
