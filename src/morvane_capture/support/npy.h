#pragma once
// The NPY array file format, version 1.0, as numpy writes it, and a reader that validates a
// header without ever trusting it (a header that lies about its data never leads to a read
// past the end of the file).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace morvane_capture::support {

namespace fs = std::filesystem;

/// Our writer starts the data at a multiple of this many bytes from the start of the file.
inline constexpr size_t NPY_DATA_ALIGNMENT = 64;

/// Magic, version 1.0, header length and the header dict padded with blanks and a line feed so
/// that the data starts at a multiple of 64 bytes. Byte-identical to numpy 1.24's np.save for a
/// row-major array: `descr` such as "<f4" or "<u4", `shape` such as {H, W, 3}.
std::string npy_header(std::string_view descr, std::span<const int64_t> shape);

/// Writes the header and then `bytes` of row-major element data to the open descriptor through
/// the file-system seam (support::write_all). Throws std::system_error.
void write_npy(int fd, const fs::path& path, std::string_view descr, std::span<const int64_t> shape,
               const void* data, size_t bytes);

/// What a validated NPY header says.
struct NpyHeader {
    int major_version = 1;
    int minor_version = 0;
    std::string descr;
    bool fortran_order = false;
    std::vector<int64_t> shape;
    /// Bytes from the start of the file to the first element.
    size_t data_offset = 0;
    /// Size of one element from `descr`, and of all elements.
    size_t item_size = 0;
    size_t data_bytes = 0;
};

/// Parses the header at the start of `file` (the whole file, or at least all of it that is
/// there). nullopt for anything that is not a well-formed header of versions 1.0, 2.0 or 3.0
/// whose dict holds exactly "descr" (a simple type text), "fortran_order" and "shape", or when
/// the file is shorter than the header plus the data it announces. Never throws except
/// std::bad_alloc.
std::optional<NpyHeader> parse_npy(std::string_view file);

}  // namespace morvane_capture::support
