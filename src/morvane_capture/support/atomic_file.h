#pragma once
// Write-to-temporary-then-rename. The caller names the temporary (each file has its own
// rule); the temporary is removed whatever happens.
#include <filesystem>
#include <string>
#include <string_view>

namespace morvane_capture::support {

namespace fs = std::filesystem;

/// Writes `data` to `temporary` (created exclusively, never following a link), optionally
/// fsyncs, closes and renames it over `target`; the temporary is always removed afterwards.
/// OS failures propagate as std::system_error / std::filesystem::filesystem_error.
/// The target's folder must exist.
void atomic_write_bytes(const fs::path& target, const fs::path& temporary, std::string_view data, bool sync);

/// "<prefix><pid>-<32 hex><suffix>" beside `target`, e.g. temporary_beside(t, "." + stem + ".", ".tmp").
fs::path temporary_beside(const fs::path& target, std::string_view prefix, std::string_view suffix);

}  // namespace morvane_capture::support
