/*
 * Writes small image files for tests, both sound ones and ones with chosen damage or false sizes.
 * PNG and JPEG are encoded in memory, changed as byte strings at offsets their formats fix, and
 * then written out. TIFF and DNG are written straight to the path by libtiff, whose handle is
 * closed when its owner goes out of scope. Colour images come in as RGB and are swapped for
 * OpenCV's encoder on the way. A change to a PNG chunk needs a new checksum, so the PNG functions
 * share the big-endian and checksum code.
 */
#include "support/image_fixtures.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

#include <libexif/exif-data.h>
#include <tiffio.h>
#include <zlib.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace morvane_capture::testing {

namespace {

// Appends the highest byte first, as PNG and AppleDouble store numbers: 0x0123 becomes 00 00 01
// 23.
void put_be32(std::string& s, uint32_t v) {
    s.push_back(static_cast<char>(v >> 24));
    s.push_back(static_cast<char>(v >> 16));
    s.push_back(static_cast<char>(v >> 8));
    s.push_back(static_cast<char>(v));
}

// The length counts the payload alone, while the CRC covers type and payload but not the length.
// An IHDR with its 13 bytes of payload thus becomes a chunk of 25 bytes.
std::string png_chunk(const std::string& type, const std::string& payload) {
    std::string chunk;
    put_be32(chunk, static_cast<uint32_t>(payload.size()));
    std::string body = type + payload;
    chunk += body;
    put_be32(chunk, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                static_cast<uInt>(body.size()))));
    return chunk;
}

std::string encode(const std::string& ext, const cv::Mat& rgb) {
    // Into a new buffer: the caller's image is not ours to reorder.
    cv::Mat bgr;
    if (rgb.channels() == 3) {
        cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    } else if (rgb.channels() == 4) {
        cv::cvtColor(rgb, bgr, cv::COLOR_RGBA2BGRA);
    } else {
        // Assigning a Mat shares its pixels, which is enough here because there is no channel
        // order to swap and the encoder only reads.
        bgr = rgb;
    }
    std::vector<uchar> buf;
    if (!cv::imencode(ext, bgr, buf)) throw std::runtime_error("imencode failed");
    return std::string(buf.begin(), buf.end());
}

}  // namespace

std::string exif_block_with_orientation(int orientation) {
    ExifData* ed = exif_data_new();
    exif_data_set_byte_order(ed, EXIF_BYTE_ORDER_INTEL);
    ExifEntry* entry = exif_entry_new();
    // Added before it is initialised, because libexif takes the byte order from the entry's
    // parents and does nothing for an entry without them.
    exif_content_add_entry(ed->ifd[EXIF_IFD_0], entry);
    exif_entry_initialize(entry, EXIF_TAG_ORIENTATION);
    // Has to use the byte order set on the ExifData above, or a reader would see the two bytes
    // swapped.
    exif_set_short(entry->data, EXIF_BYTE_ORDER_INTEL, static_cast<ExifShort>(orientation));
    unsigned char* data = nullptr;
    unsigned int size = 0;
    exif_data_save_data(ed, &data, &size);
    std::string block(reinterpret_cast<char*>(data), size);
    // The saved buffer belongs to the caller and was allocated by libexif's default allocator, so
    // free() releases it after the copy above.
    free(data);
    // Gives up this function's own reference; the directory holds another, which goes with the
    // ExifData below.
    exif_entry_unref(entry);
    exif_data_unref(ed);
    // Callers rely on the six-byte prefix: write_jpeg keeps it and write_png cuts it off. The
    // explicit length keeps the two NULs in the string.
    if (block.compare(0, 6, std::string("Exif\0\0", 6)) != 0) block = std::string("Exif\0\0", 6) + block;
    return block;
}

// Puts the new chunk in front of the chunk at `index`, where 0 is the first and negative numbers
// count from the end, so -1 means before the last chunk. The input must be a well-formed PNG, as
// the chunks are found by following their lengths.
std::string insert_png_chunk(const std::string& png, const std::string& type, const std::string& payload, int index) {
    std::vector<size_t> starts;
    // Skips the eight-byte signature.
    size_t pos = 8;
    while (pos + 12 <= png.size()) {
        starts.push_back(pos);
        // Goes through uint8_t because char may be signed, and a byte such as 0x89 would otherwise
        // spread its sign over the higher bits.
        const uint32_t len = (uint32_t(uint8_t(png[pos])) << 24) | (uint32_t(uint8_t(png[pos + 1])) << 16) |
                             (uint32_t(uint8_t(png[pos + 2])) << 8) | uint32_t(uint8_t(png[pos + 3]));
        // Besides its payload a chunk has 12 bytes: length, type and CRC. IHDR at 8 with a length
        // of 13 puts the next chunk at 33.
        pos += 12 + len;
    }
    const int n = static_cast<int>(starts.size());
    const int at = index < 0 ? n + index : index;
    // at() throws out_of_range for an index past the last chunk; one below -n becomes a huge
    // size_t and throws too.
    const size_t offset = starts.at(static_cast<size_t>(at));
    return png.substr(0, offset) + png_chunk(type, payload) + png.substr(offset);
}

std::string with_png_ihdr_modes(const std::string& png, uint8_t bit_depth, uint8_t colour_type) {
    // Signature (8), length (4), "IHDR", width (4), height (4), depth, colour type, ..., CRC.
    if (png.size() < 33 || png.compare(12, 4, "IHDR") != 0) throw std::invalid_argument("not a PNG");
    std::string out = png;
    out[24] = static_cast<char>(bit_depth);
    out[25] = static_cast<char>(colour_type);
    std::string crc;
    // The CRC covers the type and the 13 payload bytes, 17 in all from offset 12, and is stored
    // right behind them at 29. Without a new one, a reader that checks it would reject the header
    // as corrupt before looking at the changed modes.
    put_be32(crc, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.data() + 12), 17)));
    out.replace(29, 4, crc);
    return out;
}

void write_png(const fs::path& path, const cv::Mat& rgb, int orientation, ExifPlace place) {
    std::string png = encode(".png", rgb);
    if (place != ExifPlace::none) {
        // PNG's eXIf chunk holds the bare TIFF structure, without the "Exif" prefix that JPEG
        // uses.
        const std::string tiff_block = exif_block_with_orientation(orientation).substr(6);
        // Index 1 is right behind IHDR and so ahead of the pixel data; -1 is just before IEND and
        // so behind it.
        png = insert_png_chunk(png, "eXIf", tiff_block, place == ExifPlace::before_pixels ? 1 : -1);
    }
    write_file(path, png);
}

void write_jpeg(const fs::path& path, const cv::Mat& rgb, int orientation) {
    std::string jpg = encode(".jpg", rgb);
    // Zero means that no EXIF segment is written at all.
    if (orientation != 0) {
        const std::string block = exif_block_with_orientation(orientation);
        std::string marker = "\xff\xe1";
        // A JPEG segment length counts its own two bytes but not the marker: a block of 100 bytes
        // gives 102, stored as 00 66. Two bytes limit the block to 65533.
        const size_t len = block.size() + 2;
        marker.push_back(static_cast<char>(len >> 8));
        marker.push_back(static_cast<char>(len & 0xff));
        marker += block;
        // Goes right behind the two bytes of the start marker, ahead of the segments the encoder
        // wrote.
        jpg = jpg.substr(0, 2) + marker + jpg.substr(2);
    }
    write_file(path, jpg);
}

// Returns a damaged copy and leaves the input as it is. The input should have a single scan,
// because the damage is placed between the first start-of-scan marker and the last end-of-image
// marker.
std::string damaged_jpeg(const std::string& jpeg, JpegDamage damage) {
    std::string bytes = jpeg;
    const auto byte = [&](size_t at) { return static_cast<uint8_t>(bytes[at]); };
    const size_t sos = bytes.find("\xff\xda");
    const size_t end = bytes.rfind("\xff\xd9");
    if (sos == std::string::npos || end == std::string::npos || end < sos)
        throw std::invalid_argument("not a JPEG with one scan");
    // The scan header's length counts itself but not the marker, so the data begin at sos + 2 +
    // length. A three-component header has length 12, which puts them at sos + 14.
    const size_t scan = sos + 2 + (size_t{byte(sos + 2)} << 8) + byte(sos + 3);  // the entropy-coded data
    switch (damage) {
        case JpegDamage::scan_cut_end_kept:
            // Keeps the first third of the scan and closes it with an end marker, so the tail
            // looks complete while pixel data are lacking.
            return bytes.substr(0, scan + (end - scan) / 3) + "\xff\xd9";
        case JpegDamage::corrupt_scan: {
            // Starts half way, so the data in front are untouched.
            size_t at = scan + (end - scan) / 2;
            while (byte(at - 1) == 0xff) ++at;  // not inside a stuffed byte or a marker
            // The eight two-byte pairs written below must all fit ahead of the end marker.
            if (at + 16 > end) throw std::invalid_argument("scan too short");
            // Each 0xff data byte is stuffed with a zero; sixteen one-bits are no code of any table.
            for (int i = 0; i < 8; ++i) bytes.replace(at + 2 * i, 2, std::string("\xff\x00", 2));
            return bytes;
        }
        case JpegDamage::wrong_restart_marker: {
            // Restart markers count from d0 to d7 and begin again; making the first one d3 breaks
            // that order. A JPEG encoded without restart intervals has no such marker, and the
            // call throws.
            const size_t rst = bytes.find("\xff\xd0", scan);
            if (rst == std::string::npos || rst > end) throw std::invalid_argument("no restart marker");
            bytes[rst + 1] = '\xd3';
            return bytes;
        }
        case JpegDamage::bytes_before_marker: {
            // Offset 4 holds the first segment's length, which counts from that same offset. A
            // usual JFIF segment of length 16 therefore ends at 20.
            const size_t second = 4 + (size_t{byte(4)} << 8) + byte(5);  // after SOI and the first segment
            return bytes.insert(second, std::string("\x00\x00\x00", 3));
        }
        case JpegDamage::zeroed_scan_parameters:
            // The last three bytes of the scan header are the first and last coefficient and the
            // bit approximation, which are 0, 63 and 0 in a baseline file. Zeroing them changes
            // the last coefficient to 0.
            bytes[scan - 3] = bytes[scan - 2] = bytes[scan - 1] = '\0';
            return bytes;
    }
    // Reached only by a value outside the cases above, as each of those returns or throws.
    throw std::invalid_argument("unknown damage");
}

void write_tiff(const fs::path& path, const cv::Mat& rgb, int orientation, const TiffLayout& layout) {
    // In libtiff's mode string the b asks for big-endian byte order, not for binary mode; a plain
    // w uses the machine's own order.
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), layout.big_endian ? "wb" : "w"),
                                               [](TIFF* t) { TIFFClose(t); });
    if (!tif) throw std::runtime_error("TIFFOpen failed");
    const int cn = rgb.channels();
    // elemSize1 is the size of one sample in bytes, whatever the number of channels: 16-bit RGB
    // gives 2 and so 16 bits.
    const int bits = static_cast<int>(rgb.elemSize1() * 8);
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, uint32_t(rgb.cols));
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, uint32_t(rgb.rows));
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, uint16_t(cn));
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, uint16_t(bits));
    TIFFSetField(tif.get(), TIFFTAG_SAMPLEFORMAT,
                 uint16_t(rgb.depth() == CV_32F ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, uint16_t(cn >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG,
                 uint16_t(layout.planar_separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG));
    TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, uint16_t(layout.compression));
    // Has to follow the compression tag, because libtiff knows the predictor tag only once a codec
    // that supports it has been chosen.
    if (layout.predictor != PREDICTOR_NONE) TIFFSetField(tif.get(), TIFFTAG_PREDICTOR, uint16_t(layout.predictor));
    if (cn == 4 || cn == 2) {
        // Two or four channels mean grey or RGB with alpha, and the additional sample has to be
        // declared as such.
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif.get(), TIFFTAG_EXTRASAMPLES, uint16_t(1), &extra);
    }
    if (orientation != 0) TIFFSetField(tif.get(), TIFFTAG_ORIENTATION, uint16_t(orientation));
    const cv::Mat c = rgb.isContinuous() ? rgb : rgb.clone();
    const size_t es = c.elemSize1();
    // The samples of one plane (channel `plane`, or all channels) of rows [y0, y0 + rows) and
    // columns [x0, x0 + cols), packed; zeros past the image's edge.
    auto block = [&](int plane, int x0, int y0, int cols, int rows) {
        const int per_pixel = layout.planar_separate ? 1 : cn;
        std::vector<uint8_t> out(size_t(cols) * rows * per_pixel * es, 0);
        for (int y = 0; y < rows && y0 + y < c.rows; ++y)
            for (int x = 0; x < cols && x0 + x < c.cols; ++x)
                for (int k = 0; k < per_pixel; ++k) {
                    const int channel = layout.planar_separate ? plane : k;
                    // The source is interleaved whatever the file's layout, so its index uses all
                    // the channels. With three channels and separate planes, plane 2 at x = 4
                    // reads sample 14 of the row; in a block that starts at column 0 it goes to
                    // sample 4.
                    std::memcpy(&out[((size_t(y) * cols + x) * per_pixel + k) * es],
                                c.ptr(y0 + y) + (size_t(x0 + x) * cn + channel) * es, es);
                }
        return out;
    };
    const int planes = layout.planar_separate ? cn : 1;
    if (layout.tile_side > 0) {
        const int side = layout.tile_side;
        TIFFSetField(tif.get(), TIFFTAG_TILEWIDTH, uint32_t(side));
        TIFFSetField(tif.get(), TIFFTAG_TILELENGTH, uint32_t(side));
        for (int p = 0; p < planes; ++p)
            for (int y = 0; y < c.rows; y += side)
                for (int x = 0; x < c.cols; x += side) {
                    // A tile is passed at its full size even at the border. An image 20 wide with
                    // 16-pixel tiles has its second tile at x = 16, with 4 real columns and 12 of
                    // zeros. TIFF wants tile sides to be multiples of 16.
                    std::vector<uint8_t> data = block(p, x, y, side, side);
                    const uint32_t tile = TIFFComputeTile(tif.get(), uint32_t(x), uint32_t(y), 0, uint16_t(p));
                    if (TIFFWriteEncodedTile(tif.get(), tile, data.data(), tmsize_t(data.size())) < 0)
                        throw std::runtime_error("tile");
                }
        return;
    }
    // Zero or less puts all rows into one strip.
    const int rows_per_strip = layout.rows_per_strip > 0 ? layout.rows_per_strip : c.rows;
    TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, uint32_t(rows_per_strip));
    // Rounds up: 10 rows in strips of 4 give (10 + 3) / 4 = 3 strips.
    const int strips = (c.rows + rows_per_strip - 1) / rows_per_strip;
    for (int p = 0; p < planes; ++p)
        for (int s = 0; s < strips; ++s) {
            const int y = s * rows_per_strip;
            // Unlike a tile, the last strip is not padded; in that example it holds 2 rows.
            std::vector<uint8_t> data = block(p, 0, y, c.cols, std::min(rows_per_strip, c.rows - y));
            // With separate planes the strips are numbered plane after plane: at 3 strips per
            // plane, strip 2 of plane 1 is number 5.
            if (TIFFWriteEncodedStrip(tif.get(), uint32_t(p * strips + s), data.data(), tmsize_t(data.size())) < 0)
                throw std::runtime_error("strip");
        }
}

// Writes a real 8 by 8 grey TIFF and then overwrites only its width and height entries, so a small
// file can declare a huge image. The strip data and the other tags still describe the 8 by 8
// image.
void write_tiff_declaring(const fs::path& path, uint32_t width, uint32_t height) {
    write_tiff(path, cv::Mat(8, 8, CV_8UC1, cv::Scalar(7)));
    std::string bytes = read_file(path);
    auto get = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);  // written little-endian
        return v;
    };
    // Bytes 4 to 7 of the header give the offset of the first directory, which starts with a
    // two-byte entry count.
    const uint32_t directory = get(4, 4);
    const uint32_t entries = get(directory, 2);
    for (uint32_t i = 0; i < entries; ++i) {
        // Entries take 12 bytes each: tag, type, count, then the value at offset 8. Tags 256 and
        // 257 are width and height.
        const size_t entry = directory + 2 + 12 * size_t(i);
        const uint32_t tag = get(entry, 2);
        if (tag != 256 && tag != 257) continue;
        const uint32_t value = tag == 256 ? width : height;
        // Type 3 is a two-byte SHORT and the entry keeps its type, so a size above 65535 fits only
        // an entry of four bytes. There, 70000 (0x11170) is stored as 70 11 01 00.
        const bool is_short = get(entry + 2, 2) == 3;
        if (is_short && value > 0xffff) throw std::invalid_argument("size does not fit the SHORT tag");
        for (int b = 0; b < (is_short ? 2 : 4); ++b) bytes[entry + 8 + b] = char((value >> (8 * b)) & 0xff);
    }
    write_file(path, bytes);
}

// Writes two directories in a fixed order: a 16 by 12 RGB preview with the camera's tags, then the
// 64 by 48 raw image as its child.
void write_dng(const fs::path& path, int orientation) {
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "w"), [](TIFF* t) { TIFFClose(t); });
    if (!tif) throw std::runtime_error("TIFFOpen failed");
    TIFF* t = tif.get();
    // IFD0: the preview and the DNG tags.
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, uint32_t(FILETYPE_REDUCEDIMAGE));
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(16));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(12));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(12));
    TIFFSetField(t, TIFFTAG_MAKE, "Morvane");
    TIFFSetField(t, TIFFTAG_MODEL, "Test Camera");
    if (orientation != 0) TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(orientation));
    const uint8_t version[4] = {1, 4, 0, 0};
    TIFFSetField(t, TIFFTAG_DNGVERSION, version);
    TIFFSetField(t, TIFFTAG_DNGBACKWARDVERSION, version);
    TIFFSetField(t, TIFFTAG_UNIQUECAMERAMODEL, "Morvane Test Camera");
    const float matrix[9] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    TIFFSetField(t, TIFFTAG_COLORMATRIX1, 9, matrix);
    const float neutral[3] = {1.0f, 1.0f, 1.0f};
    TIFFSetField(t, TIFFTAG_ASSHOTNEUTRAL, 3, neutral);
    uint64_t sub_offsets[1] = {0};
    // Has to be set before the first directory is written: libtiff makes the next directory a
    // child of this one and fills in its offset, for which the zero only keeps the place.
    TIFFSetField(t, TIFFTAG_SUBIFD, 1, sub_offsets);
    // One grey row, written for each of the 12 lines.
    std::vector<uint8_t> preview(16 * 3, 128);
    for (int y = 0; y < 12; ++y) TIFFWriteScanline(t, preview.data(), uint32_t(y), 0);
    // Ends the preview's directory and starts an empty one, which is why size, depth and layout
    // are set again below.
    TIFFWriteDirectory(t);
    // SubIFD: the Bayer image.
    TIFFSetField(t, TIFFTAG_SUBFILETYPE, uint32_t(0));
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(64));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(48));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(16));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_CFA));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(48));
    const uint16_t dims[2] = {2, 2};
    TIFFSetField(t, TIFFTAG_CFAREPEATPATTERNDIM, dims);
    // The codes are 0 for red, 1 for green and 2 for blue, so the 2 by 2 cell reads red, green,
    // green, blue.
    const uint8_t pattern[4] = {0, 1, 1, 2};
    TIFFSetField(t, TIFFTAG_CFAPATTERN, 4, pattern);
    const uint32_t white = 65535;
    TIFFSetField(t, TIFFTAG_WHITELEVEL, 1, &white);
    std::vector<uint16_t> row(64);
    for (int y = 0; y < 48; ++y) {
        // The highest sample is 8000 + 300 * 63 + 200 * 47 = 36300, well under the white level, so
        // no pixel is clipped.
        for (int x = 0; x < 64; ++x) row[size_t(x)] = uint16_t(8000 + 300 * x + 200 * y);
        TIFFWriteScanline(t, row.data(), uint32_t(y), 0);
    }
    TIFFWriteDirectory(t);
}

void write_png_header_only(const fs::path& path, uint32_t width, uint32_t height, uint8_t bit_depth) {
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr += static_cast<char>(bit_depth);
    // Colour type, compression, filter and interlace bring the payload to IHDR's 13 bytes.
    ihdr += std::string("\x02\x00\x00\x00", 4);  // RGB
    // The file ends after IHDR, 33 bytes in all: a reader can learn the size but finds no pixels.
    write_file(path, std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr));
}

// Encodes a real 8 by 8 image, changes the size it declares and drops the pixel data, so that the
// tables and headers in front stay genuine.
void write_jpeg_header_only(const fs::path& path, uint16_t width, uint16_t height) {
    std::string jpg = encode(".jpg", cv::Mat(8, 8, CV_8UC3, cv::Scalar(10, 20, 30)));
    const size_t sof = jpg.find("\xff\xc0");
    if (sof == std::string::npos) throw std::runtime_error("no SOF0");
    // Behind the frame marker come two bytes of length and one of precision, so the height is at
    // offset 5 and the width after it at 7. A width of 4000 (0x0fa0) is stored as 0f a0.
    jpg[sof + 5] = static_cast<char>(height >> 8);
    jpg[sof + 6] = static_cast<char>(height & 0xff);
    jpg[sof + 7] = static_cast<char>(width >> 8);
    jpg[sof + 8] = static_cast<char>(width & 0xff);
    const size_t sos = jpg.find("\xff\xda");
    const size_t sos_len = (size_t(uint8_t(jpg[sos + 2])) << 8) | uint8_t(jpg[sos + 3]);
    // Cuts right behind the scan header, where the compressed data would begin.
    write_file(path, jpg.substr(0, sos + 2 + sos_len));
}

std::string appledouble_bytes() {
    std::string bytes;
    put_be32(bytes, 0x00051607);  // signature
    put_be32(bytes, 0x00020000);  // version
    bytes += "Mac OS X        ";
    // The fixed header takes 4 + 4 + 16 + 2 = 26 bytes and two entries of 12 follow, so the data
    // begin at 50. Entry 9, the Finder info, fills 32 bytes there, and entry 2, the resource fork,
    // is empty at 82, the end of the file.
    bytes += std::string("\x00\x02", 2);  // two entries: id, offset, length
    put_be32(bytes, 9);
    put_be32(bytes, 50);
    put_be32(bytes, 32);
    put_be32(bytes, 2);
    put_be32(bytes, 82);
    put_be32(bytes, 0);
    bytes += "JPEGprvw";  // file type and creator, then the rest of the Finder info
    bytes += std::string(24, '\0');
    return bytes;
}

// Makes an image whose pixels show their place: the value grows by 7 per column and 11 per row, so
// swapped axes show, and the top left pixel stands out with 10, 20, 30. For 8-bit images the
// largest value must stay within 255, as the conversion does not clamp: 10 by 10 with three
// channels reaches 40 + 63 + 99 + 6 = 208.
cv::Mat pattern_rgb(int width, int height, int depth, int channels) {
    cv::Mat m(height, width, CV_MAKETYPE(depth, channels));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                const double v = (x == 0 && y == 0) ? 10.0 * (c + 1) : 40.0 + 7.0 * x + 11.0 * y + 3.0 * c;
                // Spreads the same pattern over the depth's range: 208 becomes 20800 in 16 bits
                // and about 0.816 as a float.
                const double scaled = depth == CV_16U ? v * 100.0 : depth == CV_32F ? v / 255.0 : v;
                switch (depth) {
                    case CV_8U: m.ptr<uint8_t>(y)[x * channels + c] = uint8_t(v); break;
                    case CV_16U: m.ptr<uint16_t>(y)[x * channels + c] = uint16_t(scaled); break;
                    case CV_32F: m.ptr<float>(y)[x * channels + c] = float(scaled); break;
                    default: throw std::invalid_argument("depth");
                }
            }
    return m;
}

}  // namespace morvane_capture::testing
