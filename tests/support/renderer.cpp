/*
 * Renders synthetic scenes of known geometry under directional lights and writes them as image
 * datasets with their ground truth. render_scene paints normals, height, albedo and masks from the
 * shapes, and render_capture shades those maps once per light and layers the extra effects on top.
 * Values stay linear doubles until encode_linear quantises them; write_dataset then turns the
 * pixels to the stored orientation and sends them through the PNG, JPEG or TIFF writer. Lights are
 * normalised only in render_scene, so render_capture and write_dataset need a scene whose lights
 * already have unit length.
 */
#include "support/renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>

#include <libexif/exif-data.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <tiffio.h>

namespace morvane_capture::testing {

namespace fs = std::filesystem;

namespace {

// Marks the highlight of a light that does not reach the probe: render_capture tests for it with
// isnan, and write_dataset turns it into a JSON null.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double dot(const Vec3& n, const Vec3& l) {
    // One fixed order, so tests that recompute a shade get the same bits.
    return (n[0] * l[0] + n[1] * l[1]) + n[2] * l[2];
}

// A surface z = h(x, y) has the normal (-hx, -hy, 1) up to length, so the result always faces the
// viewer. A flat surface gives (0, 0, 1); a slope of hx = 1 gives about (-0.707, 0, 0.707).
Vec3 unit_from_gradient(double hx, double hy) {
    return normalized(Vec3{-hx, -hy, 1.0});
}

bool in_disc(double x, double y, double cx, double cy, double r) {
    const double dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= r * r;
}

// Small integer hash: the textured background must not depend on any random generator.
uint32_t hash2(uint32_t x, uint32_t y, uint32_t salt) {
    // Unsigned products wrap modulo 2^32 by definition, so the texture comes out the same on every
    // platform.
    uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ salt * 0xcb1ab31fu;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return h;
}

Vec3 background_albedo(BackgroundKind kind, int x, int y) {
    if (kind == BackgroundKind::Black) return {0.0, 0.0, 0.0};
    // Squares of 12 x 12 pixels: (0, 0) gives an even sum and the darker base 0.2, (12, 0) an odd
    // sum and 0.32.
    const bool check = (((x / 12) + (y / 12)) & 1) != 0;
    const double base = check ? 0.32 : 0.2;
    // Dividing by 3 gives each 3 x 3 block one hash, so the grain is coarser than a pixel. The low
    // byte sets the brightness and the next byte the tint, which keeps the two unrelated.
    const uint32_t h = hash2(static_cast<uint32_t>(x / 3), static_cast<uint32_t>(y / 3), 7u);
    const double noise = static_cast<double>(h & 0xffu) / 255.0;  // 0..1
    const double tint = static_cast<double>((h >> 8) & 0xffu) / 255.0;
    const double v = base + 0.12 * noise;  // 0.2 .. 0.44
    // The channels stay between 0.17 (blue, full tint on the darkest base) and 0.5 (red, full tint
    // on the brightest), so the background cannot clip under a unit light.
    return {v + 0.06 * tint, v, v - 0.06 * tint + 0.03};
}

// Red varies along x, green along y and blue along the diagonal at 1.5 times the period. Their
// ranges are 0.5 to 0.8, 0.5 to 0.74 and 0.45 to 0.65, so diffuse shading alone reaches neither
// end of the code range. The period is a divisor and must not be zero.
Vec3 pattern_albedo(const RenderSpec& spec, int x, int y) {
    const double w = 2.0 * std::numbers::pi / spec.albedo_pattern_period;
    return {0.65 + 0.15 * std::sin(w * x), 0.62 + 0.12 * std::cos(w * y),
            0.55 + 0.1 * std::sin(w * (x + y) / 1.5)};
}

// Falls with the squared distance from the centre: 1 there, 1 - strength at the corners. In a 101
// x 101 image the corner distance squared is 5000 and that of an edge's midpoint 2500, so the
// midpoint loses half the strength.
double vignette_factor(const VignetteSpec& v, int width, int height, int x, int y) {
    const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
    const double dmax2 = cx * cx + cy * cy;
    // A 1 x 1 image has no corner distance to divide by.
    if (dmax2 == 0) return 1.0;
    const double dx = x - cx, dy = y - cy;
    return 1.0 - v.strength * ((dx * dx + dy * dy) / dmax2);
}

void write_bytes(const fs::path& path, const void* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("Could not create " + path.string());
    out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
    // Closing flushes the buffer, so a write that fails only at that point shows in the stream
    // state tested next.
    out.close();
    if (!out) throw std::runtime_error("Could not write " + path.string());
}

// The EXIF block "Exif\0\0" + TIFF structure holding only the orientation.
std::vector<unsigned char> exif_orientation_block(int orientation) {
    ExifData* ed = exif_data_new();
    if (!ed) throw std::runtime_error("libexif: out of memory");
    // The block's byte order must match the one given to exif_set_short below; with a mismatch,
    // orientation 6 would read back as 1536.
    exif_data_set_byte_order(ed, EXIF_BYTE_ORDER_INTEL);
    exif_data_set_data_type(ed, EXIF_DATA_TYPE_COMPRESSED);
    ExifEntry* e = exif_entry_new();
    // The entry has to belong to an IFD before it is initialised, because libexif works through
    // its parent there.
    exif_content_add_entry(ed->ifd[EXIF_IFD_0], e);
    exif_entry_initialize(e, EXIF_TAG_ORIENTATION);
    exif_set_short(e->data, EXIF_BYTE_ORDER_INTEL, static_cast<ExifShort>(orientation));
    // The IFD holds its own reference, so this gives up only the local one and the entry lives on
    // until exif_data_unref.
    exif_entry_unref(e);
    unsigned char* buf = nullptr;
    unsigned int len = 0;
    exif_data_save_data(ed, &buf, &len);
    exif_data_unref(ed);
    // The PNG writer strips the six-byte "Exif" prefix, and a shorter block would make its size
    // subtraction wrap around.
    if (!buf || len < 6) throw std::runtime_error("libexif: could not build the EXIF block");
    std::vector<unsigned char> out(buf, buf + len);
    std::free(buf);
    return out;
}

// The bitwise CRC-32 that PNG chunks carry. An earlier result passed as `crc` continues the sum
// over further bytes, since the inversion on entry undoes the one on exit.
uint32_t crc32_bytes(const unsigned char* p, size_t n, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // The bracketed subtraction is all ones when the low bit is set and zero otherwise, which
        // applies the polynomial without a branch.
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// PNG stores its integers with the high byte first: 13 becomes 00 00 00 0D.
void put_be32(std::vector<unsigned char>& v, uint32_t x) {
    v.push_back(static_cast<unsigned char>(x >> 24));
    v.push_back(static_cast<unsigned char>(x >> 16));
    v.push_back(static_cast<unsigned char>(x >> 8));
    v.push_back(static_cast<unsigned char>(x));
}

// The sample type follows the matrix depth, so one routine serves both the 16-bit captures and the
// float ground truth. Rows are written interleaved and uncompressed, and the pixels are not
// turned: the orientation only becomes a tag.
void write_tiff(const fs::path& path, const cv::Mat& rgb, int orientation) {
    const int depth = rgb.depth();
    int bits = 0;
    int sample_format = SAMPLEFORMAT_UINT;
    if (depth == CV_8U) {
        bits = 8;
    } else if (depth == CV_16U) {
        bits = 16;
    } else if (depth == CV_32F) {
        bits = 32;
        sample_format = SAMPLEFORMAT_IEEEFP;
    } else {
        throw std::invalid_argument("write_tiff: 8-bit, 16-bit or float images only");
    }
    const int channels = rgb.channels();
    if (channels != 3 && channels != 1) throw std::invalid_argument("write_tiff: RGB or one-channel images only");
    // The deleter closes the file on each way out, the exceptions below included; unique_ptr does
    // not call it for a null handle.
    std::unique_ptr<TIFF, void (*)(TIFF*)> tif(TIFFOpen(path.c_str(), "w"), TIFFClose);
    if (!tif) throw std::runtime_error("Could not create " + path.string());
    TIFFSetField(tif.get(), TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(rgb.cols));
    TIFFSetField(tif.get(), TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(rgb.rows));
    TIFFSetField(tif.get(), TIFFTAG_SAMPLESPERPIXEL, channels);
    TIFFSetField(tif.get(), TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tif.get(), TIFFTAG_SAMPLEFORMAT, sample_format);
    TIFFSetField(tif.get(), TIFFTAG_PHOTOMETRIC, channels == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tif.get(), TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    // The default is worked out from the width, sample and compression fields, so it has to come
    // after them.
    TIFFSetField(tif.get(), TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif.get(), 0));
    // Orientation 0 leaves the tag out altogether, which is how the ground truth maps are written.
    if (orientation >= 1 && orientation <= 8) TIFFSetField(tif.get(), TIFFTAG_ORIENTATION, orientation);
    cv::Mat row;
    for (int y = 0; y < rgb.rows; ++y) {
        // libtiff takes a non-const buffer and may change it while encoding, so it gets a copy of
        // the row and the caller's image stays as it was.
        row = rgb.row(y).clone();
        if (TIFFWriteScanline(tif.get(), row.data, static_cast<uint32_t>(y), 0) < 0)
            throw std::runtime_error("Could not write " + path.string());
    }
    // TIFFClose returns no status; flushing first lets a failure to write the remaining data or
    // the directory be reported.
    if (!TIFFFlush(tif.get())) throw std::runtime_error("Could not write " + path.string());
}

void encode_png_or_jpeg(const fs::path& path, const cv::Mat& rgb, CaptureFormat format,
                        int orientation, int quality) {
    cv::Mat bgr;
    // OpenCV's encoders take colour images in BGR order; without the swap red and blue would trade
    // places in the file.
    cv::cvtColor(rgb, bgr, cv::COLOR_RGB2BGR);
    std::vector<unsigned char> buf;
    const bool jpeg = format == CaptureFormat::Jpeg8;
    std::vector<int> params;
    if (jpeg) params = {cv::IMWRITE_JPEG_QUALITY, quality};
    if (!cv::imencode(jpeg ? ".jpg" : ".png", bgr, buf, params))
        throw std::runtime_error("Could not encode " + path.string());
    if (orientation >= 1 && orientation <= 8) {
        const std::vector<unsigned char> exif = exif_orientation_block(orientation);
        std::vector<unsigned char> segment;
        if (jpeg) {
            // APP1 right after the start-of-image marker.
            const size_t len = exif.size() + 2;
            // The segment length counts its own two bytes but not the marker. An EXIF block of 40
            // bytes would give 42, stored high byte first as 00 2A.
            segment = {0xFF, 0xE1, static_cast<unsigned char>(len >> 8),
                       static_cast<unsigned char>(len & 0xFF)};
            segment.insert(segment.end(), exif.begin(), exif.end());
            buf.insert(buf.begin() + 2, segment.begin(), segment.end());
        } else {
            // eXIf chunk (TIFF structure without the "Exif\0\0" prefix) right after IHDR.
            const size_t payload = exif.size() - 6;
            // A chunk's length field covers the payload alone, neither the type nor the CRC.
            put_be32(segment, static_cast<uint32_t>(payload));
            const unsigned char type[4] = {'e', 'X', 'I', 'f'};
            segment.insert(segment.end(), type, type + 4);
            segment.insert(segment.end(), exif.begin() + 6, exif.end());
            // The CRC covers the type and the payload, so it starts four bytes in, after the
            // length.
            put_be32(segment, crc32_bytes(segment.data() + 4, payload + 4));
            // The signature takes 8 bytes and IHDR 25 (length, type, 13 bytes of data, CRC), so
            // the new chunk goes in at byte 33.
            const size_t after_ihdr = 8 + 4 + 4 + 13 + 4;
            buf.insert(buf.begin() + static_cast<std::ptrdiff_t>(after_ihdr), segment.begin(), segment.end());
        }
    }
    write_bytes(path, buf.data(), buf.size());
}

// PNG is lossless, so the 0 and 255 of a mask come back exactly, and a single channel needs no RGB
// swap.
void write_png_gray(const fs::path& path, const cv::Mat& gray) {
    std::vector<unsigned char> buf;
    if (!cv::imencode(".png", gray, buf)) throw std::runtime_error("Could not encode " + path.string());
    write_bytes(path, buf.data(), buf.size());
}

int depth_bits(CaptureFormat f) {
    return (f == CaptureFormat::Png16 || f == CaptureFormat::Tiff16) ? 16 : 8;
}

// Zero padding makes names sort in capture order up to 9999: index 12 gives "0012". The buffer has
// room for the 20 digits of the largest 64-bit size_t.
std::string indexed_name(const std::string& prefix, size_t index, const std::string& suffix) {
    char digits[32];
    std::snprintf(digits, sizeof digits, "%04zu", index);
    return prefix + digits + suffix;
}

// There is no default case, so a compiler can warn about an enumerator left out; the question mark
// is reached only by a value outside the enumeration.
const char* format_name(CaptureFormat f) {
    switch (f) {
        case CaptureFormat::Png8: return "png8";
        case CaptureFormat::Png16: return "png16";
        case CaptureFormat::Jpeg8: return "jpeg8";
        case CaptureFormat::Tiff16: return "tiff16";
    }
    return "?";
}

}  // namespace

Vec3 normalized(const Vec3& v) {
    const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    // The negated comparison also catches NaN, which `n <= 0` would let through. The second test
    // refuses vectors whose squared length overflows to infinity.
    if (!(n > 0) || !std::isfinite(n)) throw std::invalid_argument("cannot normalise a zero or non-finite vector");
    return {v[0] / n, v[1] / n, v[2] / n};
}

// Returns unit vectors ring after ring, so the light at index i * per_ring + j belongs to ring i.
// z points at the viewer and y runs down the image, so an azimuth of 90 degrees lights the scene
// from the bottom edge.
std::vector<Vec3> ring_lights(const std::vector<double>& elevations_degrees, int per_ring) {
    std::vector<Vec3> out;
    const double deg = std::numbers::pi / 180.0;
    for (size_t i = 0; i < elevations_degrees.size(); ++i) {
        const double e = elevations_degrees[i] * deg;
        for (int j = 0; j < per_ring; ++j) {
            // Each ring starts half a step further round than the one before, so that lights of
            // neighbouring rings do not line up. With six per ring the step is 60 degrees: the
            // first ring starts at 0, the second at 30.
            const double a = (j + 0.5 * static_cast<double>(i)) * (360.0 / per_ring) * deg;
            out.push_back({std::cos(e) * std::cos(a), std::cos(e) * std::sin(a), std::sin(e)});
        }
    }
    return out;
}

ReliefShape default_relief(double cx, double cy, double radius) {
    ReliefShape r;
    r.cx = cx;
    r.cy = cy;
    r.radius = radius;
    // The parameters are captured by value because the function is stored in the shape and
    // outlives this call.
    r.height = [cx, cy, radius](double x, double y) {
        const double u = (x - cx) / radius, v = (y - cy) / radius;  // -1..1 over the disc
        auto bump = [](double du, double dv, double s) { return std::exp(-(du * du + dv * dv) / (2 * s * s)); };
        // Two bumps and a dent of different widths sit off centre, with a faint ripple of three
        // cycles per radius along u, so the relief has no symmetry that could hide a flipped or
        // turned result.
        const double h = 0.18 * bump(u + 0.35, v + 0.3, 0.22) + 0.12 * bump(u - 0.4, v + 0.1, 0.18) -
                         0.1 * bump(u - 0.05, v - 0.45, 0.2) +
                         0.012 * std::sin(2 * std::numbers::pi * (u * 3.0 + v * 1.5));
        // Positions were divided by the radius, so multiplying the height by it keeps the slopes
        // the same at any size; a value of 0.1 at radius 330 is 33 pixels high.
        return h * radius;
    };
    return r;
}

// A mirror reflection towards the viewer at (0, 0, 1) occurs where the normal is halfway between
// light and viewer. For a light 60 degrees up along x, the half vector's x is about 0.259, so on a
// sphere of radius 100 the spot lies about 26 pixels right of the centre. A light from straight
// behind has no half vector and makes normalized throw.
SpecularSpot sphere_specular_spot(const SphereShape& sphere, const Vec3& light, int capture,
                                  double sigma, double strength) {
    const Vec3 l = normalized(light);
    const Vec3 h = normalized({l[0], l[1], l[2] + 1.0});
    return {capture, sphere.cx + sphere.radius * h[0], sphere.cy + sphere.radius * h[1], sigma, strength};
}

cv::Mat circle_mask(int width, int height, double cx, double cy, double radius) {
    cv::Mat mask = cv::Mat::zeros(height, width, CV_8UC1);
    // The circle's four extremes are rounded to whole pixels first, so the drawn circle can differ
    // slightly from the one asked for; render_scene therefore measures the probe from the mask.
    const int x0 = static_cast<int>(std::nearbyint(cx - radius));
    const int y0 = static_cast<int>(std::nearbyint(cy - radius));
    const int x1 = static_cast<int>(std::nearbyint(cx + radius));
    const int y1 = static_cast<int>(std::nearbyint(cy + radius));
    // The shift of 1 makes OpenCV read these numbers as half pixels, so a centre between two
    // pixels stays exact. Extremes 6 and 15 give a centre of 21 halves, 10.5, and a half-axis of 9
    // halves, 4.5.
    cv::ellipse(mask, cv::Point(x0 + x1, y0 + y1), cv::Size(x1 - x0, y1 - y0), 0, 0, 360, cv::Scalar(255),
                cv::FILLED, cv::LINE_8, 1);
    return mask;
}

// Fills the per-pixel maps first, then places the probe, which needs the finished subject mask for
// its overlap check, and renders captures last because they draw from both. Without captures the
// scene is still complete, and render_capture can be called on it later.
RenderedScene render_scene(const RenderSpec& spec_in, bool with_captures) {
    if (spec_in.width < 1 || spec_in.height < 1) throw std::invalid_argument("render_scene: empty image size");
    if (spec_in.lights.empty()) throw std::invalid_argument("render_scene: no lights");
    RenderedScene scene;
    scene.spec = spec_in;
    for (Vec3& l : scene.spec.lights) l = normalized(l);
    // From here on the normalised copy is read rather than the caller's spec, so that a dot
    // product with a light is the shade itself.
    const RenderSpec& spec = scene.spec;
    const int W = spec.width, H = spec.height;

    scene.normals.create(H, W, CV_64FC3);
    scene.albedo.create(H, W, CV_64FC3);
    scene.height = cv::Mat::zeros(H, W, CV_64FC1);
    // This has to start at zero: the loop below writes it only at subject pixels, whereas the
    // other three maps get a value at every pixel.
    scene.subject_mask = cv::Mat::zeros(H, W, CV_8UC1);
    // Rows are independent, so splitting them over threads changes no bit.
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            for (int x = 0; x < W; ++x) {
                Vec3 n{0.0, 0.0, 1.0};
                double z = 0.0;
                bool subject = false;
                // Later kinds paint over earlier ones: plane/bowls, then reliefs, then spheres.
                for (const PlaneBowlShape& p : spec.plane_bowls) {
                    if (!in_disc(x, y, p.cx, p.cy, p.radius)) continue;
                    // The gradient of the height formula below. With bowl = 0.01 and no tilt, a
                    // pixel 10 to the right of the centre has slope 0.2, height 1 and a normal of
                    // about (-0.196, 0, 0.981).
                    n = unit_from_gradient(p.gx + 2.0 * p.bowl * (x - p.cx), p.gy + 2.0 * p.bowl * (y - p.cy));
                    const double dx = x - p.cx, dy = y - p.cy;
                    z = p.gx * dx + p.gy * dy + p.bowl * (dx * dx + dy * dy);
                    subject = true;
                }
                // The height functions are called from several threads at once, so they must not
                // change shared state. A relief without a function is skipped and leaves what was
                // painted before it.
                for (const ReliefShape& r : spec.reliefs) {
                    if (!in_disc(x, y, r.cx, r.cy, r.radius) || !r.height) continue;
                    // Central differences with a step far below a pixel. Near the rim they sample
                    // up to 0.001 pixel outside the disc, so a height function must be defined
                    // slightly beyond its radius.
                    const double e = 1e-3;
                    const double hx = (r.height(x + e, y) - r.height(x - e, y)) / (2 * e);
                    const double hy = (r.height(x, y + e) - r.height(x, y - e)) / (2 * e);
                    n = unit_from_gradient(hx, hy);
                    z = r.height(x, y);
                    subject = true;
                }
                for (const SphereShape& s : spec.spheres) {
                    const double u = (x - s.cx) / s.radius, v = (y - s.cy) / s.radius;
                    const double z2 = 1.0 - u * u - v * v;
                    // Outside the disc z2 is negative. The negated test also skips NaN, so a
                    // sphere of radius 0 paints nothing. Inside, u = 0.6 and v = 0 give z2 = 0.64
                    // and the normal (0.6, 0, 0.8); at the very rim the normal lies in the image
                    // plane.
                    if (!(z2 >= 0)) continue;
                    n = {u, v, std::sqrt(z2)};
                    z = s.radius * n[2];
                    subject = true;
                }
                Vec3 a = background_albedo(spec.background, x, y);
                // The card changes only the albedo: its pixels keep the flat normal unless a shape
                // covers them, and they do not count as subject. Any subject pixel replaces the
                // card's colour just below.
                if (spec.probe && spec.probe->card_half_side > 0 &&
                    std::abs(x - spec.probe->cx) <= spec.probe->card_half_side &&
                    std::abs(y - spec.probe->cy) <= spec.probe->card_half_side) {
                    a = {spec.probe->card_albedo, spec.probe->card_albedo, spec.probe->card_albedo};
                }
                if (subject) {
                    a = spec.albedo == AlbedoKind::Uniform ? spec.albedo_rgb : pattern_albedo(spec, x, y);
                    scene.subject_mask.at<uint8_t>(y, x) = 255;
                }
                scene.normals.at<cv::Vec3d>(y, x) = {n[0], n[1], n[2]};
                scene.height.at<double>(y, x) = z;
                scene.albedo.at<cv::Vec3d>(y, x) = {a[0], a[1], a[2]};
            }
        }
    });

    if (spec.probe) {
        const ProbeSpec& p = *spec.probe;
        if (!(p.radius > 0)) throw std::invalid_argument("render_scene: probe radius must be positive");
        // Pixel centres run from 0 to W - 1 and H - 1, so these are the last positions the circle
        // may touch.
        if (p.cx - p.radius < 0 || p.cy - p.radius < 0 || p.cx + p.radius > W - 1 || p.cy + p.radius > H - 1)
            throw std::invalid_argument("render_scene: the probe circle must lie inside the image");
        scene.probe_mask = circle_mask(W, H, p.cx, p.cy, p.radius);
        cv::Mat overlap;
        cv::bitwise_and(scene.probe_mask, scene.subject_mask, overlap);
        if (cv::countNonZero(overlap) > 0)
            throw std::invalid_argument("render_scene: the probe circle overlaps the subject");
        const cv::Rect box = cv::boundingRect(scene.probe_mask);
        if (box.width < 3 || box.height < 3) throw std::invalid_argument("render_scene: probe too small");
        // The truth is measured from the drawn mask, not copied from the spec, because the mask's
        // edges were rounded to whole pixels.
        ProbeTruth t;
        t.crop_box = box;
        // The box's last column is x + width - 1. A box at x = 10 with width 21 covers 10 to 30,
        // which gives a centre of 20 and a radius of 10.
        t.cx = (box.x + (box.x + box.width) - 1) / 2.0;
        t.cy = (box.y + (box.y + box.height) - 1) / 2.0;
        t.radius = (std::max(box.width, box.height) - 1) / 2.0;
        for (const Vec3& l : spec.lights) {
            // The highlight goes where the sphere's normal equals the light direction, unlike
            // sphere_specular_spot, which uses the half vector. At radius 80, a light at 35
            // degrees elevation lands about 65.5 pixels from the centre. Lights at or below the
            // image plane get placeholders, so that index k still belongs to light k in both
            // lists.
            if (l[2] > 0) {
                const cv::Point2d hl(t.cx + t.radius * l[0], t.cy + t.radius * l[1]);
                t.highlights.push_back(hl);
                t.preview_highlights.emplace_back(hl.x - box.x, hl.y - box.y);
            } else {
                t.highlights.emplace_back(kNaN, kNaN);
                t.preview_highlights.emplace_back(-1.0, -1.0);
            }
        }
        scene.probe = t;
    }

    if (with_captures) {
        scene.captures.reserve(spec.lights.size());
        for (size_t k = 0; k < spec.lights.size(); ++k) scene.captures.push_back(render_capture(scene, k));
    }
    return scene;
}

// Layers are applied in a fixed order: diffuse shade, shadow bands, specular spots, vignette,
// probe, patches. Shadows do not dim the spots, while the probe and the patches overwrite what
// lies under them and so escape shadows and vignette. Values may exceed 1 here; encode_linear
// clips them.
cv::Mat render_capture(const RenderedScene& scene, size_t k) {
    const RenderSpec& spec = scene.spec;
    if (k >= spec.lights.size()) throw std::out_of_range("render_capture: no such light");
    const int W = spec.width, H = spec.height;
    const Vec3& l = spec.lights[k];
    cv::Mat img(H, W, CV_64FC3);
    cv::parallel_for_(cv::Range(0, H), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const cv::Vec3d* n = scene.normals.ptr<cv::Vec3d>(y);
            const cv::Vec3d* a = scene.albedo.ptr<cv::Vec3d>(y);
            cv::Vec3d* out = img.ptr<cv::Vec3d>(y);
            for (int x = 0; x < W; ++x) {
                // Surfaces turned away from the light become black instead of negative. Shapes
                // cast no shadows on each other; shadow bands stand in for that.
                const double s = std::max(dot({n[x][0], n[x][1], n[x][2]}, l), 0.0);
                out[x] = {a[x][0] * s, a[x][1] * s, a[x][2] * s};
            }
        }
    });
    const cv::Rect frame(0, 0, W, H);
    for (const ShadowBand& b : spec.shadow_bands) {
        if (b.capture != static_cast<int>(k)) continue;
        // The band is clipped to the frame, and the region is a view, so scaling it changes img
        // itself. Where two bands of factor 0.5 overlap, the factors multiply to 0.25.
        cv::Mat roi = img(b.area & frame);
        roi *= b.factor;
    }
    for (const SpecularSpot& s : spec.specular_spots) {
        if (s.capture != static_cast<int>(k)) continue;
        // The spot is cut at three sigma, where it has fallen to about 1.1 % of its strength. The
        // bounds are clipped to the image, so a spot entirely outside gives empty loops.
        const double reach = 3.0 * s.sigma;
        const int x0 = std::max(0, static_cast<int>(std::floor(s.x - reach)));
        const int x1 = std::min(W - 1, static_cast<int>(std::ceil(s.x + reach)));
        const int y0 = std::max(0, static_cast<int>(std::floor(s.y - reach)));
        const int y1 = std::min(H - 1, static_cast<int>(std::ceil(s.y + reach)));
        for (int y = y0; y <= y1; ++y) {
            for (int x = x0; x <= x1; ++x) {
                const double d2 = (x - s.x) * (x - s.x) + (y - s.y) * (y - s.y);
                // Skips the corners of the square, so the cut-off is round.
                if (d2 > reach * reach) continue;
                const double add = s.strength * std::exp(-d2 / (2 * s.sigma * s.sigma));
                cv::Vec3d& p = img.at<cv::Vec3d>(y, x);
                p = {p[0] + add, p[1] + add, p[2] + add};
            }
        }
    }
    if (spec.vignette && spec.vignette->apply_to_captures) {
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) img.at<cv::Vec3d>(y, x) *= vignette_factor(*spec.vignette, W, H, x, y);
    }
    if (spec.probe && scene.probe) {
        const ProbeSpec& p = *spec.probe;
        const ProbeTruth& t = *scene.probe;
        const cv::Point2d hl = t.highlights[k];
        const bool lit = !std::isnan(hl.x);
        // The level is 1 at the highlight and falls to the body level as a Gaussian: with a body
        // of 0.05, one sigma away gives 0.05 + 0.95 * 0.607, about 0.63. Beyond four sigma, where
        // the term is under 0.04 %, the plain body level is used.
        const auto sphere_level = [&](int x, int y) {
            double v = p.body_level;
            if (lit) {
                const double d2 = (x - hl.x) * (x - hl.x) + (y - hl.y) * (y - hl.y);
                const double sig = p.highlight_sigma;
                if (d2 <= 16 * sig * sig) v = p.body_level + (1.0 - p.body_level) * std::exp(-d2 / (2 * sig * sig));
            }
            return v;
        };
        if (p.soft_rim) {
            // Coverage of each pixel square by the disc, sampled 8 x 8; the squares of the
            // box's outer ring of pixels can reach into it.
            const double edge = t.radius + 0.5;
            const cv::Rect reach = cv::Rect(t.crop_box.x - 1, t.crop_box.y - 1, t.crop_box.width + 2,
                                            t.crop_box.height + 2) & cv::Rect(0, 0, W, H);
            constexpr int N = 8;
            for (int y = reach.y; y < reach.y + reach.height; ++y) {
                for (int x = reach.x; x < reach.x + reach.width; ++x) {
                    const double d = std::hypot(x - t.cx, y - t.cy);
                    double covered = 1.0;
                    // Half the diagonal of a pixel square is about 0.707, so pixels more than 0.75
                    // from the edge are wholly outside or wholly inside and need no sampling.
                    if (d > edge + 0.75) {
                        continue;
                    } else if (d > edge - 0.75) {
                        int inside = 0;
                        for (int a = 0; a < N; ++a) {
                            for (int b = 0; b < N; ++b) {
                                // The samples sit at the centres of an 8 x 8 grid over the pixel
                                // square, from -0.4375 to +0.4375 around the pixel's centre.
                                const double px = x - 0.5 + (a + 0.5) / N - t.cx;
                                const double py = y - 0.5 + (b + 0.5) / N - t.cy;
                                inside += px * px + py * py <= edge * edge ? 1 : 0;
                            }
                        }
                        if (inside == 0) continue;
                        covered = static_cast<double>(inside) / (N * N);
                    }
                    const double v = sphere_level(x, y);
                    cv::Vec3d& out = img.at<cv::Vec3d>(y, x);
                    // The rim mixes the probe with whatever was rendered behind it. At 48 of 64
                    // samples, a level of 0.05 over a background of 0.6 gives 0.75 * 0.05 + 0.25 *
                    // 0.6 = 0.1875.
                    out = {covered * v + (1.0 - covered) * out[0], covered * v + (1.0 - covered) * out[1],
                           covered * v + (1.0 - covered) * out[2]};
                }
            }
        } else {
            for (int y = t.crop_box.y; y < t.crop_box.y + t.crop_box.height; ++y) {
                for (int x = t.crop_box.x; x < t.crop_box.x + t.crop_box.width; ++x) {
                    // With a hard rim the mask alone decides, so the painted pixels are exactly
                    // those of probe_mask.
                    if (!scene.probe_mask.at<uint8_t>(y, x)) continue;
                    const double v = sphere_level(x, y);
                    img.at<cv::Vec3d>(y, x) = {v, v, v};
                }
            }
        }
    }
    // Painted last, so each capture holds exact black and white whatever its light or vignette.
    if (spec.black_white_patches) {
        // The side is limited to the image so that both rectangles fit. If they meet in a narrow
        // image, white covers black.
        const int ps = std::min({spec.patch_size, W, H});
        img(cv::Rect(0, 0, ps, ps)).setTo(cv::Scalar::all(0.0));
        img(cv::Rect(W - ps, 0, ps, ps)).setTo(cv::Scalar::all(1.0));
    }
    return img;
}

// Maps linear values to integer codes as top * v^gamma. `gamma` is the exponent itself, not its
// inverse, so values above 1 darken: with gamma 2 and 8 bits, 0.5 becomes 0.25 * 255 = 63.75 and
// is stored as 64.
cv::Mat encode_linear(const cv::Mat& linear_rgb, int depth_bits, double gamma) {
    if (linear_rgb.type() != CV_64FC3) throw std::invalid_argument("encode_linear: CV_64FC3 input expected");
    if (depth_bits != 8 && depth_bits != 16) throw std::invalid_argument("encode_linear: depth 8 or 16");
    const double top = depth_bits == 8 ? 255.0 : 65535.0;
    cv::Mat out(linear_rgb.rows, linear_rgb.cols, depth_bits == 8 ? CV_8UC3 : CV_16UC3);
    cv::parallel_for_(cv::Range(0, linear_rgb.rows), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const double* in = linear_rgb.ptr<double>(y);
            for (int i = 0; i < linear_rgb.cols * 3; ++i) {
                double v = in[i];
                // NaN has to be caught before the clamp, which would pass it on, and converting
                // NaN to an integer is undefined.
                v = std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0);
                // Skipping the power at gamma 1 leaves linear values untouched by its rounding.
                if (gamma != 1.0) v = std::pow(v, gamma);
                const double code = std::nearbyint(top * v);
                if (depth_bits == 8)
                    out.ptr<uint8_t>(y)[i] = static_cast<uint8_t>(code);
                else
                    out.ptr<uint16_t>(y)[i] = static_cast<uint16_t>(code);
            }
        }
    });
    return out;
}

cv::Mat encode_normals16(const cv::Mat& normals) {
    if (normals.type() != CV_64FC3) throw std::invalid_argument("encode_normals16: CV_64FC3 input expected");
    cv::Mat out(normals.rows, normals.cols, CV_16UC3);
    for (int y = 0; y < normals.rows; ++y) {
        const double* in = normals.ptr<double>(y);
        uint16_t* o = out.ptr<uint16_t>(y);
        for (int i = 0; i < normals.cols * 3; ++i) {
            const double v = in[i];
            // Maps -1 to 0, 0 to 32767 and 1 to 65534, dropping fractions instead of rounding
            // them; 65535 is not produced. A NaN component becomes 0, the same code as -1.
            o[i] = std::isnan(v) ? 0 : static_cast<uint16_t>(std::trunc((std::clamp(v, -1.0, 1.0) + 1.0) * 32767.0));
        }
    }
    return out;
}

// Turns an upright image into the pixels a file with this tag has to hold, the inverse of what a
// viewer does when it applies the tag. Orientations 5 to 8 swap width and height, so 1920 x 1440
// is stored as 1440 x 1920.
cv::Mat to_stored_orientation(const cv::Mat& upright, int orientation) {
    cv::Mat out;
    switch (orientation) {
        case 1: out = upright.clone(); break;
        case 2: cv::flip(upright, out, 1); break;
        case 3: cv::flip(upright, out, -1); break;
        case 4: cv::flip(upright, out, 0); break;
        case 5: cv::transpose(upright, out); break;
        // A viewer turns tag 6 clockwise, so the stored pixels are turned the other way; case 8 is
        // the opposite pair.
        case 6: cv::rotate(upright, out, cv::ROTATE_90_COUNTERCLOCKWISE); break;
        case 7: {
            cv::Mat t;
            cv::transpose(upright, t);
            // A transpose followed by a half turn mirrors over the other diagonal. That operation
            // is its own inverse, as are those of cases 2 to 5.
            cv::flip(t, out, -1);
            break;
        }
        case 8: cv::rotate(upright, out, cv::ROTATE_90_CLOCKWISE); break;
        default: throw std::invalid_argument("EXIF orientation must be 1 to 8");
    }
    return out;
}

std::string capture_suffix(CaptureFormat format) {
    switch (format) {
        case CaptureFormat::Png8:
        case CaptureFormat::Png16: return ".png";
        case CaptureFormat::Jpeg8: return ".jpg";
        case CaptureFormat::Tiff16: return ".tif";
    }
    return "";
}

// Only records the orientation: the pixels must already be in stored order, as
// to_stored_orientation returns them. 0 writes no tag.
void write_rgb_image(const fs::path& path, const cv::Mat& rgb, CaptureFormat format, int exif_orientation,
                     int jpeg_quality) {
    if (rgb.channels() != 3) throw std::invalid_argument("write_rgb_image: RGB image expected");
    // Checked here because the writers below silently leave out the tag for a value outside 1 to
    // 8.
    if (exif_orientation != 0 && (exif_orientation < 1 || exif_orientation > 8))
        throw std::invalid_argument("EXIF orientation must be 1 to 8");
    if (format == CaptureFormat::Tiff16)
        write_tiff(path, rgb, exif_orientation);
    else
        encode_png_or_jpeg(path, rgb, format, exif_orientation, jpeg_quality);
}

// Keeps the values unscaled and unclipped, so negative normal components and heights in pixels
// survive, at float precision.
void write_float_tiff(const fs::path& path, const cv::Mat& rgb) {
    cv::Mat f;
    rgb.convertTo(f, CV_32F);
    write_tiff(path, f, 0);
}

// Writes the captures first, then the optional flats, masks and truth, and returns only the
// capture paths, in light order. The option checks come before anything is created, so a bad
// combination leaves no folder behind. Masks and ground truth are written upright, even when the
// captures are stored turned.
std::vector<fs::path> write_dataset(const fs::path& folder, const RenderedScene& scene, const WriteOptions& options) {
    const RenderSpec& spec = scene.spec;
    if (options.exif_orientation != 0 && (options.exif_orientation < 1 || options.exif_orientation > 8))
        throw std::invalid_argument("EXIF orientation must be 1 to 8");
    if (options.flat_calibration && !spec.vignette)
        throw std::invalid_argument("flat-surface photos need a vignette in the render spec");
    fs::create_directories(folder);
    const int bits = depth_bits(options.format);
    const std::string suffix = capture_suffix(options.format);
    auto store = [&](const fs::path& path, const cv::Mat& linear) {
        cv::Mat codes = encode_linear(linear, bits, options.gamma);
        if (options.exif_orientation != 0) codes = to_stored_orientation(codes, options.exif_orientation);
        write_rgb_image(path, codes, options.format, options.exif_orientation, options.jpeg_quality);
    };

    std::vector<fs::path> paths;
    for (size_t k = 0; k < spec.lights.size(); ++k) {
        const fs::path path = folder / indexed_name(options.capture_prefix, k + 1, suffix);
        // Ready captures are used only when there is one per light. Otherwise each is rendered as
        // needed and released after writing, so a large scene need not hold all its images in
        // memory.
        store(path, scene.captures.size() == spec.lights.size() ? scene.captures[k] : render_capture(scene, k));
        paths.push_back(path);
    }
    if (options.flat_calibration) {
        const fs::path flats = folder / "flat_calibration";
        fs::create_directories(flats);
        const VignetteSpec& v = *spec.vignette;
        for (size_t k = 0; k < spec.lights.size(); ++k) {
            cv::Mat flat(spec.height, spec.width, CV_64FC3);
            // A flat surface facing the camera has the normal (0, 0, 1), so its shade is the
            // light's z: 0.5 for a light 30 degrees up, black for one from behind. The vignette is
            // applied here even when the captures were rendered without it.
            const double lz = std::max(spec.lights[k][2], 0.0);
            const cv::Vec3d lit(v.flat_albedo[0] * lz, v.flat_albedo[1] * lz, v.flat_albedo[2] * lz);
            for (int y = 0; y < spec.height; ++y)
                for (int x = 0; x < spec.width; ++x)
                    flat.at<cv::Vec3d>(y, x) = lit * vignette_factor(v, spec.width, spec.height, x, y);
            store(flats / indexed_name("FLAT_", k + 1, suffix), flat);
        }
    }
    if (options.object_mask) {
        // A copy, because the full subject mask is still written with the ground truth below.
        cv::Mat capture_mask = scene.subject_mask.clone();
        const double f = options.object_mask_sphere_fraction;
        for (const SphereShape& s : spec.spheres) {
            for (int y = 0; y < spec.height; ++y)
                for (int x = 0; x < spec.width; ++x) {
                    const double u = (x - s.cx) / s.radius, v = (y - s.cy) / s.radius;
                    // Clears the ring between the fraction f and the sphere's rim. With f = 0.9, a
                    // pixel at 0.95 of the radius has 0.9025 > 0.81 and is removed; what is left
                    // of the sphere tilts at most about 64 degrees from the viewer. With f = 1
                    // nothing is removed.
                    if (u * u + v * v <= 1.0 && u * u + v * v > f * f) capture_mask.at<uint8_t>(y, x) = 0;
                }
        }
        write_png_gray(folder / "object_mask.png", capture_mask);
    }
    if (options.probe_mask && scene.probe) write_png_gray(folder / "probe_mask.png", scene.probe_mask);

    if (options.ground_truth) {
        const fs::path gt = folder / "ground_truth";
        fs::create_directories(gt);
        write_float_tiff(gt / "normals.tif", scene.normals);
        write_float_tiff(gt / "albedo.tif", scene.albedo);
        write_float_tiff(gt / "height.tif", scene.height);
        write_png_gray(gt / "subject_mask.png", scene.subject_mask);

        // The ordered type keeps keys in insertion order, so the file reads in the order written
        // here.
        nlohmann::ordered_json j;
        j["width"] = spec.width;
        j["height"] = spec.height;
        j["format"] = format_name(options.format);
        j["gamma"] = options.gamma;
        j["exif_orientation"] = options.exif_orientation;
        nlohmann::ordered_json captures = nlohmann::ordered_json::array();
        for (const fs::path& p : paths) captures.push_back(p.filename().string());
        j["captures"] = captures;
        nlohmann::ordered_json lights = nlohmann::ordered_json::array();
        for (const Vec3& l : spec.lights) lights.push_back({l[0], l[1], l[2]});
        j["lights"] = lights;
        nlohmann::ordered_json spheres = nlohmann::ordered_json::array();
        for (const SphereShape& s : spec.spheres) spheres.push_back({{"cx", s.cx}, {"cy", s.cy}, {"radius", s.radius}});
        j["spheres"] = spheres;
        nlohmann::ordered_json reliefs = nlohmann::ordered_json::array();
        for (const ReliefShape& r : spec.reliefs) reliefs.push_back({{"cx", r.cx}, {"cy", r.cy}, {"radius", r.radius}});
        j["reliefs"] = reliefs;
        nlohmann::ordered_json bowls = nlohmann::ordered_json::array();
        for (const PlaneBowlShape& p : spec.plane_bowls)
            bowls.push_back({{"cx", p.cx}, {"cy", p.cy}, {"radius", p.radius}, {"gx", p.gx}, {"gy", p.gy}, {"bowl", p.bowl}});
        j["plane_bowls"] = bowls;
        if (scene.probe) {
            const ProbeTruth& t = *scene.probe;
            nlohmann::ordered_json probe;
            probe["center"] = {t.cx, t.cy};
            probe["radius"] = t.radius;
            // Stored as corners, with right and bottom exclusive: x = 10 and width 21 give 10 and
            // 31.
            probe["crop_box"] = {t.crop_box.x, t.crop_box.y, t.crop_box.x + t.crop_box.width,
                                 t.crop_box.y + t.crop_box.height};
            nlohmann::ordered_json hl = nlohmann::ordered_json::array();
            nlohmann::ordered_json pv = nlohmann::ordered_json::array();
            for (size_t k = 0; k < t.highlights.size(); ++k) {
                // JSON has no NaN, so an unlit highlight is written as an explicit null, while its
                // preview entry stays (-1, -1). Both arrays keep one entry per light.
                if (std::isnan(t.highlights[k].x))
                    hl.push_back(nullptr);
                else
                    hl.push_back({t.highlights[k].x, t.highlights[k].y});
                pv.push_back({t.preview_highlights[k].x, t.preview_highlights[k].y});
            }
            probe["highlights"] = hl;
            probe["preview_highlights"] = pv;
            j["probe"] = probe;
        } else {
            // The key is present without a probe too, so a reader can tell "none" from a missing
            // field.
            j["probe"] = nullptr;
        }
        const std::string text = j.dump(2) + "\n";
        write_bytes(gt / "truth.json", text.data(), text.size());
    }
    return paths;
}

RenderSpec sample_spec() {
    RenderSpec s;
    // The probe selection shows this frame at 1333 x 1000, where its circle suggestion looks for
    // radii of 12 to 60 pixels: the probe's 80 pixels show as 55.6. The suggestion allows a
    // probe at most 6 % of the shorter side, and the probe calibration finds each highlight on
    // the nearest preview pixel, which at radius 80 is 1.25 degrees for the lights at 35
    // degrees elevation (more on smaller probes). Whether every light then lands within 1 degree
    // depends on where the highlights fall on that grid: of the radii 30 to 80, only 80 does
    // for these lights (the largest error is 0.94 degrees), so the frame is large enough to hold
    // it.
    s.width = 1920;
    s.height = 1440;
    // Twelve lights: indices 0 to 5 at 35 degrees elevation, 6 to 11 at 60 degrees and turned by
    // 30 degrees.
    s.lights = ring_lights({35.0, 60.0}, 6);
    // The shapes must stay clear of the probe or render_scene throws. The sphere spans columns 150
    // to 1050, the relief columns 1110 to 1770 from row 570 down, and the probe's card ends at row
    // 398.
    s.spheres = {SphereShape{600, 780, 450}};
    s.reliefs = {default_relief(1440, 900, 330)};
    s.albedo = AlbedoKind::Pattern;
    s.albedo_pattern_period = 288;
    s.background = BackgroundKind::Textured;
    // Against the dark textured background alone, the sphere's outline is too faint for the
    // suggestion's edge detector in the captures lit from low, and a hard-edged disc is found
    // at some placements only: the probe stands on a grey card and its rim is soft, as a lens
    // renders it.
    s.probe = ProbeSpec{1680, 270, 80, 0.05, 1.5, true, 128, 0.8};
    s.black_white_patches = true;
    s.patch_size = 24;
    return s;
}

WriteOptions sample_write_options() {
    WriteOptions o;
    // Sixteen bits keep dark tones apart after the exponent below: a linear 0.05 becomes code 90
    // of 65535, but would round to 0 in 8 bits.
    o.format = CaptureFormat::Png16;
    o.gamma = 2.2;
    // Without it one grazing rim pixel takes the top of the displacement's range and the rest
    // of the map lies within a few hundredths of mid grey.
    o.object_mask_sphere_fraction = 0.9;
    return o;
}

}  // namespace morvane_capture::testing
