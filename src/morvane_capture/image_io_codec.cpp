// The image codec behind image_io: identifies PNG, JPEG and TIFF files by their signature and
// reads header facts (size, mode, EXIF orientation) through the format libraries' own header
// APIs, so that no pixel data is decoded. Pixel decoding itself is OpenCV's.
//
// libpng and libjpeg report errors by longjmp: the functions that call them are kept free of
// live C++ objects with destructors, and nothing is thrown through C code.
#include <cerrno>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <jpeglib.h>
#include <jerror.h>
#include <libexif/exif-data.h>
#include <png.h>
#include <tiffio.h>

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

enum class Format { unknown, png, jpeg, tiff };

Format sniff_format(std::FILE* f) {
    unsigned char sig[8] = {};
    const size_t n = std::fread(sig, 1, sizeof sig, f);
    std::rewind(f);
    static const unsigned char png_sig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n >= 8 && std::memcmp(sig, png_sig, 8) == 0) return Format::png;
    if (n >= 3 && sig[0] == 0xff && sig[1] == 0xd8 && sig[2] == 0xff) return Format::jpeg;
    if (n >= 4 && ((sig[0] == 'I' && sig[1] == 'I' && (sig[2] == 42 || sig[2] == 43) && sig[3] == 0) ||
                   (sig[0] == 'M' && sig[1] == 'M' && sig[2] == 0 && (sig[3] == 42 || sig[3] == 43))))
        return Format::tiff;
    return Format::unknown;
}

[[noreturn]] void throw_damaged(const fs::path& path, const char* format, const char* detail) {
    std::string message = std::string("Damaged ") + format + " header in " + detail::message_path(path);
    if (detail && *detail) message += std::string(" (") + detail + ")";
    throw ImageCodecError(ImageCodecError::Code::damaged_header, message);
}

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

// ---------------------------------------------------------------- PNG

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

struct PngErrorState {
    jmp_buf jump;
    char* error;
};

extern "C" void png_error_to_jump(png_structp png, png_const_charp message) {
    auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
    std::snprintf(state->error, 200, "%s", message ? message : "libpng error");
    longjmp(state->jump, 1);
}

extern "C" void png_warning_silent(png_structp, png_const_charp) {}

// Reads the chunks up to the pixel data. Returns 0 on success, 1 on a libpng error (with
// whatever IHDR facts were read before it in `facts`). Like a lazy open, a failure after a
// valid IHDR (a file cut short before its pixel data, say) still yields the header: the size
// is known, and decoding will report the damage.
int read_png_facts(std::FILE* f, PngFacts* facts) {
    PngErrorState state;
    state.error = facts->error;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, png_error_to_jump, png_warning_silent);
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
    png_set_user_limits(png, 0x7fffffffU, 0x7fffffffU);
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

ImageHeader png_header(std::FILE* f, const fs::path& path) {
    PngFacts facts{};
    const int rc = read_png_facts(f, &facts);
    std::unique_ptr<unsigned char, decltype(&std::free)> exif(facts.exif, &std::free);
    ImageHeader h;
    h.format = "PNG";
    if (rc != 0 && !facts.ihdr_seen) {
        // png_set_IHDR stores the size before refusing a side of 0: such a size is reported so
        // that the pixel-count policy, not a parse error, speaks about it.
        if ((facts.width == 0 || facts.height == 0) && std::strcmp(facts.error, "Invalid IHDR data") == 0) {
            h.width = facts.width;
            h.height = facts.height;
            h.mode = "L";
            h.channels = 1;
            return h;
        }
        throw_damaged(path, "PNG", facts.error);
    }
    h.width = facts.width;
    h.height = facts.height;
    switch (facts.color_type) {
        case PNG_COLOR_TYPE_GRAY:
            h.mode = facts.bit_depth == 1 ? "1" : facts.bit_depth == 16 ? "I;16" : "L";
            h.channels = 1;
            break;
        case PNG_COLOR_TYPE_GRAY_ALPHA:
            h.mode = "LA";
            h.channels = 2;
            break;
        case PNG_COLOR_TYPE_PALETTE:
            h.mode = "P";
            h.channels = 3;
            break;
        case PNG_COLOR_TYPE_RGB_ALPHA:
            h.mode = "RGBA";
            h.channels = 4;
            break;
        default:
            h.mode = "RGB";
            h.channels = 3;
            break;
    }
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
};

extern "C" void jpeg_error_to_jump(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    longjmp(err->jump, 1);
}

extern "C" void jpeg_message_silent(j_common_ptr) {}

// Warnings are not printed; the one that means the data ran out is remembered.
extern "C" void jpeg_note_warning(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF)
        reinterpret_cast<JpegErrorManager*>(cinfo->err)->premature_end = 1;
}

// Reads the markers up to the start of scan. Returns 0 on success, 1 on a libjpeg error.
int read_jpeg_facts(std::FILE* f, JpegFacts* facts) {
    jpeg_decompress_struct cinfo;
    JpegErrorManager err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_error_to_jump;
    err.pub.output_message = jpeg_message_silent;
    err.premature_end = 0;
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
        if (facts.msg_code == JERR_EMPTY_IMAGE || facts.msg_code == JERR_IMAGE_TOO_BIG) {
            h.width = facts.width;
            h.height = facts.height;
            h.mode = "RGB";
            h.channels = 3;
            return h;
        }
        throw_damaged(path, "JPEG", facts.error);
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

struct JpegDecodeJob {
    const unsigned char* data;
    unsigned long size;
    unsigned char* out;  // width x height x 3, allocated by the caller
    uint32_t width;
    uint32_t height;
    int premature_end;
    char error[JMSG_LENGTH_MAX];
};

// Decodes a 1- or 3-component JPEG to RGB. Returns 0 on success, 1 on a libjpeg error, 2 when
// the file is not one this function handles (CMYK, or another size than expected).
int decode_jpeg_rgb(JpegDecodeJob* job) {
    jpeg_decompress_struct cinfo;
    JpegErrorManager err;
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = jpeg_error_to_jump;
    err.pub.output_message = jpeg_message_silent;
    err.pub.emit_message = jpeg_note_warning;
    err.premature_end = 0;
    if (setjmp(err.jump)) {
        err.pub.format_message(reinterpret_cast<j_common_ptr>(&cinfo), job->error);
        jpeg_destroy_decompress(&cinfo);
        return 1;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, job->data, job->size);
    jpeg_read_header(&cinfo, TRUE);
    if ((cinfo.num_components != 1 && cinfo.num_components != 3) || cinfo.image_width != job->width ||
        cinfo.image_height != job->height) {
        jpeg_destroy_decompress(&cinfo);
        return 2;
    }
    cinfo.out_color_space = JCS_EXT_RGB;
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = job->out + static_cast<size_t>(cinfo.output_scanline) * job->width * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    job->premature_end = err.premature_end;
    jpeg_destroy_decompress(&cinfo);
    return 0;
}

// ---------------------------------------------------------------- TIFF

struct TiffMessages {
    std::string first_error;
};

extern "C" int tiff_error_handler(TIFF*, void* user_data, const char* module, const char* fmt, va_list ap) {
    auto* messages = static_cast<TiffMessages*>(user_data);
    if (messages && messages->first_error.empty()) {
        char buffer[512];
        std::vsnprintf(buffer, sizeof buffer, fmt, ap);
        messages->first_error = (module ? std::string(module) + ": " : std::string()) + buffer;
    }
    return 1;
}

extern "C" int tiff_warning_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF* t) const noexcept { TIFFClose(t); }
};

ImageHeader tiff_header(const fs::path& path) {
    TiffMessages messages;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) throw std::bad_alloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error_handler, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_warning_handler, nullptr);
    std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpenExt(path.c_str(), "rm", opts));
    TIFFOpenOptionsFree(opts);
    if (!tif) throw_damaged(path, "TIFF", messages.first_error.c_str());
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height))
        throw_damaged(path, "TIFF", "no image size");
    uint16_t orientation = 1, samples = 1, bits = 1, sample_format = SAMPLEFORMAT_UINT, photometric = 0;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &sample_format);
    if (!TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    ImageHeader h;
    h.format = "TIFF";
    h.width = width;
    h.height = height;
    h.channels = samples;
    h.exif_orientation = orientation;
    h.exif_found = TIFFGetField(tif.get(), TIFFTAG_ORIENTATION, &orientation) != 0;
    switch (photometric) {
        case PHOTOMETRIC_MINISBLACK:
        case PHOTOMETRIC_MINISWHITE:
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

void check_codec_limit(const fs::path& path, int64_t width, int64_t height) {
    const int64_t w = width < 1 ? 1 : width;
    const int64_t h = height < 1 ? 1 : height;
    if (w > CODEC_MAX_PIXELS / h) {
        const std::string detail = "Image size (" + std::to_string(w * h) + " pixels) exceeds limit of " +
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

ImageHeader read_codec_header(const fs::path& path) {
    FilePtr f = open_for_reading(path);
    ImageHeader header;
    switch (sniff_format(f.get())) {
        case Format::png: header = png_header(f.get(), path); break;
        case Format::jpeg: header = jpeg_header(f.get(), path); break;
        case Format::tiff:
            f.reset();
            header = tiff_header(path);
            break;
        case Format::unknown:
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

int png_orientation_after_header(const fs::path& path) {
    FilePtr f = open_for_reading(path);
    struct stat st {};
    if (::fstat(fileno(f.get()), &st) != 0) throw std::system_error(errno, std::generic_category(), detail::message_path(path));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (std::fseek(f.get(), 8, SEEK_SET) != 0) throw std::system_error(errno, std::generic_category(), detail::message_path(path));
    uint64_t position = 8;
    while (position + 12 <= size) {
        unsigned char head[8];
        if (std::fread(head, 1, 8, f.get()) != 8)
            throw ImageCodecError(ImageCodecError::Code::truncated, "Truncated PNG metadata: " + detail::message_path(path));
        position += 8;
        const uint64_t length = (uint64_t{head[0]} << 24) | (uint64_t{head[1]} << 16) | (uint64_t{head[2]} << 8) |
                                uint64_t{head[3]};
        if (position + length + 4 > size)
            throw ImageCodecError(ImageCodecError::Code::truncated, "Truncated PNG metadata: " + detail::message_path(path));
        if (std::memcmp(head + 4, "eXIf", 4) == 0) {
            if (length > MAX_EXIF_BYTES)
                throw std::invalid_argument("EXIF chunk of " + std::to_string(length) + " bytes is too large: " +
                                            detail::message_path(path));
            std::vector<uint8_t> payload(length);
            if (length > 0 && std::fread(payload.data(), 1, length, f.get()) != length)
                throw ImageCodecError(ImageCodecError::Code::truncated, "Truncated PNG metadata: " + detail::message_path(path));
            return exif_orientation_of(payload.data(), payload.size());
        }
        if (std::memcmp(head + 4, "IEND", 4) == 0) break;
        if (std::fseek(f.get(), static_cast<long>(length + 4), SEEK_CUR) != 0)
            throw std::system_error(errno, std::generic_category(), detail::message_path(path));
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

cv::Mat decode_stored_pixels(const fs::path& path, int flags) {
    std::vector<uchar> bytes = read_all_bytes(path);
    cv::Mat decoded;
    try {
        decoded = cv::imdecode(bytes, flags);
    } catch (const cv::Exception& e) {
        if (e.code == cv::Error::StsNoMem) throw std::bad_alloc();
        throw ImageCodecError(ImageCodecError::Code::decode_failed,
                              "Could not decode the pixels of " + detail::message_path(path) + ": " + e.what());
    }
    if (decoded.empty())
        throw ImageCodecError(ImageCodecError::Code::decode_failed, "Could not decode the pixels of " + detail::message_path(path));
    return decoded;
}

cv::Mat decode_jpeg_checked(const fs::path& path, const ImageHeader& header) {
    std::vector<uchar> bytes = read_all_bytes(path);
    cv::Mat rgb(static_cast<int>(header.height), static_cast<int>(header.width), CV_8UC3);
    JpegDecodeJob job{};
    job.data = bytes.data();
    job.size = static_cast<unsigned long>(bytes.size());
    job.out = rgb.data;
    job.width = static_cast<uint32_t>(header.width);
    job.height = static_cast<uint32_t>(header.height);
    const int rc = decode_jpeg_rgb(&job);
    if (rc == 2) return cv::Mat();
    if (rc != 0)
        throw ImageCodecError(ImageCodecError::Code::decode_failed,
                              "Could not decode the pixels of " + message_path(path) + ": " + job.error);
    // libjpeg fills a file that ends early with grey; such a capture is refused, not used.
    if (job.premature_end)
        throw ImageCodecError(ImageCodecError::Code::truncated, "Image file is truncated: " + message_path(path));
    return rgb;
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

cv::Mat read_stored_grey8(const fs::path& path) {
    (void)detail::read_codec_header(path);
    cv::Mat bgr = detail::decode_stored_pixels(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return luma_bt601(rgb);
}

cv::Mat read_stored_grey_samples(const fs::path& path) {
    const ImageHeader header = detail::read_codec_header(path);
    if (header.channels == 1 && header.mode != "1") {
        cv::Mat stored = detail::decode_stored_pixels(path, cv::IMREAD_UNCHANGED);
        if (stored.channels() == 1) {
            if (stored.depth() == CV_8U || stored.depth() == CV_16U || stored.depth() == CV_32S ||
                stored.depth() == CV_32F)
                return stored;
        }
    }
    cv::Mat bgr = detail::decode_stored_pixels(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    cv::Mat rgb;
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return luma_bt601(rgb);
}

}  // namespace morvane_capture
