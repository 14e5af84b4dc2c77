// The image codec behind image_io: identifies PNG, JPEG, TIFF, BMP, PNM and WebP files by
// their signature, reads header facts (size, mode, EXIF orientation) without decoding pixels
// (PNG, JPEG and TIFF through their libraries' own header APIs, the other three from their
// fixed header fields), and decodes pixels as they are stored, PNG, JPEG and TIFF each by its
// own library (PNG and TIFF in image_io_png.cpp and image_io_tiff.cpp, JPEG here) and the
// other three by OpenCV at 8 bits, so that the one orientation rule of display_orientation is
// applied once, by the caller.
//
// libjpeg reports errors by longjmp: the functions that call it are kept free of live C++
// objects with destructors, and nothing is thrown through C code.
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>
#include <jerror.h>
#include <libexif/exif-data.h>
#include <tiffio.h>

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/image_io_detail.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/text.h"
#include "morvane_capture/support/unicode.h"

namespace morvane_capture {

namespace {

class ImageCodecCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "image codec"; }
    std::string message(int code) const override {
        switch (static_cast<ImageCodecError::Code>(code)) {
            case ImageCodecError::Code::unidentified: return "cannot identify image file";
            case ImageCodecError::Code::damaged_header: return "damaged image header";
            case ImageCodecError::Code::truncated: return "truncated image metadata";
            case ImageCodecError::Code::decode_failed: return "image data could not be decoded";
        }
        return "image codec error";
    }
};

}  // namespace

const std::error_category& image_codec_category() noexcept {
    static const ImageCodecCategory category;
    return category;
}

ImageCodecError::ImageCodecError(Code code, std::string message)
    : std::system_error(static_cast<int>(code), image_codec_category(), message), message_(std::move(message)) {}

namespace detail {

namespace {

// ---------------------------------------------------------------- files

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

FilePtr open_for_reading(const fs::path& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) throw std::system_error(errno, std::generic_category(), detail::message_path(path));
    struct stat st {};
    if (::fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        throw std::system_error(EISDIR, std::generic_category(), detail::message_path(path));
    }
    return FilePtr(f);
}

EncodedFormat sniff_file(std::FILE* f) {
    unsigned char sig[SIGNATURE_BYTES] = {};
    const size_t n = std::fread(sig, 1, sizeof sig, f);
    std::rewind(f);
    return sniff_encoded_format(sig, n);
}

bool is_pnm_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// ---------------------------------------------------------------- EXIF

int orientation_from_exif_data(ExifData* ed) {
    if (!ed) return 1;
    ExifEntry* entry = exif_content_get_entry(ed->ifd[EXIF_IFD_0], EXIF_TAG_ORIENTATION);
    if (!entry || !entry->data || entry->components < 1) return 1;
    const ExifByteOrder order = exif_data_get_byte_order(ed);
    switch (entry->format) {
        case EXIF_FORMAT_SHORT:
            if (entry->size >= 2) return exif_get_short(entry->data, order);
            break;
        case EXIF_FORMAT_LONG:
            if (entry->size >= 4) return static_cast<int>(exif_get_long(entry->data, order));
            break;
        case EXIF_FORMAT_BYTE:
            return entry->data[0];
        default:
            break;
    }
    return 1;
}

// ---------------------------------------------------------------- JPEG

struct JpegFacts {
    uint32_t width;
    uint32_t height;
    int components;
    int msg_code;
    unsigned char* exif;  // malloc'd copy of the first APP1 "Exif" marker, or null
    uint32_t exif_size;
    char error[JMSG_LENGTH_MAX];
};

struct JpegErrorManager {
    jpeg_error_mgr pub;
    jmp_buf jump;
    int premature_end;
    int pixels_lost;
    char lost_because[JMSG_LENGTH_MAX];  // the first warning that set pixels_lost
};

extern "C" void jpeg_error_to_jump(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    longjmp(err->jump, 1);
}

extern "C" void jpeg_message_silent(j_common_ptr) {}

// Warnings are not printed. Those after which libjpeg fills in pixels it could not decode are
// remembered: the data ran out, a segment of it ended early or is corrupt, a restart marker
// was lost. The others lose nothing: stray bytes before a marker, which some cameras write,
// or scan parameters that some baseline encoders leave at zero.
extern "C" void jpeg_note_warning(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    switch (err->pub.msg_code) {
        case JWRN_JPEG_EOF:
            err->premature_end = 1;
            break;
        case JWRN_HIT_MARKER:
        case JWRN_HUFF_BAD_CODE:
#if defined(D_ARITH_CODING_SUPPORTED) || JPEG_LIB_VERSION >= 70
        case JWRN_ARITH_BAD_CODE:
#endif
        case JWRN_MUST_RESYNC:
            if (!err->pixels_lost) err->pub.format_message(cinfo, err->lost_because);
            err->pixels_lost = 1;
            break;
        default:
            break;
    }
}

// Reads the markers up to the start of scan. Returns 0 on success, 1 on a libjpeg error.
int read_jpeg_facts(std::FILE* f, JpegFacts* facts) {
    jpeg_decompress_struct cinfo;
    JpegErrorManager err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_error_to_jump;
    err.pub.output_message = jpeg_message_silent;
    err.premature_end = 0;
    err.pixels_lost = 0;
    if (setjmp(err.jump)) {
        err.pub.format_message(reinterpret_cast<j_common_ptr>(&cinfo), facts->error);
        facts->msg_code = err.pub.msg_code;
        facts->width = cinfo.image_width;
        facts->height = cinfo.image_height;
        jpeg_destroy_decompress(&cinfo);
        return 1;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, f);
    jpeg_save_markers(&cinfo, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&cinfo, TRUE);
    facts->width = cinfo.image_width;
    facts->height = cinfo.image_height;
    facts->components = cinfo.num_components;
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m; m = m->next) {
        if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && std::memcmp(m->data, "Exif\0\0", 6) == 0) {
            facts->exif = static_cast<unsigned char*>(std::malloc(m->data_length));
            if (facts->exif) {
                std::memcpy(facts->exif, m->data, m->data_length);
                facts->exif_size = m->data_length;
            }
            break;
        }
    }
    jpeg_destroy_decompress(&cinfo);
    return 0;
}

ImageHeader jpeg_header(std::FILE* f, const fs::path& path) {
    JpegFacts facts{};
    const int rc = read_jpeg_facts(f, &facts);
    std::unique_ptr<unsigned char, decltype(&std::free)> exif(facts.exif, &std::free);
    ImageHeader h;
    h.format = "JPEG";
    if (rc != 0) {
        // libjpeg refuses sides of 0 and above 65500 after it has read them from the frame
        // header; those sizes belong to the pixel-count policy.
        if (facts.msg_code == JERR_EMPTY_IMAGE || facts.msg_code == JERR_IMAGE_TOO_BIG)
            return size_only_header("JPEG", facts.width, facts.height);
        throw_damaged_header(path, "JPEG", facts.error);
    }
    h.width = facts.width;
    h.height = facts.height;
    h.channels = facts.components;
    h.mode = facts.components == 1 ? "L" : facts.components == 4 ? "CMYK" : "RGB";
    if (exif) {
        h.exif_found = true;
        h.exif_orientation = exif_orientation_of(exif.get(), facts.exif_size);
    }
    return h;
}

// ---------------------------------------------------------------- BMP, PNM, WebP
// Their size and mode come from the header; their pixels are OpenCV's. None of the three
// carries an orientation that the other readers would apply.

uint32_t le16(const unsigned char* p) { return uint32_t{p[0]} | (uint32_t{p[1]} << 8); }
uint32_t le24(const unsigned char* p) { return le16(p) | (uint32_t{p[2]} << 16); }
uint32_t le32(const unsigned char* p) { return le24(p) | (uint32_t{p[3]} << 24); }

constexpr size_t BMP_HEADER_BYTES = 34;

struct BmpFields {
    bool complete = false;  // the file holds the whole header
    int64_t width = 0;
    int64_t height = 0;  // rows, whichever way they are stored
    uint32_t planes = 0, bits = 0, compression = 0;
    uint32_t data_offset = 0;  // where the pixel rows begin
};

BmpFields bmp_fields(const unsigned char* b, size_t n) {
    BmpFields fields;
    if (n < 18) return fields;
    const uint32_t info_size = le32(b + 14);
    if (info_size == 12 && n >= 26) {
        fields.width = le16(b + 18);
        fields.height = le16(b + 20);
        fields.planes = le16(b + 22);
        fields.bits = le16(b + 24);
    } else if (info_size >= 40 && n >= BMP_HEADER_BYTES) {
        fields.width = static_cast<int32_t>(le32(b + 18));
        fields.height = static_cast<int32_t>(le32(b + 22));
        fields.planes = le16(b + 26);
        fields.bits = le16(b + 28);
        fields.compression = le32(b + 30);
    } else {
        return fields;
    }
    // A negative height stores the rows top-down.
    if (fields.height < 0) fields.height = -fields.height;
    fields.data_offset = le32(b + 10);
    fields.complete = true;
    return fields;
}

ImageHeader bmp_header(std::FILE* f, const fs::path& path) {
    unsigned char b[BMP_HEADER_BYTES] = {};
    const size_t n = std::fread(b, 1, sizeof b, f);
    const BmpFields fields = bmp_fields(b, n);
    if (!fields.complete) throw_damaged_header(path, "BMP", "the file ends inside the header");
    const uint32_t bits = fields.bits, compression = fields.compression;
    if (fields.width < 0 || fields.planes != 1) throw_damaged_header(path, "BMP", "invalid size or plane count");
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        throw_damaged_header(path, "BMP", "unsupported bit count");
    // Uncompressed, run-length and bit-field layouts; embedded JPEG or PNG data is not read.
    if (compression != 0 && compression != 1 && compression != 2 && compression != 3 && compression != 6)
        throw_damaged_header(path, "BMP", "unsupported compression");
    ImageHeader h;
    h.format = "BMP";
    h.width = fields.width;
    h.height = fields.height;
    h.mode = bits <= 8 ? "P" : "RGB";
    h.channels = 3;
    return h;
}

// The next header field of a PNM file: a decimal number after white space and comments.
// -1 when there is none, -2 when it does not fit. `next` gives the file's next byte or EOF;
// the byte that ends the number is taken too, as the one white space before a binary raster.
template <class NextByte>
int64_t pnm_field(NextByte&& next) {
    int c = next();
    for (;;) {
        if (c == '#') {
            while (c != EOF && c != '\n' && c != '\r') c = next();
        } else if (is_pnm_space(c)) {
            c = next();
        } else {
            break;
        }
    }
    if (c < '0' || c > '9') return -1;
    int64_t value = 0;
    while (c >= '0' && c <= '9') {
        if (value > (int64_t{1} << 40)) return -2;
        value = value * 10 + (c - '0');
        c = next();
    }
    return value;
}

struct PnmFields {
    int64_t width = -1, height = -1, maxval = -1;
};

// The fields after the signature of a PNM of `kind` (1 to 6); a bitmap has no maximum value.
template <class NextByte>
PnmFields pnm_fields(int kind, NextByte&& next) {
    PnmFields fields;
    fields.width = pnm_field(next);
    fields.height = pnm_field(next);
    fields.maxval = kind == 1 || kind == 4 ? 1 : pnm_field(next);
    return fields;
}

ImageHeader pnm_header(std::FILE* f, const fs::path& path) {
    unsigned char magic[2] = {};
    if (std::fread(magic, 1, 2, f) != 2) throw_damaged_header(path, "PNM", "the file ends inside the header");
    const int kind = magic[1] - '0';  // 1 to 6, by the signature
    const PnmFields fields = pnm_fields(kind, [f] { return std::fgetc(f); });
    const int64_t maxval = fields.maxval;
    const bool bitmap = kind == 1 || kind == 4;
    if (fields.width < 0 || fields.height < 0) throw_damaged_header(path, "PNM", "invalid size");
    if (maxval < 1 || maxval > 65535) throw_damaged_header(path, "PNM", "invalid maximum value");
    ImageHeader h;
    h.format = "PNM";
    h.width = fields.width;
    h.height = fields.height;
    const bool colour = kind == 3 || kind == 6;
    h.mode = bitmap ? "1" : colour ? "RGB" : maxval > 255 ? "I;16" : "L";
    h.channels = colour ? 3 : 1;
    h.sample_bytes = maxval > 255 ? 2 : 1;  // OpenCV holds a wide PNM's samples at 16 bits while decoding
    return h;
}

ImageHeader webp_header(std::FILE* f, const fs::path& path) {
    unsigned char b[30] = {};
    const size_t n = std::fread(b, 1, sizeof b, f);
    if (n < sizeof b) throw_damaged_header(path, "WebP", "the file ends inside the header");
    const unsigned char* data = b + 20;
    int64_t width = 0, height = 0;
    bool alpha = false;
    if (std::memcmp(b + 12, "VP8 ", 4) == 0) {
        // A key frame: its start code, then two 14-bit sides.
        if ((data[0] & 1) != 0 || data[3] != 0x9d || data[4] != 0x01 || data[5] != 0x2a)
            throw_damaged_header(path, "WebP", "invalid VP8 frame header");
        width = le16(data + 6) & 0x3fff;
        height = le16(data + 8) & 0x3fff;
    } else if (std::memcmp(b + 12, "VP8L", 4) == 0) {
        const uint32_t fields = le32(data + 1);
        if (data[0] != 0x2f || (fields >> 29) != 0) throw_damaged_header(path, "WebP", "invalid VP8L header");
        width = (fields & 0x3fff) + 1;
        height = ((fields >> 14) & 0x3fff) + 1;
        alpha = ((fields >> 28) & 1) != 0;
    } else if (std::memcmp(b + 12, "VP8X", 4) == 0) {
        alpha = (data[0] & 0x10) != 0;
        width = int64_t{le24(data + 4)} + 1;
        height = int64_t{le24(data + 7)} + 1;
    } else {
        throw_damaged_header(path, "WebP", "unknown first chunk");
    }
    ImageHeader h;
    h.format = "WEBP";
    h.width = width;
    h.height = height;
    h.mode = alpha ? "RGBA" : "RGB";
    h.channels = alpha ? 4 : 3;
    return h;
}

// The source of a pixel decode: the encoded bytes in pieces smaller than libjpeg-turbo wants in
// its buffer before it takes its fast Huffman decoder, which turns a bad code into a zero
// coefficient without a warning. On the other path every bad code is reported; a 24 MP
// capture decodes in the same time within noise, the densest scans up to a fifth slower.
constexpr size_t JPEG_SOURCE_PIECE = 511;

struct JpegPieceSource {
    jpeg_source_mgr pub;
    const unsigned char* data;
    size_t size;
    size_t position;
};

extern "C" void jpeg_piece_init(j_decompress_ptr) {}

extern "C" boolean jpeg_piece_fill(j_decompress_ptr cinfo) {
    static const JOCTET end_of_image[2] = {0xFF, JPEG_EOI};
    auto* src = reinterpret_cast<JpegPieceSource*>(cinfo->src);
    if (src->position >= src->size) {
        // As libjpeg's own memory source does: the data ran out, an end marker stands in.
        WARNMS(cinfo, JWRN_JPEG_EOF);
        src->pub.next_input_byte = end_of_image;
        src->pub.bytes_in_buffer = 2;
        return TRUE;
    }
    const size_t left = src->size - src->position;
    const size_t n = left < JPEG_SOURCE_PIECE ? left : JPEG_SOURCE_PIECE;
    src->pub.next_input_byte = src->data + src->position;
    src->pub.bytes_in_buffer = n;
    src->position += n;
    return TRUE;
}

extern "C" void jpeg_piece_skip(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr* src = cinfo->src;
    while (count > static_cast<long>(src->bytes_in_buffer)) {
        count -= static_cast<long>(src->bytes_in_buffer);
        jpeg_piece_fill(cinfo);
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= static_cast<size_t>(count);
}

extern "C" void jpeg_piece_term(j_decompress_ptr) {}

void use_piece_source(jpeg_decompress_struct* cinfo, JpegPieceSource* src, const unsigned char* data, size_t size) {
    src->pub.init_source = jpeg_piece_init;
    src->pub.fill_input_buffer = jpeg_piece_fill;
    src->pub.skip_input_data = jpeg_piece_skip;
    src->pub.resync_to_restart = jpeg_resync_to_restart;
    src->pub.term_source = jpeg_piece_term;
    src->pub.next_input_byte = nullptr;
    src->pub.bytes_in_buffer = 0;
    src->data = data;
    src->size = size;
    src->position = 0;
    cinfo->src = &src->pub;
}

struct JpegDecodeJob {
    const unsigned char* data;
    unsigned long size;
    int scale_denom;
    unsigned char* out;  // width x height x 3, allocated by the caller (decode only)
    uint32_t width;      // output size: the stored size scaled, sides rounded up
    uint32_t height;
    unsigned char* cmyk_row;  // malloc'd scratch row of a 4-component image
    int premature_end;
    int pixels_lost;  // libjpeg filled in pixels; `error` says why
    int out_of_memory;
    char error[JMSG_LENGTH_MAX];
};

// With `size_only`, reads the header and sets the output size. Otherwise decodes into `out`,
// which the caller allocated for that size. Returns 0 on success, 1 on a libjpeg error, 2 when
// the output would not have the size the caller allocated for.
int decode_jpeg_rgb(JpegDecodeJob* job, int size_only) {
    jpeg_decompress_struct cinfo;
    JpegErrorManager err;
    JpegPieceSource source;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_error_to_jump;
    err.pub.output_message = jpeg_message_silent;
    err.pub.emit_message = jpeg_note_warning;
    err.premature_end = 0;
    err.pixels_lost = 0;
    if (setjmp(err.jump)) {
        err.pub.format_message(reinterpret_cast<j_common_ptr>(&cinfo), job->error);
        job->out_of_memory = err.pub.msg_code == JERR_OUT_OF_MEMORY;
        jpeg_destroy_decompress(&cinfo);
        std::free(job->cmyk_row);
        job->cmyk_row = nullptr;
        return 1;
    }
    jpeg_create_decompress(&cinfo);
    use_piece_source(&cinfo, &source, job->data, job->size);
    jpeg_read_header(&cinfo, TRUE);
    const int cmyk = cinfo.num_components == 4;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGB;
    cinfo.scale_num = 1;
    cinfo.scale_denom = static_cast<unsigned int>(job->scale_denom);
    jpeg_calc_output_dimensions(&cinfo);
    if (size_only) {
        job->width = cinfo.output_width;
        job->height = cinfo.output_height;
        jpeg_destroy_decompress(&cinfo);
        return 0;
    }
    if (cinfo.output_width != job->width || cinfo.output_height != job->height) {
        jpeg_destroy_decompress(&cinfo);
        return 2;
    }
    if (cmyk) {
        job->cmyk_row = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(job->width) * 4));
        if (!job->cmyk_row) {
            std::snprintf(job->error, sizeof job->error, "out of memory");
            job->out_of_memory = 1;
            jpeg_destroy_decompress(&cinfo);
            return 1;
        }
    }
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
        unsigned char* rgb = job->out + static_cast<size_t>(cinfo.output_scanline) * job->width * 3;
        JSAMPROW row = cmyk ? job->cmyk_row : rgb;
        jpeg_read_scanlines(&cinfo, &row, 1);
        if (cmyk) {
            // The conversion OpenCV has always applied to libjpeg's CMYK (as Adobe writes it).
            const unsigned char* p = job->cmyk_row;
            for (uint32_t x = 0; x < job->width; ++x, p += 4, rgb += 3) {
                const int k = p[3];
                rgb[0] = static_cast<unsigned char>(k - ((255 - p[0]) * k >> 8));
                rgb[1] = static_cast<unsigned char>(k - ((255 - p[1]) * k >> 8));
                rgb[2] = static_cast<unsigned char>(k - ((255 - p[2]) * k >> 8));
            }
        }
    }
    jpeg_finish_decompress(&cinfo);
    job->premature_end = err.premature_end;
    job->pixels_lost = err.pixels_lost;
    if (err.pixels_lost) std::memcpy(job->error, err.lost_because, sizeof job->error);
    jpeg_destroy_decompress(&cinfo);
    std::free(job->cmyk_row);
    job->cmyk_row = nullptr;
    return 0;
}

// ---------------------------------------------------------------- pixel data

std::vector<uchar> read_all_bytes(const fs::path& path) {
    FilePtr f = open_for_reading(path);
    struct stat st {};
    std::vector<uchar> bytes;
    if (::fstat(fileno(f.get()), &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<size_t>(st.st_size));
    uchar buffer[1 << 16];
    for (;;) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, f.get());
        bytes.insert(bytes.end(), buffer, buffer + n);
        if (n < sizeof buffer) {
            if (std::ferror(f.get())) throw std::system_error(EIO, std::generic_category(), message_path(path));
            break;
        }
    }
    return bytes;
}

std::string display_name(const fs::path& path) { return support::name_text(support::path_name(path)); }

// A header may declare sides beyond 2^32 (a PNM), so their product needs 128 bits.
std::string decimal_text(unsigned __int128 value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
        value /= 10;
    } while (value != 0);
    return digits;
}

void check_codec_limit(const fs::path& path, int64_t width, int64_t height) {
    const int64_t w = width < 1 ? 1 : width;
    const int64_t h = height < 1 ? 1 : height;
    if (w > CODEC_MAX_PIXELS / h) {
        const unsigned __int128 pixels = static_cast<unsigned __int128>(w) * static_cast<uint64_t>(h);
        const std::string detail = "Image size (" + decimal_text(pixels) + " pixels) exceeds limit of " +
                                   std::to_string(CODEC_MAX_PIXELS) + " pixels";
        raise_with_cause(DatasetError("Image dimensions exceed Capture's supported size: " + display_name(path)),
                         std::make_exception_ptr(std::overflow_error(detail)));
    }
}

}  // namespace

std::vector<uchar> read_file_bytes(const fs::path& path) { return read_all_bytes(path); }

std::string message_path(const fs::path& path) { return support::name_text(support::path_text(path)); }

int exif_orientation_of(const uint8_t* data, size_t size) {
    if (!data || size == 0) return 1;
    // libexif reads a bare TIFF header as an empty block unless the APP1 prefix is present.
    std::vector<uint8_t> block;
    if (size < 6 || std::memcmp(data, "Exif\0\0", 6) != 0) {
        block.reserve(size + 6);
        block.insert(block.end(), {'E', 'x', 'i', 'f', 0, 0});
        block.insert(block.end(), data, data + size);
        data = block.data();
        size = block.size();
    }
    ExifData* ed = exif_data_new();
    if (!ed) return 1;
    exif_data_unset_option(ed, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_load_data(ed, data, static_cast<unsigned int>(size));
    const int orientation = orientation_from_exif_data(ed);
    exif_data_unref(ed);
    return orientation;
}

EncodedFormat sniff_encoded_format(const uchar* sig, size_t n) {
    static const unsigned char png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n >= 8 && std::memcmp(sig, png_sig, 8) == 0) return EncodedFormat::png;
    if (n >= 3 && sig[0] == 0xff && sig[1] == 0xd8 && sig[2] == 0xff) return EncodedFormat::jpeg;
    if (n >= 4 && ((sig[0] == 'I' && sig[1] == 'I' && (sig[2] == 42 || sig[2] == 43) && sig[3] == 0) ||
                   (sig[0] == 'M' && sig[1] == 'M' && sig[2] == 0 && (sig[3] == 42 || sig[3] == 43))))
        return EncodedFormat::tiff;
    // BMP: "BM" and the size of one of the known information headers.
    if (n >= 18 && sig[0] == 'B' && sig[1] == 'M') {
        const uint32_t info_size = le32(sig + 14);
        for (uint32_t known : {12u, 40u, 52u, 56u, 64u, 108u, 124u})
            if (info_size == known) return EncodedFormat::bmp;
    }
    // PBM, PGM and PPM, in text or binary form: "P1" to "P6" and white space.
    if (n >= 3 && sig[0] == 'P' && sig[1] >= '1' && sig[1] <= '6' && is_pnm_space(sig[2]))
        return EncodedFormat::pnm;
    if (n >= 16 && std::memcmp(sig, "RIFF", 4) == 0 && std::memcmp(sig + 8, "WEBPVP8", 7) == 0)
        return EncodedFormat::webp;
    return EncodedFormat::unknown;
}

ImageHeader size_only_header(const char* format, int64_t width, int64_t height) {
    ImageHeader h;
    h.format = format;
    h.width = width;
    h.height = height;
    h.mode = "L";
    h.channels = 1;
    return h;
}

void throw_damaged_header(const fs::path& path, const char* format, const char* detail) {
    std::string message = std::string("Damaged ") + format + " header in " + message_path(path);
    if (detail && *detail) message += std::string(" (") + detail + ")";
    throw ImageCodecError(ImageCodecError::Code::damaged_header, message);
}

namespace {

// OpenCV's in-memory decoder writes the failures of its format readers to std::cerr, past its
// log level, before it returns no image. That text is dropped, but only on a thread inside
// such a call: whatever else the process writes to std::cerr still shows.
thread_local int library_text_dropped = 0;

// Unbuffered, so that every write goes straight through to the buffer it stands in for, and
// concurrent writers are as safe as they were.
class ThreadFilteredBuffer final : public std::streambuf {
public:
    explicit ThreadFilteredBuffer(std::streambuf* target) : target_(target) {}

protected:
    int_type overflow(int_type c) override {
        if (library_text_dropped > 0 || traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        return target_->sputc(traits_type::to_char_type(c));
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        return library_text_dropped > 0 ? n : target_->sputn(s, n);
    }
    int sync() override { return library_text_dropped > 0 ? 0 : target_->pubsync(); }

private:
    std::streambuf* const target_;
};

class DropLibraryText {
public:
    DropLibraryText() { ++library_text_dropped; }
    ~DropLibraryText() { --library_text_dropped; }
    DropLibraryText(const DropLibraryText&) = delete;
    DropLibraryText& operator=(const DropLibraryText&) = delete;
};

}  // namespace

void quiet_codec_messages() {
    static const bool quiet = [] {
        // Our own libtiff handles carry their own handlers; these cover the ones OpenCV opens.
        TIFFSetErrorHandler(nullptr);
        TIFFSetWarningHandler(nullptr);
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
        // Never freed: std::cerr may be written to until the very end of the process.
        std::cerr.rdbuf(new ThreadFilteredBuffer(std::cerr.rdbuf()));
        return true;
    }();
    (void)quiet;
}

ImageHeader read_codec_header(const fs::path& path) {
    quiet_codec_messages();
    FilePtr f = open_for_reading(path);
    ImageHeader header;
    switch (sniff_file(f.get())) {
        case EncodedFormat::png: header = read_png_header(f.get(), path); break;
        case EncodedFormat::jpeg: header = jpeg_header(f.get(), path); break;
        case EncodedFormat::tiff:
            f.reset();
            header = read_tiff_header(path);
            break;
        case EncodedFormat::bmp: header = bmp_header(f.get(), path); break;
        case EncodedFormat::pnm: header = pnm_header(f.get(), path); break;
        case EncodedFormat::webp: header = webp_header(f.get(), path); break;
        case EncodedFormat::unknown:
            throw ImageCodecError(ImageCodecError::Code::unidentified, "Cannot identify image file " + detail::message_path(path));
    }
    check_codec_limit(path, header.width, header.height);
    return header;
}

void check_pixel_policy(const fs::path& path, int64_t width, int64_t height) {
    check_codec_limit(path, width, height);
    if (width < 1 || height < 1 || width > MAX_CAPTURE_PIXELS / height ||
        width * height > MAX_CAPTURE_PIXELS) {
        throw DatasetError("Image " + display_name(path) + " is " + support::group_thousands(width) + " \u00d7 " +
                           support::group_thousands(height) + " pixels; Capture supports up to " +
                           support::group_thousands(MAX_CAPTURE_PIXELS) +
                           " pixels per image. Use a smaller source image.");
    }
}

namespace {

// Reads exactly `size` bytes at `offset`; false when the file ends first.
bool read_exactly_at(int fd, void* data, size_t size, uint64_t offset, const fs::path& path) {
    auto* out = static_cast<unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), detail::message_path(path));
        }
        if (n == 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

}  // namespace

int png_orientation_after_header(const fs::path& path) {
    // Unbuffered reads at each chunk's head: a buffered stream would refill its buffer after
    // every skip, reading a good part of each pixel chunk it means to pass over.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), detail::message_path(path));
    const FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), detail::message_path(path));
    if (S_ISDIR(st.st_mode)) throw std::system_error(EISDIR, std::generic_category(), detail::message_path(path));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const auto truncated = [&] {
        return ImageCodecError(ImageCodecError::Code::truncated, "Truncated PNG metadata: " + detail::message_path(path));
    };
    uint64_t position = 8;
    while (position + 12 <= size) {
        unsigned char head[8];
        if (!read_exactly_at(fd, head, 8, position, path)) throw truncated();
        position += 8;
        const uint64_t length = (uint64_t{head[0]} << 24) | (uint64_t{head[1]} << 16) | (uint64_t{head[2]} << 8) |
                                uint64_t{head[3]};
        if (position + length + 4 > size) throw truncated();
        if (std::memcmp(head + 4, "eXIf", 4) == 0) {
            if (length > MAX_EXIF_BYTES)
                throw std::invalid_argument("EXIF chunk of " + std::to_string(length) + " bytes is too large: " +
                                            detail::message_path(path));
            std::vector<uint8_t> payload(length);
            if (length > 0 && !read_exactly_at(fd, payload.data(), length, position, path)) throw truncated();
            return exif_orientation_of(payload.data(), payload.size());
        }
        if (std::memcmp(head + 4, "IEND", 4) == 0) break;
        position += length + 4;
    }
    return 1;
}

int display_orientation(const fs::path& path, const ImageHeader& header) {
    if (header.exif_oversized)
        throw std::invalid_argument("EXIF block is too large to read its orientation: " + detail::message_path(path));
    if (header.format == "PNG" && !header.exif_found) return png_orientation_after_header(path);
    return header.exif_orientation;
}

cv::Mat apply_orientation(const cv::Mat& image, int orientation) {
    cv::Mat out;
    switch (orientation) {
        case 2: cv::flip(image, out, 1); break;
        case 3: cv::flip(image, out, -1); break;
        case 4: cv::flip(image, out, 0); break;
        case 5: cv::transpose(image, out); break;
        case 6: cv::rotate(image, out, cv::ROTATE_90_CLOCKWISE); break;
        case 7: {
            cv::Mat t;
            cv::transpose(image, t);
            cv::flip(t, out, -1);
            break;
        }
        case 8: cv::rotate(image, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
        default: out = image; break;
    }
    return out;
}

cv::Mat decode_jpeg_checked(const uchar* data, size_t size, const fs::path& path, int scale_denom) {
    quiet_codec_messages();
    JpegDecodeJob job{};
    job.data = data;
    job.size = static_cast<unsigned long>(size);
    job.scale_denom = scale_denom;
    auto failed = [&] {
        // Running out of memory is no fault of the file, and is not reported as one.
        if (job.out_of_memory) throw std::bad_alloc();
        return ImageCodecError(ImageCodecError::Code::decode_failed,
                               "Could not decode the pixels of " + message_path(path) + ": " + job.error);
    };
    if (decode_jpeg_rgb(&job, 1) != 0) throw failed();
    cv::Mat rgb(static_cast<int>(job.height), static_cast<int>(job.width), CV_8UC3);
    job.out = rgb.data;
    const int rc = decode_jpeg_rgb(&job, 0);
    if (rc == 2) throw ImageCodecError(ImageCodecError::Code::decode_failed, "Could not decode the pixels of " + message_path(path));
    if (rc != 0) throw failed();
    // libjpeg fills in what it could not decode; such a capture is refused, not used.
    if (job.premature_end)
        throw ImageCodecError(ImageCodecError::Code::truncated, "Image file is truncated: " + message_path(path));
    if (job.pixels_lost) throw failed();
    return rgb;
}

cv::Mat decode_jpeg_checked(const fs::path& path, int scale_denom) {
    const std::vector<uchar> bytes = read_all_bytes(path);
    return decode_jpeg_checked(bytes.data(), bytes.size(), path, scale_denom);
}

namespace {

// Any stored sample type to 8 bits, channel count unchanged.
cv::Mat to_eight_bit(const cv::Mat& stored) {
    double scale = 1.0;
    switch (stored.depth()) {
        case CV_8U: return stored;
        case CV_16U:
        case CV_16S: scale = 1.0 / 256.0; break;
        case CV_32S: scale = 1.0 / 16777216.0; break;
        case CV_32F:
        case CV_64F: scale = 255.0; break;
        default: break;
    }
    cv::Mat out;
    stored.convertTo(out, CV_MAKETYPE(CV_8U, stored.channels()), scale);
    return out;
}

// Grey (with or without alpha), RGB or RGB with extra samples to grey or RGB.
cv::Mat without_alpha(const cv::Mat& stored) {
    const int cn = stored.channels();
    if (cn == 1 || cn == 3) return stored;
    cv::Mat out(stored.rows, stored.cols, CV_MAKETYPE(stored.depth(), cn == 2 ? 1 : 3));
    const int from_to[] = {0, 0, 1, 1, 2, 2};
    cv::mixChannels(&stored, 1, &out, 1, from_to, cn == 2 ? 1 : 3);
    return out;
}

// Whether a BMP, binary PNM or WebP file ends before the pixel data its header announces. A
// run-length BMP and a text PNM announce no length and are not judged.
bool ends_inside_pixel_data(const std::vector<uchar>& bytes) {
    using Wide = unsigned __int128;  // declared sides may multiply past 64 bits
    const unsigned char* b = bytes.data();
    const size_t n = bytes.size();
    switch (sniff_encoded_format(b, n)) {
        case EncodedFormat::bmp: {
            const BmpFields f = bmp_fields(b, n);
            if (!f.complete) return true;
            if ((f.compression != 0 && f.compression != 3 && f.compression != 6) || f.width < 0) return false;
            const Wide stride = (Wide(f.width) * f.bits + 31) / 32 * 4;  // rows padded to 32-bit words
            return Wide(n) < Wide(f.data_offset) + stride * Wide(f.height);
        }
        case EncodedFormat::pnm: {
            const int kind = b[1] - '0';
            if (kind < 4) return false;
            size_t at = 2;
            const PnmFields f = pnm_fields(kind, [&]() -> int { return at < n ? b[at++] : EOF; });
            if (f.width < 0 || f.height < 0 || f.maxval < 1) return false;
            const Wide sample_bytes = f.maxval > 255 ? 2 : 1;
            const Wide row = kind == 4 ? (Wide(f.width) + 7) / 8 : Wide(f.width) * (kind == 6 ? 3 : 1) * sample_bytes;
            return Wide(n) < Wide(at) + row * Wide(f.height);
        }
        case EncodedFormat::webp:
            // The RIFF header counts the bytes after its first eight.
            return n < uint64_t{le32(b + 4)} + 8;
        default:
            return false;
    }
}

// OpenCV's decode of the bytes with `flags`: blue, green, red order for colour.
cv::Mat decode_by_opencv(const std::vector<uchar>& bytes, int flags, const fs::path& path) {
    quiet_codec_messages();
    cv::Mat decoded;
    try {
        const DropLibraryText quiet;
        decoded = cv::imdecode(bytes, flags);
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
        throw;
    }
    if (decoded.empty()) {
        if (ends_inside_pixel_data(bytes))
            throw ImageCodecError(ImageCodecError::Code::truncated, "Image file is truncated: " + message_path(path));
        throw ImageCodecError(ImageCodecError::Code::decode_failed, "Could not decode the pixels of " + message_path(path));
    }
    return decoded;
}

bool decoded_by_opencv(const ImageHeader& header) {
    return header.format == "BMP" || header.format == "PNM" || header.format == "WEBP";
}

cv::Mat grey_to_rgb(const cv::Mat& image) {
    if (image.channels() == 3) return image;
    cv::Mat rgb;
    cv::merge(std::vector<cv::Mat>{image, image, image}, rgb);
    return rgb;
}

}  // namespace

cv::Mat decode_stored_rgb8(const fs::path& path, const ImageHeader& header, int workers) {
    quiet_codec_messages();
    const std::vector<uchar> bytes = read_all_bytes(path);
    try {
        if (header.format == "JPEG") return decode_jpeg_checked(bytes.data(), bytes.size(), path);
        if (header.format == "PNG") return grey_to_rgb(decode_png(bytes, PngSamples::eight_bit, path));
        if (header.format == "TIFF") return grey_to_rgb(to_eight_bit(without_alpha(decode_tiff(bytes, path, workers))));
        if (decoded_by_opencv(header)) {
            cv::Mat rgb;
            cv::cvtColor(decode_by_opencv(bytes, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION, path), rgb,
                         cv::COLOR_BGR2RGB);
            return rgb;
        }
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
        throw ImageCodecError(ImageCodecError::Code::decode_failed,
                              "Could not decode the pixels of " + message_path(path) + ": " + e.what());
    }
    throw ImageCodecError(ImageCodecError::Code::unidentified, "Cannot identify image file " + message_path(path));
}

cv::Mat decode_depth_preserving(const std::vector<uchar>& bytes, const fs::path& path, int workers) {
    quiet_codec_messages();
    switch (sniff_encoded_format(bytes.data(), bytes.size())) {
        case EncodedFormat::png: return decode_png(bytes, PngSamples::stored_depth, path);
        case EncodedFormat::tiff: return without_alpha(decode_tiff(bytes, path, workers));
        case EncodedFormat::jpeg: return decode_jpeg_checked(bytes.data(), bytes.size(), path);
        case EncodedFormat::bmp:
        case EncodedFormat::pnm:
        case EncodedFormat::webp:
        case EncodedFormat::unknown: break;
    }
    // Every other format (BMP, PNM, WebP, ...) is OpenCV's; they carry no orientation that the
    // headers would report, so none is applied here either.
    cv::Mat decoded = without_alpha(
        decode_by_opencv(bytes, cv::IMREAD_ANYCOLOR | cv::IMREAD_ANYDEPTH | cv::IMREAD_IGNORE_ORIENTATION, path));
    if (decoded.channels() == 3) {
        cv::Mat rgb;
        cv::cvtColor(decoded, rgb, cv::COLOR_BGR2RGB);
        decoded = rgb;
    }
    return decoded;
}

}  // namespace detail

ImageHeader open_image(const fs::path& path) {
    ImageHeader header = detail::read_codec_header(path);
    detail::check_pixel_policy(path, header.width, header.height);
    return header;
}

cv::Mat luma_bt601(const cv::Mat& rgb8) {
    CV_Assert(rgb8.depth() == CV_8U && rgb8.dims == 2);
    if (rgb8.channels() == 1) return rgb8;
    CV_Assert(rgb8.channels() == 3 || rgb8.channels() == 4);
    cv::Mat out(rgb8.rows, rgb8.cols, CV_8UC1);
    const int cn = rgb8.channels();
    for (int y = 0; y < rgb8.rows; ++y) {
        const uchar* s = rgb8.ptr<uchar>(y);
        uchar* d = out.ptr<uchar>(y);
        for (int x = 0; x < rgb8.cols; ++x, s += cn)
            d[x] = static_cast<uchar>((s[0] * 19595u + s[1] * 38470u + s[2] * 7471u + 0x8000u) >> 16);
    }
    return out;
}

namespace {

// The memory check of the stored-pixel readers: the decode and, beside it, one byte a pixel of
// grey.
void require_grey_decode_memory(const fs::path& path, const ImageHeader& header) {
    detail::require_decode_memory(path, header, 1, working_bytes_per_pixel(1));
}

}  // namespace

cv::Mat read_stored_grey8(const fs::path& path) {
    const ImageHeader header = detail::read_codec_header(path);
    require_grey_decode_memory(path, header);
    return luma_bt601(detail::decode_stored_rgb8(path, header));
}

cv::Mat read_stored_grey_samples(const fs::path& path) {
    const ImageHeader header = detail::read_codec_header(path);
    require_grey_decode_memory(path, header);
    if (header.channels == 1 && header.mode != "1" && header.format != "JPEG") {
        const std::vector<uchar> bytes = detail::read_file_bytes(path);
        cv::Mat stored;
        if (header.format == "PNG") {
            stored = detail::decode_png(bytes, detail::PngSamples::stored_depth, path);
        } else if (header.format == "TIFF") {
            stored = detail::decode_tiff(bytes, path, 1);
        } else {
            stored = detail::decode_by_opencv(bytes, cv::IMREAD_GRAYSCALE | cv::IMREAD_ANYDEPTH, path);
        }
        if (stored.channels() == 1 && (stored.depth() == CV_8U || stored.depth() == CV_16U ||
                                       stored.depth() == CV_32S || stored.depth() == CV_32F))
            return stored;
    }
    return luma_bt601(detail::decode_stored_rgb8(path, header));
}

}  // namespace morvane_capture
