#pragma once
// Whole-file and sampled reads of small files the system owns (calibrations, state files).
#include <cstdint>
#include <filesystem>
#include <string>

namespace morvane_capture::support {

namespace fs = std::filesystem;

/// All bytes of the file (links followed). A missing file, a folder or a read failure throws
/// std::system_error with the errno of the failing call.
std::string read_file_bytes(const fs::path& p);

}  // namespace morvane_capture::support
