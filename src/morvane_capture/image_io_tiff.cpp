// TIFF through libtiff: header facts, pixels as stored, and the 16-bit encoder.
//
// OpenCV 4.6 turns TIFF images upright by their orientation tag whatever it is told, so the
// reader takes the samples as stored from libtiff and the caller orients them once. Strips
// (or tiles) are independent once the directory is read: several threads decode them, each
// through its own handle on the same bytes in memory, straight into the output rows. The
// encoder compresses strips the same way and writes them in order, so its file is the one
// OpenCV's encoder writes, byte for byte.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <tiffio.h>

#include <opencv2/imgproc.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/image_io_detail.h"
#include "morvane_capture/support/parallel.h"

namespace morvane_capture::detail {

namespace {

// ---------------------------------------------------------------- messages

struct TiffMessages {
    // One instance is shared by the handles of a whole decode or encode, and several threads may
    // report through it at once, so first_error is touched under this mutex.
    std::mutex mutex;
    // Empty means that nothing has been reported. The first message stays and later ones are
    // dropped, since one bad strip can set off a run of follow-up errors.
    std::string first_error;
};

// libtiff calls this from whichever thread is using the handle. user_data is the TiffMessages
// registered in OpenOptions and may be null, in which case the message is dropped. The text is
// formatted into a fixed buffer before the lock is taken; vsnprintf cuts a longer message at 511
// characters and still terminates it.
extern "C" int tiff_error_handler(TIFF*, void* user_data, const char* module, const char* fmt, va_list ap) {
    auto* messages = static_cast<TiffMessages*>(user_data);
    if (messages) {
        char buffer[512];
        std::vsnprintf(buffer, sizeof buffer, fmt, ap);
        std::lock_guard lock(messages->mutex);
        if (messages->first_error.empty())
            messages->first_error = (module ? std::string(module) + ": " : std::string()) + buffer;
    }
    return 1;  // handled: nothing reaches the process-wide handlers
}

// Returning 1 marks the warning as handled, so warnings are neither stored nor printed and cannot
// turn a readable file into a failure.
extern "C" int tiff_warning_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// For a handle opened for writing, TIFFClose also flushes what is pending, so the sink behind it
// has to be alive when this runs.
struct TiffCloser {
    void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

// Owns the option block that the open calls take. libtiff copies the settings into the handle
// while opening, so this object may go as soon as the open call returns. The TiffMessages pointer
// is copied too, and that object must therefore outlive every handle opened with these options.
struct OpenOptions {
    TIFFOpenOptions* options;
    explicit OpenOptions(TiffMessages* messages) : options(TIFFOpenOptionsAlloc()) {
        if (!options) throw std::bad_alloc();
        TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_error_handler, messages);
        TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning_handler, nullptr);
    }
    ~OpenOptions() { TIFFOpenOptionsFree(options); }
    OpenOptions(const OpenOptions&) = delete;
    OpenOptions& operator=(const OpenOptions&) = delete;
};

// Records a failure that libtiff did not report itself, under the same rule as the error handler:
// an earlier message is kept and this text is dropped.
void note_error(TiffMessages& messages, const std::string& text) {
    std::lock_guard lock(messages.mutex);
    if (messages.first_error.empty()) messages.first_error = text;
}

// Returns a copy made under the lock, so the caller can use the text while other threads are still
// reporting errors.
std::string first_error(TiffMessages& messages) {
    std::lock_guard lock(messages.mutex);
    return messages.first_error;
}

// Adds the first recorded message, when there is one, to the path. A failure without any libtiff
// message still gives a complete sentence.
[[noreturn]] void throw_decode_failed(const fs::path& path, TiffMessages& messages) {
    std::string message = "Could not decode the pixels of " + message_path(path);
    const std::string detail = first_error(messages);
    if (!detail.empty()) message += ": " + detail;
    throw ImageCodecError(ImageCodecError::Code::decode_failed, message);
}

// ---------------------------------------------------------------- header

// libtiff refuses a directory with a side of 0 outright. Its two size tags are still read, as
// plain tags of a custom directory, so that the size policy speaks about such a file.
std::optional<std::pair<uint64_t, uint64_t>> declared_size(const fs::path& path) {
    // The buffer starts as zeros, so a file of 8 to 15 bytes still gives defined values when the
    // eight-byte offset at position 8 is read.
    unsigned char head[16] = {};
    if (read_head(path, head, sizeof head) < 8) return std::nullopt;
    const bool little = head[0] == 'I';
    // Assembles an unsigned number in the file's own byte order, whatever the order of the
    // machine. For a big-endian file with bytes 00 2A at position 2, i = 0 takes head[3] = 42 as
    // the low byte and i = 1 takes head[2] = 0 as the high one, giving 42.
    auto number = [&](int at, int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes; ++i) v |= uint64_t{head[at + (little ? i : bytes - 1 - i)]} << (8 * i);
        return v;
    };
    // Magic 43 is BigTIFF, whose first directory offset is eight bytes at position 8. Other files
    // are read as classic TIFF, with four bytes at position 4.
    const uint64_t magic = number(2, 2);
    const uint64_t first_directory = magic == 43 ? number(8, 8) : number(4, 4);

    TiffMessages messages;
    OpenOptions options(&messages);
    // The h in the mode stops libtiff after the file header, so it does not load, and refuse, the
    // first directory during the open. The m turns memory mapping off.
    TiffPtr tif(TIFFOpenExt(path.c_str(), "rhm", options.options));
    if (!tif) return std::nullopt;
    TIFFCreateDirectory(tif.get());  // sets up the tag methods a custom directory needs
    if (!TIFFReadEXIFDirectory(tif.get(), first_directory)) return std::nullopt;
    // Fetches one tag as a plain number. TIFFGetField is variadic, so its arguments have to match
    // how the field was registered: a field that passes no count is rejected, and the width of the
    // count argument follows TIFFFieldReadCount. A wrong guess here would make libtiff write
    // through mismatched pointers.
    auto tag = [&](uint32_t number_of_tag) -> std::optional<uint64_t> {
        const TIFFField* field = TIFFFieldWithTag(tif.get(), number_of_tag);
        if (!field || !TIFFFieldPassCount(field)) return std::nullopt;
        void* data = nullptr;
        uint32_t count = 0;
        // TIFF_VARIABLE2 fields report a 32-bit count and the others a 16-bit one, so the short
        // count needs its own variable before it is widened.
        if (TIFFFieldReadCount(field) == TIFF_VARIABLE2) {
            if (!TIFFGetField(tif.get(), number_of_tag, &count, &data)) return std::nullopt;
        } else {
            uint16_t short_count = 0;
            if (!TIFFGetField(tif.get(), number_of_tag, &short_count, &data)) return std::nullopt;
            count = short_count;
        }
        // An empty array or a null pointer has no first element for the switch below to read.
        if (count < 1 || !data) return std::nullopt;
        // The stored type decides how wide the first element is. Types other than the three
        // unsigned integers are not taken as a size.
        switch (TIFFFieldDataType(field)) {
            case TIFF_SHORT: return *static_cast<const uint16_t*>(data);
            case TIFF_LONG: return *static_cast<const uint32_t*>(data);
            case TIFF_LONG8: return *static_cast<const uint64_t*>(data);
            default: return std::nullopt;
        }
    };
    const auto width = tag(TIFFTAG_IMAGEWIDTH);
    const auto height = tag(TIFFTAG_IMAGELENGTH);
    if (!width || !height) return std::nullopt;
    return std::make_pair(*width, *height);
}

// ---------------------------------------------------------------- bytes in memory

// A read-only view of the file's bytes, one per handle (the position is the handle's own).
// The mapping hook lets libtiff decode strips straight from the buffer.
struct MemoryFile {
    const uchar* data;
    uint64_t size;
    uint64_t position = 0;
};

// Copies at most what is left and reports that count. With 100 bytes and the position at 90, a
// request for 64 returns 10 and the next one returns 0. The position test comes first because a
// seek may have gone past the end, where the subtraction would wrap around.
extern "C" tmsize_t memory_read(thandle_t handle, void* buffer, tmsize_t size) {
    auto* file = static_cast<MemoryFile*>(handle);
    if (size <= 0 || file->position >= file->size) return 0;
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(size), file->size - file->position);
    std::memcpy(buffer, file->data + file->position, n);
    file->position += n;
    return static_cast<tmsize_t>(n);
}
extern "C" tmsize_t memory_no_write(thandle_t, void*, tmsize_t) { return -1; }
// The offset is unsigned, so a backward seek arrives as a wrapped value and the addition brings it
// back: position 10 plus the 64-bit pattern of -4 gives 6. A position past the end is accepted
// here and makes memory_read return 0.
extern "C" toff_t memory_seek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<MemoryFile*>(handle);
    uint64_t base = whence == SEEK_CUR ? file->position : whence == SEEK_END ? file->size : 0;
    file->position = base + offset;
    return file->position;
}
// Nothing to close: the bytes belong to the caller's vector, which has to stay alive and unchanged
// in size while a handle uses it.
extern "C" int memory_close(thandle_t) { return 0; }
extern "C" toff_t memory_size(thandle_t handle) { return static_cast<MemoryFile*>(handle)->size; }
// Hands out the buffer itself, so nothing is copied and memory_unmap has nothing to undo. The
// const is cast away because the hook's signature demands it; the handles using this hook are
// opened with mode r.
extern "C" int memory_map(thandle_t handle, void** base, toff_t* size) {
    auto* file = static_cast<MemoryFile*>(handle);
    *base = const_cast<uchar*>(file->data);
    *size = file->size;
    return 1;
}
extern "C" void memory_unmap(thandle_t, void*, toff_t) {}

// Handles on one buffer, lent to the threads that decode it; at most one per thread is made.
class HandlePool {
public:
    HandlePool(const std::vector<uchar>& bytes, TiffMessages& messages, bool luv_as_xyz)
        : bytes_(bytes), options_(&messages), luv_as_xyz_(luv_as_xyz) {}

    // Prefers an idle handle and opens a new one when none is left, so handles are made on demand
    // and never more than are lent out at once. Opening happens under the lock because it also
    // changes files_ and handles_. Returns null when libtiff cannot open the bytes, which the
    // borrower has to check.
    TIFF* acquire() {
        std::lock_guard lock(mutex_);
        if (!idle_.empty()) {
            TIFF* t = idle_.back();
            idle_.pop_back();
            return t;
        }
        // libtiff keeps the address of this entry for as long as the handle lives. The deque's
        // push_back leaves existing entries where they are; a vector could move them.
        files_.push_back(MemoryFile{bytes_.data(), bytes_.size()});
        TIFF* t = TIFFClientOpenExt("memory", "r", &files_.back(), memory_read, memory_no_write, memory_seek,
                                    memory_close, memory_size, memory_map, memory_unmap, options_.options);
        if (t) {
            handles_.emplace_back(t);
            // layout_of made this setting on the first handle. A new handle needs it as well, or
            // its LogLuv strips would decode to another sample format and size than the output
            // expects.
            if (luv_as_xyz_) TIFFSetField(t, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
        }
        return t;
    }
    // Returning a handle does not transfer ownership. That lets decode_native put its caller's
    // handle into circulation while handles_ still lists just the ones opened here.
    void release(TIFF* t) {
        std::lock_guard lock(mutex_);
        idle_.push_back(t);
    }

private:
    const std::vector<uchar>& bytes_;
    // Kept for the life of the pool because handles are opened later, from the decoding threads.
    OpenOptions options_;
    const bool luv_as_xyz_;
    std::mutex mutex_;
    std::deque<MemoryFile> files_;  // stable addresses
    // Declared after files_ and therefore destroyed before it, so each handle is closed while its
    // MemoryFile still exists.
    std::vector<TiffPtr> handles_;
    std::vector<TIFF*> idle_;
};

// Borrows a handle for one scope and gives it back on every way out, including an exception from a
// damaged strip. A libtiff handle holds a position and decoder state, so two threads must not use
// the same one at a time.
class LentHandle {
public:
    explicit LentHandle(HandlePool& pool) : pool_(pool), tif_(pool.acquire()) {}
    ~LentHandle() {
        if (tif_) pool_.release(tif_);
    }
    LentHandle(const LentHandle&) = delete;
    LentHandle& operator=(const LentHandle&) = delete;
    TIFF* get() const { return tif_; }

private:
    HandlePool& pool_;
    TIFF* tif_;
};

// ---------------------------------------------------------------- pixels

struct Layout {
    // The initial values matter: TIFFGetField leaves its target untouched when a tag is absent, so
    // these are what the later checks then see.
    uint32_t width = 0, height = 0;
    uint16_t samples = 1, bits = 1, format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t planar = PLANARCONFIG_CONTIG;
    bool tiled = false;
    // Tiles and strips share one description, which lets decode_native use the same grid
    // arithmetic for both.
    uint32_t chunk_width = 0, chunk_height = 0;  // a strip is a chunk as wide as the image
    bool luv_as_xyz = false;  // LogLuv read as XYZ floats (OpenCV writes float RGB this way)
};

// Gathers what the pixel readers need from the current directory. It also changes the handle: for
// LogLuv data it switches the decoder to float output, and from then on the layout describes the
// decoded samples, not the stored ones.
Layout layout_of(TIFF* tif) {
    Layout l;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.samples);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &l.format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &l.photometric))
        l.photometric = l.samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    // The conversion to XYZ floats belongs to the two SGILog codecs, so the compression is checked
    // as well as the photometric. If libtiff refuses the setting, the layout keeps its stored
    // values and native_depth sends the image to the RGBA path.
    if (l.photometric == PHOTOMETRIC_LOGLUV && (compression == COMPRESSION_SGILOG || compression == COMPRESSION_SGILOG24) &&
        TIFFSetField(tif, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT)) {
        l.luv_as_xyz = true;
        l.samples = 3;
        l.bits = 32;
        l.format = SAMPLEFORMAT_IEEEFP;
    }
    l.tiled = TIFFIsTiled(tif) != 0;
    if (l.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &l.chunk_width);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &l.chunk_height);
    } else {
        // Without a RowsPerStrip tag libtiff's default is the largest 32-bit value, meaning one
        // strip for the whole image. Clamping turns that into the height, so 4294967295 on a
        // 100-row image becomes 100. The lower bound of 1 keeps the later division by chunk_height
        // away from zero.
        uint32_t rows = l.height;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
        l.chunk_width = l.width;
        l.chunk_height = std::max<uint32_t>(1, std::min(rows, l.height));
    }
    return l;
}

// The Mat depth of samples that are read as they are stored, or -1 for layouts left to
// libtiff's RGBA interface.
int native_depth(const Layout& l) {
    // Grey stored with white as zero is left to the RGBA interface, which inverts it; read as
    // stored it would come out as a negative.
    if (l.photometric != PHOTOMETRIC_MINISBLACK && l.photometric != PHOTOMETRIC_RGB && !l.luv_as_xyz) return -1;
    if (l.luv_as_xyz && l.planar != PLANARCONFIG_CONTIG) return -1;
    if (l.planar != PLANARCONFIG_CONTIG && l.planar != PLANARCONFIG_SEPARATE) return -1;
    if (l.samples < 1 || l.samples > CV_CN_MAX) return -1;
    // decode_native divides by both chunk sides, so a tile side of zero has to be stopped here.
    if (l.tiled && (l.chunk_width == 0 || l.chunk_height == 0)) return -1;
    // An image whose sample format is declared as undefined is treated as unsigned. Unsigned
    // samples wider than 16 bits have no Mat depth in this list and fall through to -1.
    const bool unsigned_samples = l.format == SAMPLEFORMAT_UINT || l.format == SAMPLEFORMAT_VOID;
    if (unsigned_samples && l.bits == 8) return CV_8U;
    if (unsigned_samples && l.bits == 16) return CV_16U;
    if (l.format == SAMPLEFORMAT_INT && l.bits == 8) return CV_8S;
    if (l.format == SAMPLEFORMAT_INT && l.bits == 16) return CV_16S;
    if (l.format == SAMPLEFORMAT_INT && l.bits == 32) return CV_32S;
    if (l.format == SAMPLEFORMAT_IEEEFP && l.bits == 32) return CV_32F;
    if (l.format == SAMPLEFORMAT_IEEEFP && l.bits == 64) return CV_64F;
    return -1;
}

cv::Mat decode_native(const std::vector<uchar>& bytes, TIFF* first, const Layout& l, int depth, const fs::path& path,
                      TiffMessages& messages, int workers) {
    // With one sample per pixel the separate and contiguous arrangements are the same bytes, so
    // such an image can take the simpler path.
    const bool separate = l.planar == PLANARCONFIG_SEPARATE && l.samples > 1;
    const int channels = l.samples;
    cv::Mat out(static_cast<int>(l.height), static_cast<int>(l.width), CV_MAKETYPE(depth, channels));
    const size_t sample_bytes = l.bits / 8;
    const size_t pixel_bytes = sample_bytes * static_cast<size_t>(channels);

    // Rounds up so that a partial chunk at the edge counts. A width of 1000 with 256-wide tiles
    // gives (1000 + 255) / 256 = 4 across. The 64-bit type keeps the addition from wrapping for
    // sides near the 32-bit limit.
    const uint64_t across = (uint64_t{l.width} + l.chunk_width - 1) / l.chunk_width;
    const uint64_t down = (uint64_t{l.height} + l.chunk_height - 1) / l.chunk_height;
    const uint64_t per_plane = across * down;
    const uint64_t planes = separate ? l.samples : 1;
    const uint64_t count = per_plane * planes;
    // libtiff's own count is compared with the grid before any decoding starts, so a chunk index
    // past the file's tables is never asked for.
    const uint64_t expected = l.tiled ? TIFFNumberOfTiles(first) : TIFFNumberOfStrips(first);
    if (expected < count) {
        note_error(messages, "fewer strips or tiles than the image needs");
        throw_decode_failed(path, messages);
    }

    // Each sample of a chunk's buffer row (contig: all samples of a pixel; separate: one).
    const size_t chunk_sample_bytes = separate ? sample_bytes : pixel_bytes;
    // For separate planes this covers one sample per pixel, for contiguous data all of them. It is
    // a row of the stored chunk, so a tile on the right edge still has its full width here.
    const size_t chunk_row_bytes = size_t{l.chunk_width} * chunk_sample_bytes;
    const bool direct = !l.tiled && !separate;  // a contiguous strip is rows of the output

    HandlePool pool(bytes, messages, l.luv_as_xyz);
    pool.release(first);  // the caller's handle is lent like the others; the pool does not own it

    // Decodes chunks begin to end through one borrowed handle. Chunks cover different pixels, or
    // different channel bytes of the same pixels when planes are separate, so threads write into
    // out without a lock.
    auto decode_range = [&](int64_t begin, int64_t end) {
        LentHandle handle(pool);
        if (!handle.get()) throw_decode_failed(path, messages);
        std::vector<uchar> buffer;
        for (int64_t index = begin; index < end; ++index) {
            // Chunks are numbered row by row within a plane, and plane after plane. With 4 across
            // and 3 down, index 17 is plane 1 with k = 5; for 256-pixel tiles that gives x0 = 256
            // and y0 = 256.
            const uint64_t plane = static_cast<uint64_t>(index) / per_plane;
            const uint64_t k = static_cast<uint64_t>(index) % per_plane;
            const uint32_t x0 = static_cast<uint32_t>((k % across) * l.chunk_width);
            const uint32_t y0 = static_cast<uint32_t>((k / across) * l.chunk_height);
            // Edge chunks reach beyond the image. At a height of 600 and tiles of 256, the third
            // row of tiles starts at 512 and contributes 88 rows.
            const uint32_t rows = std::min(l.chunk_height, l.height - y0);
            const uint32_t cols = std::min(l.chunk_width, l.width - x0);
            const uint32_t chunk = static_cast<uint32_t>(index);
            if (direct) {
                const tmsize_t size = static_cast<tmsize_t>(size_t{rows} * chunk_row_bytes);
                // The strip runs on across row boundaries, which works because a newly allocated
                // Mat has no gaps between its rows. A result other than the exact size counts as
                // failure, so a truncated strip does not leave unset rows in a returned image.
                if (TIFFReadEncodedStrip(handle.get(), chunk, out.ptr(static_cast<int>(y0)), size) != size)
                    throw_decode_failed(path, messages);
                continue;
            }
            const size_t full = size_t{l.chunk_height} * chunk_row_bytes;
            buffer.resize(full);
            // A tile is stored at full size even where it hangs over the edge, so the whole tile
            // is requested and the excess left uncopied. The last strip holds just the remaining
            // rows, and asking for more would make the size check fail.
            const tmsize_t want = l.tiled ? static_cast<tmsize_t>(full) : static_cast<tmsize_t>(size_t{rows} * chunk_row_bytes);
            const tmsize_t got = l.tiled ? TIFFReadEncodedTile(handle.get(), chunk, buffer.data(), want)
                                         : TIFFReadEncodedStrip(handle.get(), chunk, buffer.data(), want);
            if (got != want) throw_decode_failed(path, messages);
            for (uint32_t y = 0; y < rows; ++y) {
                const uchar* src = buffer.data() + size_t{y} * chunk_row_bytes;
                uchar* dst = out.ptr(static_cast<int>(y0 + y)) + size_t{x0} * pixel_bytes;
                if (!separate) {
                    std::memcpy(dst, src, size_t{cols} * pixel_bytes);
                } else {
                    // Moves to this plane's channel within the pixel; the loop then steps by whole
                    // pixels in the output and by single samples in the buffer. For 16-bit RGB,
                    // plane 2 writes at bytes 4, 10, 16 and so on.
                    dst += plane * sample_bytes;
                    for (uint32_t x = 0; x < cols; ++x) std::memcpy(dst + x * pixel_bytes, src + x * sample_bytes, sample_bytes);
                }
            }
        }
    };
    // Indexes the chunks of all planes together. A worker count of zero or less is raised to one,
    // so the decode still runs.
    support::parallel_ranges(static_cast<int64_t>(count), std::max(1, workers), 1, decode_range);
    // Done once over the finished image, since the threads leave XYZ values in it. This keeps the
    // result in RGB order like the other colour images read here.
    if (l.luv_as_xyz) cv::cvtColor(out, out, cv::COLOR_XYZ2RGB);
    return out;
}

// Layouts only libtiff's RGBA interface reads (palette, bilevel, YCbCr, CMYK, Lab, ...): 8-bit
// RGBA, kept in the stored orientation by asking for the file's own.
cv::Mat decode_rgba(TIFF* tif, const Layout& l, const fs::path& path, TiffMessages& messages) {
    // libtiff writes its refusal into this buffer without being given a length; its interface
    // expects room for 1024 characters.
    char reason[1024] = {};
    TIFFRGBAImage image;
    if (!TIFFRGBAImageOK(tif, reason) || !TIFFRGBAImageBegin(&image, tif, 0, reason)) {
        // If the error handler already stored a message, that one stays; the reason fills in when
        // libtiff explained itself only through the buffer.
        note_error(messages, reason);
        throw_decode_failed(path, messages);
    }
    image.req_orientation = image.orientation;
    std::vector<uint32_t> raster;
    bool ok = false;
    // TIFFRGBAImageBegin allocated state inside image that no destructor frees. Allocating the
    // raster can throw, so the state is released before the exception goes on, and again on the
    // normal path below.
    try {
        raster.resize(size_t{l.width} * l.height);
        ok = TIFFRGBAImageGet(&image, raster.data(), l.width, l.height) != 0;
    } catch (...) {
        TIFFRGBAImageEnd(&image);
        throw;
    }
    TIFFRGBAImageEnd(&image);
    if (!ok) throw_decode_failed(path, messages);
    cv::Mat out(static_cast<int>(l.height), static_cast<int>(l.width), CV_8UC4);
    for (uint32_t y = 0; y < l.height; ++y) {
        const uint32_t* src = raster.data() + size_t{y} * l.width;
        uchar* dst = out.ptr(static_cast<int>(y));
        for (uint32_t x = 0; x < l.width; ++x) {
            // Each pixel is packed into one 32-bit integer. The TIFFGet macros extract by
            // shifting, so the output order R, G, B, A does not depend on the machine's byte
            // order.
            dst[4 * x] = static_cast<uchar>(TIFFGetR(src[x]));
            dst[4 * x + 1] = static_cast<uchar>(TIFFGetG(src[x]));
            dst[4 * x + 2] = static_cast<uchar>(TIFFGetB(src[x]));
            dst[4 * x + 3] = static_cast<uchar>(TIFFGetA(src[x]));
        }
    }
    return out;
}

// ---------------------------------------------------------------- encoding

// A growing file in memory. With `keep` false the bytes are counted, not kept, except those
// written while `capture` is set: a worker handle only hands its compressed strips over.
struct SinkFile {
    bool keep = true;
    std::vector<uchar> bytes;
    std::vector<uchar>* capture = nullptr;
    uint64_t position = 0;
    uint64_t size = 0;
};

// Writes at the current position instead of appending, because libtiff goes back to fill in the
// directory offset in the file header. Writing 4 bytes at position 4 of an existing file replaces
// bytes and leaves the length alone. Position and size advance even when nothing is kept, so a
// worker handle sees a consistent file.
extern "C" tmsize_t sink_write(thandle_t handle, void* data, tmsize_t n) {
    auto* file = static_cast<SinkFile*>(handle);
    if (n < 0) return -1;
    const auto* src = static_cast<const uchar*>(data);
    try {
        if (file->keep) {
            if (file->bytes.size() < file->position + static_cast<uint64_t>(n)) file->bytes.resize(file->position + n);
            std::memcpy(file->bytes.data() + file->position, src, static_cast<size_t>(n));
        } else if (file->capture) {
            file->capture->insert(file->capture->end(), src, src + n);
        }
    } catch (...) {
        return -1;  // no exception may cross libtiff
    }
    file->position += static_cast<uint64_t>(n);
    file->size = std::max(file->size, file->position);
    return n;
}
// A sink that keeps nothing has no bytes to give back and answers 0; a keeping one copies at most
// what lies after the position.
extern "C" tmsize_t sink_read(thandle_t handle, void* buffer, tmsize_t n) {
    auto* file = static_cast<SinkFile*>(handle);
    if (!file->keep || n <= 0 || file->position >= file->bytes.size()) return 0;
    const uint64_t count = std::min<uint64_t>(static_cast<uint64_t>(n), file->bytes.size() - file->position);
    std::memcpy(buffer, file->bytes.data() + file->position, count);
    file->position += count;
    return static_cast<tmsize_t>(count);
}
// The end is taken from size, not from bytes, because a counting sink has an empty vector while
// libtiff still seeks to the end to append. Backward offsets wrap and come back as in memory_seek.
extern "C" toff_t sink_seek(thandle_t handle, toff_t offset, int whence) {
    auto* file = static_cast<SinkFile*>(handle);
    const uint64_t base = whence == SEEK_CUR ? file->position : whence == SEEK_END ? file->size : 0;
    file->position = base + offset;
    return file->position;
}
extern "C" int sink_close(thandle_t) { return 0; }
extern "C" toff_t sink_size(thandle_t handle) { return static_cast<SinkFile*>(handle)->size; }
// Returning 0 says that mapping is not available, so libtiff goes through the read, write and seek
// hooks.
extern "C" int sink_no_map(thandle_t, void**, toff_t*) { return 0; }
extern "C" void sink_no_unmap(thandle_t, void*, toff_t) {}

// OpenCV's encoder fills a strip with as many rows as fit in 8 KiB, at least one.
uint32_t opencv_rows_per_strip(const cv::Mat& codes) {
    // Two bytes per sample. A grey image 640 wide has 1280 bytes per row and gets 8192 / 1280 = 6
    // rows; RGB at 5000 wide has 30000, where the division gives 0 and the lower bound makes it 1.
    // The columns must not be zero, which encode_tiff16 asserts first.
    const size_t row_bytes = size_t{static_cast<size_t>(codes.cols)} * codes.channels() * 2;
    const size_t rows = (size_t{1} << 13) / row_bytes;
    return static_cast<uint32_t>(std::max<size_t>(1, std::min<size_t>(static_cast<size_t>(codes.rows), rows)));
}

// Opens a handle that writes into sink and sets the tags. The workers and the final file use this
// same function, so the strips the workers compress fit the directory that later describes them.
// The caller owns the handle and must keep sink and messages alive until it is closed; null means
// failure, with any libtiff message in messages.
TIFF* open_encoder(SinkFile& sink, TiffMessages& messages, const cv::Mat& codes, uint32_t rows_per_strip) {
    OpenOptions options(&messages);
    TIFF* tif = TIFFClientOpenExt("memory", "w", &sink, sink_read, sink_write, sink_seek, sink_close, sink_size,
                                  sink_no_map, sink_no_unmap, options.options);
    if (!tif) return nullptr;
    const int channels = codes.channels();
    // The order matters for one pair: the predictor tag belongs to the LZW codec and is unknown to
    // libtiff until the compression has been set.
    const bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(codes.cols)) &&
                    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(codes.rows)) &&
                    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) &&
                    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
                    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, channels > 1 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
                    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, channels) &&
                    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows_per_strip) &&
                    TIFFSetField(tif, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
                    TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    if (!ok) {
        TIFFClose(tif);
        return nullptr;
    }
    return tif;
}

[[noreturn]] void throw_encode_failed(TiffMessages& messages) {
    std::string message = "libtiff could not encode the image";
    const std::string detail = first_error(messages);
    if (!detail.empty()) message += ": " + detail;
    throw ImageCodecError(ImageCodecError::Code::decode_failed, message);
}

}  // namespace

ImageHeader read_tiff_header(const fs::path& path) {
    TiffMessages messages;
    TiffPtr tif;
    {
        // Freed at the end of this block, while messages, declared before tif, stays until the
        // handle has been closed.
        OpenOptions options(&messages);
        tif.reset(TIFFOpenExt(path.c_str(), "rm", options.options));
    }
    if (!tif) {
        // A file libtiff refuses may still declare a size. When a side is 0 the caller gets a
        // header with just that size; any other refusal is reported as a damaged header.
        if (const auto size = declared_size(path); size && (size->first == 0 || size->second == 0))
            return size_only_header("TIFF", static_cast<int64_t>(size->first), static_cast<int64_t>(size->second));
        throw_damaged_header(path, "TIFF", first_error(messages).c_str());
    }
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height))
        throw_damaged_header(path, "TIFF", "no image size");
    uint16_t orientation = 1, samples = 1, bits = 1, sample_format = SAMPLEFORMAT_UINT, photometric = 0;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &sample_format);
    // Without the tag the kind is guessed from the sample count, by the same rule as in layout_of.
    if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    ImageHeader h;
    h.format = "TIFF";
    h.width = width;
    h.height = height;
    h.channels = samples;
    // Rounds up to whole bytes: 1 bit gives 1, 12 bits give 2, 16 bits give 2. The lower bound
    // covers a declared depth of 0.
    h.sample_bytes = std::max(1, (bits + 7) / 8);
    h.exif_orientation = orientation;
    // The defaulted read above cannot tell a stored orientation 1 from a missing tag. This plain
    // read succeeds only when the tag is in the file.
    h.exif_found = TIFFGetField(tif.get(), TIFFTAG_ORIENTATION, &orientation) != 0;
    switch (photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE:
            // The tests run from special to general, so their order matters: one-bit images are
            // caught before the depth tests, floats before the integer ones, and unsigned 16-bit
            // before the wider case. Signed 16-bit and 12-bit samples therefore end up as "I".
            if (samples >= 2) {
                h.mode = "LA";
            } else if (bits == 1) {
                h.mode = "1";
            } else if (sample_format == SAMPLEFORMAT_IEEEFP) {
                h.mode = "F";
            } else if (bits == 16 && sample_format == SAMPLEFORMAT_UINT) {
                h.mode = "I;16";
            } else if (bits > 8) {
                h.mode = "I";
            } else {
                h.mode = "L";
            }
            break;
        case PHOTOMETRIC_PALETTE:
            h.mode = "P";
            // The stored sample is a single index into a colour table, but the channel count
            // describes the colours it stands for.
            h.channels = 3;
            break;
        case PHOTOMETRIC_SEPARATED:
            h.mode = "CMYK";
            break;
        case PHOTOMETRIC_YCBCR:
            h.mode = "YCbCr";
            break;
        default:
            h.mode = samples >= 4 ? "RGBA" : "RGB";
            break;
    }
    return h;
}

cv::Mat decode_tiff(const std::vector<uchar>& bytes, const fs::path& path, int workers) {
    TiffMessages messages;
    // Declared before tif, like messages, because the handle points to both until it is closed.
    MemoryFile file{bytes.data(), bytes.size()};
    TiffPtr tif;
    {
        OpenOptions options(&messages);
        tif.reset(TIFFClientOpenExt("memory", "r", &file, memory_read, memory_no_write, memory_seek, memory_close,
                                    memory_size, memory_map, memory_unmap, options.options));
    }
    if (!tif) throw_decode_failed(path, messages);
    const Layout l = layout_of(tif.get());
    // Comes before the pixel readers, since the strip width equals the image width and
    // decode_native divides by it.
    if (l.width == 0 || l.height == 0) throw_decode_failed(path, messages);
    const int depth = native_depth(l);
    // Layouts without a matching Mat depth come back as 8-bit RGBA whatever their stored depth;
    // the others keep their own depth and channel count.
    if (depth < 0) return decode_rgba(tif.get(), l, path, messages);
    return decode_native(bytes, tif.get(), l, depth, path, messages, workers);
}

std::vector<uchar> encode_tiff16(const cv::Mat& codes, int workers) {
    // A strip is passed as one pointer and a size spanning several rows, so the rows must lie
    // without gaps. The other conditions match the tags that open_encoder writes.
    CV_Assert(codes.depth() == CV_16U && (codes.channels() == 1 || codes.channels() == 3) && codes.dims == 2 &&
              !codes.empty() && codes.isContinuous());
    const uint32_t rows_per_strip = opencv_rows_per_strip(codes);
    // Rounds up for a shorter last strip: 100 rows at 6 per strip make 17 strips, and the last one
    // starts at row 96 with 4 rows.
    const uint32_t strips = static_cast<uint32_t>((static_cast<uint64_t>(codes.rows) + rows_per_strip - 1) / rows_per_strip);
    const size_t row_bytes = static_cast<size_t>(codes.cols) * codes.channels() * 2;
    TiffMessages messages;

    // Compressed strips, made by workers that each own an encoder handle writing nowhere.
    std::vector<std::vector<uchar>> compressed(strips);
    {
        std::mutex mutex;
        // The deque keeps sink addresses stable while more workers join, and it is declared before
        // handles so that the handles are closed while their sinks still exist.
        std::deque<SinkFile> sinks;
        std::vector<TiffPtr> handles;
        std::vector<std::pair<TIFF*, SinkFile*>> idle;
        // Takes an idle encoder or makes one, compresses its strips and puts the encoder back.
        // Every strip has its own slot in compressed, so the results need no lock and their order
        // does not depend on which thread finishes first.
        auto encode_range = [&](int64_t begin, int64_t end) {
            std::pair<TIFF*, SinkFile*> encoder{nullptr, nullptr};
            {
                std::lock_guard lock(mutex);
                if (!idle.empty()) {
                    encoder = idle.back();
                    idle.pop_back();
                } else {
                    SinkFile& sink = sinks.emplace_back();
                    // Has to be set before the handle is opened, because opening already writes
                    // the file header. With no capture vector set, those bytes are counted and
                    // dropped.
                    sink.keep = false;
                    TIFF* tif = open_encoder(sink, messages, codes, rows_per_strip);
                    if (!tif) throw_encode_failed(messages);
                    handles.emplace_back(tif);
                    encoder = {tif, &sink};
                }
            }
            try {
                for (int64_t s = begin; s < end; ++s) {
                    const int first_row = static_cast<int>(s * rows_per_strip);
                    const int rows = std::min<int>(static_cast<int>(rows_per_strip), codes.rows - first_row);
                    std::vector<uchar>& out = compressed[static_cast<size_t>(s)];
                    // Capturing starts right before the strip and ends right after it, so the
                    // vector receives the compressed strip and nothing of the header or directory.
                    encoder.second->capture = &out;
                    // libtiff reads the rows as its input only: its predictor works on a copy.
                    const tmsize_t size = static_cast<tmsize_t>(row_bytes * static_cast<size_t>(rows));
                    const tmsize_t written = TIFFWriteEncodedStrip(encoder.first, static_cast<uint32_t>(s),
                                                                   const_cast<uchar*>(codes.ptr(first_row)), size);
                    encoder.second->capture = nullptr;
                    // The return value counts input bytes accepted. The check for an empty vector
                    // covers the other side, that compressed bytes really came out.
                    if (written != size || out.empty()) throw_encode_failed(messages);
                }
            } catch (...) {
                // The pointer refers to a strip vector and must not stay behind in a sink that
                // outlives this call, because closing the handle writes to the sink again.
                encoder.second->capture = nullptr;
                std::lock_guard lock(mutex);
                idle.push_back(encoder);
                throw;
            }
            std::lock_guard lock(mutex);
            idle.push_back(encoder);
        };
        support::parallel_ranges(strips, std::max(1, workers), 1, encode_range);
    }  // the worker handles close into their sinks, which keep nothing

    // The file itself: the strips in order, then the directory at close.
    SinkFile file;
    // The 8 bytes are the classic TIFF header. The reservation just avoids repeated growth;
    // sink_write enlarges the vector if the directory needs more.
    size_t total = 8;
    for (const auto& strip : compressed) total += strip.size();
    file.bytes.reserve(total + 512);
    TIFF* tif = open_encoder(file, messages, codes, rows_per_strip);
    if (!tif) throw_encode_failed(messages);
    TiffPtr owned(tif);
    for (uint32_t s = 0; s < strips; ++s) {
        std::vector<uchar>& strip = compressed[s];
        // The raw call stores the bytes as they are, without compressing them a second time.
        if (TIFFWriteRawStrip(tif, s, strip.data(), static_cast<tmsize_t>(strip.size())) !=
            static_cast<tmsize_t>(strip.size()))
            throw_encode_failed(messages);
        // Swapping with an empty vector releases the memory at once, where clear would keep it.
        // The compressed data is thus not held twice in full while the file grows.
        std::vector<uchar>().swap(strip);
    }
    if (!TIFFWriteDirectory(tif)) throw_encode_failed(messages);
    // Closing may still write to the sink, so it comes before the bytes are moved out.
    owned.reset();
    // TIFFClose returns nothing, so a failure during closing shows up only as a recorded message.
    // The worker handles report into the same object, and an error from one of them also ends
    // here.
    if (!first_error(messages).empty()) throw_encode_failed(messages);
    return std::move(file.bytes);
}

}  // namespace morvane_capture::detail
