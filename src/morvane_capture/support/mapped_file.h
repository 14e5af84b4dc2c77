#pragma once
// A whole file mapped read-only and shared, unmapped when the last owner lets go. A mapping may
// also hold a shared advisory lock on its file, so that whoever wants to delete the file can see
// (by failing to lock it exclusively) that somebody still reads it.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

namespace morvane_capture::support {

namespace fs = std::filesystem;

class MappedFile {
public:
    enum class Hold {
        mapping_only,
        /// Keep the file open with a shared flock until the mapping goes. Opening fails with
        /// EWOULDBLOCK while another descriptor (in any process) holds an exclusive lock (a file
        /// system without advisory locks maps without one), and
        /// with ESTALE when the path no longer names the locked file (removed or replaced while
        /// it was being locked).
        shared_lock,
    };

    /// Maps the regular file at `path` (a symbolic link is refused with ELOOP). The size is that
    /// of the opened file, so a later rename over the path does not change what is mapped.
    /// Throws std::system_error. An empty file gives an empty mapping.
    static std::shared_ptr<const MappedFile> open(const fs::path& path, Hold hold = Hold::mapping_only);

    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const unsigned char* data() const { return static_cast<const unsigned char*>(address_); }
    size_t size() const { return size_; }
    std::string_view bytes() const { return {static_cast<const char*>(address_), size_}; }

private:
    MappedFile(void* address, size_t size, int lock_fd) : address_(address), size_(size), lock_fd_(lock_fd) {}
    void* address_ = nullptr;
    size_t size_ = 0;
    int lock_fd_ = -1;
};

}  // namespace morvane_capture::support
