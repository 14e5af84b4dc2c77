// PNG through libpng: header facts without decoding pixels, and the pixels themselves.
//
// Both readers bound what libpng may allocate for a chunk before it has read it: a small file
// whose text chunk declares two gigabytes otherwise makes libpng reserve (and touch) that
// much. The text and colour-profile chunks, which nothing here uses, are skipped unread.
//
// libpng reports errors by longjmp: the functions that call it keep no live C++ objects with
// destructors, and nothing is thrown through C code.
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <png.h>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/image_io_detail.h"

namespace morvane_capture::detail {

namespace {

struct PngErrorState {
    jmp_buf jump;
    char* error;  // 200 bytes
};

extern "C" void png_error_to_jump(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->error, 200, "%s", message ? message : "libpng error");
    longjmp(state->jump, 1);
}

extern "C" void png_warning_silent(png_structp, png_const_charp) {}

// libpng only warns about an ancillary chunk above its chunk limit and then allocates the
// declared length anyway (tEXt, zTXt, pCAL, sCAL, ...). Every allocation goes through this
// ceiling: a refused one makes libpng skip the chunk or fail, never reserve gigabytes.
struct PngMemory {
    size_t ceiling;
};

extern "C" png_voidp png_bounded_malloc(png_structp png, png_alloc_size_t size) {
    const auto* memory = static_cast<const PngMemory*>(png_get_mem_ptr(png));
    if (memory && size > memory->ceiling) return nullptr;
    return std::malloc(size);
}

extern "C" void png_bounded_free(png_structp, png_voidp p) { std::free(p); }

// The chunk limit, plus libpng's own rows (at most 8 bytes a pixel) when it decodes pixels.
PngMemory memory_for(uint32_t width) { return PngMemory{PNG_CHUNK_MALLOC_MAX + size_t{width} * 8 + 4096}; }

png_structp new_read_struct(PngErrorState* state, PngMemory* memory) {
    return png_create_read_struct_2(PNG_LIBPNG_VER_STRING, state, png_error_to_jump, png_warning_silent, memory,
                                    png_bounded_malloc, png_bounded_free);
}

// Sides of 0 are allowed through to the caller's size policy; the chunk limits are ours.
void limit_png(png_structp png) {
    png_set_user_limits(png, 0x7fffffffU, 0x7fffffffU);
    png_set_chunk_malloc_max(png, PNG_CHUNK_MALLOC_MAX);
    // Chunks nothing here reads are skipped unread.
    static const png_byte skipped[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT\0pCAL\0sCAL";
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, skipped, 7);
}

uint32_t be32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// ---------------------------------------------------------------- header

struct PngFacts {
    uint32_t width;
    uint32_t height;
    int color_type;
    int bit_depth;
    int ihdr_seen;
    unsigned char* exif;  // malloc'd copy of a pre-IDAT eXIf payload, or null
    uint32_t exif_size;
    char error[200];
};

// Reads the chunks up to the pixel data. Returns 0 on success, 1 on a libpng error (with
// whatever IHDR facts were read before it in `facts`). Like a lazy open, a failure after a
// valid IHDR (a file cut short before its pixel data, say) still yields the header: the size
// is known, and decoding will report the damage.
int read_png_facts(std::FILE* f, PngFacts* facts) {
    PngErrorState state;
    state.error = facts->error;
    PngMemory memory = memory_for(0);  // no rows are read
    png_structp png = new_read_struct(&state, &memory);
    if (!png) {
        std::snprintf(facts->error, sizeof facts->error, "out of memory");
        return 1;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        std::snprintf(facts->error, sizeof facts->error, "out of memory");
        return 1;
    }
    if (setjmp(state.jump)) {
        facts->width = png_get_image_width(png, info);
        facts->height = png_get_image_height(png, info);
        facts->color_type = png_get_color_type(png, info);
        facts->bit_depth = png_get_bit_depth(png, info);
        // IHDR was accepted when its size is known and the failure is not its own check.
        facts->ihdr_seen = facts->width > 0 && facts->height > 0 && std::strcmp(facts->error, "Invalid IHDR data") != 0;
        png_destroy_read_struct(&png, &info, nullptr);
        return 1;
    }
    limit_png(png);
    png_init_io(png, f);
    png_read_info(png, info);
    facts->ihdr_seen = 1;
    facts->width = png_get_image_width(png, info);
    facts->height = png_get_image_height(png, info);
    facts->color_type = png_get_color_type(png, info);
    facts->bit_depth = png_get_bit_depth(png, info);
    png_uint_32 exif_size = 0;
    png_bytep exif = nullptr;
    if (png_get_eXIf_1(png, info, &exif_size, &exif) != 0 && exif && exif_size > 0) {
        facts->exif = static_cast<unsigned char*>(std::malloc(exif_size));
        if (facts->exif) {
            std::memcpy(facts->exif, exif, exif_size);
            facts->exif_size = exif_size;
        }
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return 0;
}

// The size an IHDR declares when libpng refuses it on sight: a side of 0 or one of 2^31 or
// more. Such sizes belong to the pixel-count policy, not to a parse error.
bool refused_ihdr_size(std::FILE* f, uint32_t* width, uint32_t* height) {
    unsigned char head[8 + 8 + 8];
    if (std::fseek(f, 0, SEEK_SET) != 0 || std::fread(head, 1, sizeof head, f) != sizeof head) return false;
    if (be32(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0) return false;
    *width = be32(head + 16);
    *height = be32(head + 20);
    return *width == 0 || *height == 0 || *width > 0x7fffffffU || *height > 0x7fffffffU;
}

// ---------------------------------------------------------------- pixels

struct PngPixelJob {
    const unsigned char* data;
    size_t size;
    size_t position;
    int eight_bit;
    // Called once the output layout is known; returns the first row (rows `step` bytes apart)
    // or null when it cannot be had.
    unsigned char* (*rows)(void* context, uint32_t width, uint32_t height, int channels, int bit_depth, size_t* step);
    void* context;
    int no_memory;
    char error[200];
};

extern "C" void png_read_from_memory(png_structp png, png_bytep out, size_t length) {
    auto* job = static_cast<PngPixelJob*>(png_get_io_ptr(png));
    if (length > job->size - job->position) png_error(png, "PNG input buffer is incomplete");
    std::memcpy(out, job->data + job->position, length);
    job->position += length;
}

// Returns 0 on success, 1 on a libpng error, 2 when the output could not be allocated.
int decode_png_pixels(PngPixelJob* job) {
    PngErrorState state;
    state.error = job->error;
    PngMemory memory = memory_for(job->size >= 24 ? be32(job->data + 16) : 0);
    png_structp png = new_read_struct(&state, &memory);
    if (!png) return 2;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return 2;
    }
    if (setjmp(state.jump)) {
        png_destroy_read_struct(&png, &info, nullptr);
        return job->no_memory ? 2 : 1;
    }
    limit_png(png);
    png_set_read_fn(png, job, png_read_from_memory);
    png_read_info(png, info);
    const int color_type = png_get_color_type(png, info);
    const int bit_depth = png_get_bit_depth(png, info);
    if (bit_depth == 16) {
        if (job->eight_bit) {
            png_set_strip_16(png);
        } else {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            png_set_swap(png);
#endif
        }
    }
    png_set_strip_alpha(png);
    if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if ((color_type & PNG_COLOR_MASK_COLOR) == 0 && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const uint32_t width = png_get_image_width(png, info);
    const uint32_t height = png_get_image_height(png, info);
    const int channels = png_get_channels(png, info);
    const int out_depth = png_get_bit_depth(png, info);
    if ((channels != 1 && channels != 3) || (out_depth != 8 && out_depth != 16))
        png_error(png, "unexpected sample layout");
    size_t step = 0;
    unsigned char* first = job->rows(job->context, width, height, channels, out_depth, &step);
    if (!first) {
        job->no_memory = 1;
        png_error(png, "out of memory");
    }
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < height; ++y) png_read_row(png, first + y * step, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return 0;
}

unsigned char* allocate_rows(void* context, uint32_t width, uint32_t height, int channels, int bit_depth,
                             size_t* step) {
    auto* out = static_cast<cv::Mat*>(context);
    try {
        out->create(static_cast<int>(height), static_cast<int>(width),
                    CV_MAKETYPE(bit_depth == 16 ? CV_16U : CV_8U, channels));
    } catch (...) {
        return nullptr;
    }
    *step = out->step;
    return out->data;
}

}  // namespace

ImageHeader read_png_header(std::FILE* f, const fs::path& path) {
    PngFacts facts{};
    const int rc = read_png_facts(f, &facts);
    std::unique_ptr<unsigned char, decltype(&std::free)> exif(facts.exif, &std::free);
    ImageHeader h;
    h.format = "PNG";
    if (rc != 0 && !facts.ihdr_seen) {
        uint32_t width = 0, height = 0;
        if (refused_ihdr_size(f, &width, &height)) return size_only_header("PNG", width, height);
        throw_damaged_header(path, "PNG", facts.error);
    }
    h.width = facts.width;
    h.height = facts.height;
    h.sample_bytes = facts.bit_depth == 16 ? 2 : 1;
    // The mode is chosen first and stored once: GCC 12 misreads several string assignments in
    // one switch as overlapping copies.
    const char* mode = "RGB";
    switch (facts.color_type) {
        case PNG_COLOR_TYPE_GRAY:
            mode = facts.bit_depth == 1 ? "1" : facts.bit_depth == 16 ? "I;16" : "L";
            h.channels = 1;
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            mode = "LA";
            h.channels = 2;
            break;
        case PNG_COLOR_TYPE_PALETTE:
            mode = "P";
            h.channels = 3;
            break;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            mode = "RGBA";
            h.channels = 4;
            break;
        default:
            h.channels = 3;
            break;
    }
    h.mode = mode;
    if (exif) {
        h.exif_found = true;
        if (facts.exif_size > MAX_EXIF_BYTES) {
            h.exif_oversized = true;
        } else {
            h.exif_orientation = exif_orientation_of(exif.get(), facts.exif_size);
        }
    }
    return h;
}

cv::Mat decode_png(const std::vector<uchar>& bytes, PngSamples samples, const fs::path& path) {
    cv::Mat out;
    PngPixelJob job{};
    job.data = bytes.data();
    job.size = bytes.size();
    job.eight_bit = samples == PngSamples::eight_bit;
    job.rows = allocate_rows;
    job.context = &out;
    const int rc = decode_png_pixels(&job);
    if (rc == 2) throw std::bad_alloc();
    if (rc != 0)
        throw ImageCodecError(ImageCodecError::Code::decode_failed,
                              "Could not decode the pixels of " + message_path(path) + ": " + job.error);
    return out;
}

}  // namespace morvane_capture::detail
