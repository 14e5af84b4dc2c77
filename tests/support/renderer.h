#pragma once
// Synthetic capture datasets with a known answer.
//
// A scene is a subject (sphere, height-field relief, tilted plane with a bowl, or several of
// them side by side) seen orthographically from above, a background plane, and optionally a
// mirror probe sphere, under a list of distant lights. Everything is computed in double
// precision with plain loops, so a scene is the same bits on every run and every thread count.
//
// Conventions (those of the processing core):
// - Image axes: pixel (column x, row y), origin at the top-left pixel; a position (x, y) in
//   this file is in pixel-index units, so the pixel (x, y) sits at position (x, y).
// - Directions: x right, y down, z toward the camera. A subject sphere of centre (cx, cy) and
//   radius r has at pixel (x, y) the normal ((x-cx)/r, (y-cy)/r, sqrt(1 - ...)).
//   A height field z = h(x, y) has the normal (-dh/dx, -dh/dy, 1) normalised.
//   Where there is no subject the truth normal is (0, 0, 1).
// - Shading is Lambertian: linear RGB = albedo * max(n . l, 0) for a unit light l, with
//   n . l evaluated as (n_x l_x + n_y l_y) + n_z l_z; the background is a plane facing the
//   camera, so it gets albedo * max(l_z, 0). With a grey albedo (R = G = B = v) the system's
//   capture intensity, (0.2989 R^2 + 0.587 G^2 + 0.114 B^2)^(1/2), is sqrt(0.9999) * v.
//   Then, in this order: cast-shadow bands multiply, specular spots add, the vignette
//   multiplies, the probe sphere is painted over, the black/white patches are painted over.
// - Probe: a mirror sphere whose highlight for light l sits where the probe's normal equals l
//   (not the mirror reflection): at (cx + r*l_x, cy + r*l_y). The probe sphere is dark
//   (`body_level`) with a Gaussian highlight of peak 1.0 there.
//   The probe tools' preview is the mask's bounding box, side = 2r + 1 for integer geometry;
//   reading a preview position p back as (p - side/2) / (side/2) therefore carries an offset
//   of half a preview pixel against the rendered direction.
// - Encoding: a stored code is nearbyint(max_code * clamp(v, 0, 1)^gamma) for a linear value
//   v, with max_code 255 or 65535 (so gamma 2.2 stores v^2.2, the inverse of the system's
//   capture intensity power 1/gamma). JPEG adds its own loss.
// - EXIF orientation N (1..8): the stored pixels are the upright scene transformed by the
//   inverse of N, so a reader that applies N gets the upright scene back; masks and the ground
//   truth are always upright and carry no orientation.
//
// Dataset folder written by write_dataset:
//   IMG_0001.<ext> ... one capture per light, in light order (names sort in that order)
//   object_mask.png    8-bit grey, 255 on the subject, 0 elsewhere (if options say so)
//   probe_mask.png     8-bit grey, the probe circle filled as the probe tools draw it
//   flat_calibration/FLAT_0001.<ext> ... optional: a flat plane under each light, vignetted,
//                      encoded like the captures
//   ground_truth/truth.json   lights, capture names, probe geometry, highlight positions,
//                             sizes, gamma, format, orientation, subject shapes (JSON)
//   ground_truth/normals.tif  32-bit float RGB TIFF: (n_x, n_y, n_z) per pixel, upright
//   ground_truth/albedo.tif   32-bit float RGB TIFF: linear albedo per pixel, upright
//   ground_truth/height.tif   32-bit float one-channel TIFF: the height field, upright
//   ground_truth/subject_mask.png  8-bit grey, 255 on the subject
// Decoding note: OpenCV 4.6 turns TIFF files upright by their orientation tag whatever the
// imread flags (IMREAD_UNCHANGED included); PNG (eXIf) and JPEG (APP1) only when the flags
// are not IMREAD_UNCHANGED and lack IMREAD_IGNORE_ORIENTATION.
// The sub-folder ground_truth is ignored by dataset discovery (it lists only the top level
// and flat_calibration).
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace morvane_capture::testing {

using Vec3 = std::array<double, 3>;

/// Unit vector of `v` (v / |v|).
Vec3 normalized(const Vec3& v);

/// Unit light directions on rings of equal elevation above the image plane.
/// Ring i has `per_ring` lights at azimuths (j + i/2) * 360/per_ring degrees, azimuth measured
/// from +x toward +y (down): l = (cos e cos a, cos e sin a, sin e). Ordered ring by ring.
std::vector<Vec3> ring_lights(const std::vector<double>& elevations_degrees, int per_ring);

struct SphereShape {
    double cx = 48, cy = 48, radius = 40;
};

/// A height field over a disc; outside the disc the relief is not part of the subject.
struct ReliefShape {
    double cx = 0, cy = 0, radius = 0;
    /// Height in pixels at (x, y); normals come from central differences of step 1e-3 px.
    /// Called from several threads at once: it must not keep state.
    std::function<double(double x, double y)> height;
};
/// A smooth relief of three bumps and a ripple filling the disc, for samples and tests.
ReliefShape default_relief(double cx, double cy, double radius);

/// h = gx*(x-cx) + gy*(y-cy) + bowl*((x-cx)^2 + (y-cy)^2) inside a disc (analytic normals).
struct PlaneBowlShape {
    double cx = 0, cy = 0, radius = 0;
    double gx = 0.2, gy = -0.1;  // plane slope
    double bowl = 0.002;         // curvature of the bowl
};

enum class AlbedoKind {
    Uniform,  // `albedo_rgb` everywhere on the subject
    Pattern,  // a smooth colour pattern, every channel within [0.45, 0.8]
};

enum class BackgroundKind {
    Black,     // albedo 0
    Textured,  // a deterministic grey/colour texture (checks plus blocky noise), albedo within [0.1, 0.5]
};

/// Multiplies one capture's linear values inside a rectangle (all content: subject and background).
struct ShadowBand {
    int capture = 0;
    cv::Rect area;
    double factor = 0.1;
};

/// Adds strength * exp(-d^2 / (2 sigma^2)) to every channel of one capture within 3 sigma.
struct SpecularSpot {
    int capture = 0;
    double x = 0, y = 0;
    double sigma = 2.0;
    double strength = 0.5;
};
/// The spot a shiny sphere shows for `light` seen from the camera: where its normal is the
/// half vector of the light and the view direction (0, 0, 1).
SpecularSpot sphere_specular_spot(const SphereShape& sphere, const Vec3& light, int capture,
                                  double sigma = 2.0, double strength = 0.5);

struct ProbeSpec {
    /// Choose integers for cx, cy and radius: the mask then reads back as exactly this geometry.
    double cx = 0, cy = 0, radius = 0;
    double body_level = 0.05;      // linear grey of the sphere outside the highlight
    double highlight_sigma = 1.5;  // pixels
    /// The rim as a lens renders it: each pixel takes the fraction of its area that the disc
    /// covers, the disc being the one the mask's pixels tile (radius + 0.5), over the
    /// background. Off: the mask's pixels are the sphere, the others the background.
    bool soft_rim = false;
    /// A matte grey card behind the probe: a square of this half side centred on the probe
    /// (0: none), part of the background (normal (0, 0, 1), albedo `card_albedo`), so a dark
    /// background does not hide the sphere's outline. A subject in front of it hides it.
    double card_half_side = 0;
    double card_albedo = 0.8;
};

/// Flat-surface photos and the matching fall-off of the captures.
struct VignetteSpec {
    /// Linear factor 1 - strength * (d / d_max)^2, d from the image centre ((W-1)/2, (H-1)/2),
    /// d_max the distance to a corner.
    double strength = 0.3;
    bool apply_to_captures = true;
    /// Plane of the flat photos: flat_albedo * max(l_z, 0) * factor per channel
    /// (give distinct channels for a tinted flat).
    Vec3 flat_albedo{0.9, 0.9, 0.9};
};

struct RenderSpec {
    int width = 96;
    int height = 96;
    std::vector<Vec3> lights;  // normalised by render_scene
    std::vector<SphereShape> spheres;
    std::vector<ReliefShape> reliefs;
    std::vector<PlaneBowlShape> plane_bowls;
    AlbedoKind albedo = AlbedoKind::Uniform;
    Vec3 albedo_rgb{0.8, 0.8, 0.8};
    double albedo_pattern_period = 48;  // pixels
    BackgroundKind background = BackgroundKind::Black;
    std::vector<ShadowBand> shadow_bands;
    std::vector<SpecularSpot> specular_spots;
    std::optional<ProbeSpec> probe;
    std::optional<VignetteSpec> vignette;
    /// A black (0) patch at the top-left and a white (1.0, the top code) patch at the top-right
    /// corner of every capture, `patch_size` pixels square: every capture then spans the full
    /// code range, so min/max normalisation is the same for all.
    bool black_white_patches = false;
    int patch_size = 4;
};

/// The probe as the system sees it, from the mask drawn like the probe tools draw it.
struct ProbeTruth {
    double cx = 0, cy = 0, radius = 0;   // geometry read back from probe_mask.png
    cv::Rect crop_box;                   // the mask's bounding box (right/bottom exclusive)
    /// Highlight of light k in image pixels (cx + r l_x, cy + r l_y); NaN when l_z <= 0
    /// (no highlight is drawn then).
    std::vector<cv::Point2d> highlights;
    /// The same position in the probe preview (crop-box origin); a highlight that falls
    /// on a half pixel is equally bright on both neighbours. (-1, -1) when not drawn.
    std::vector<cv::Point2d> preview_highlights;
};

struct RenderedScene {
    RenderSpec spec;           // with normalised lights
    cv::Mat normals;           // CV_64FC3 (x, y, z) unit vectors, (0, 0, 1) off the subject
    /// CV_64FC1 height toward the camera in pixels: sqrt(r^2 - d^2) on a sphere, the height
    /// function on a relief or plane/bowl, 0 off the subject.
    cv::Mat height;
    cv::Mat albedo;            // CV_64FC3 linear RGB albedo (subject and background)
    cv::Mat subject_mask;      // CV_8UC1 255 on the subject
    cv::Mat probe_mask;        // CV_8UC1 255 inside the probe circle (empty without a probe)
    std::optional<ProbeTruth> probe;
    /// CV_64FC3 linear RGB per capture, before gamma and quantisation (not clamped).
    /// Empty when render_scene was asked not to keep them; render_capture computes one.
    std::vector<cv::Mat> captures;

    const std::vector<Vec3>& lights() const { return spec.lights; }
};

/// Computes the truth and, when `with_captures`, every capture's linear image.
/// Throws std::invalid_argument for a size below 1, no light, a zero light vector, or a probe
/// that leaves the image or overlaps the subject.
RenderedScene render_scene(const RenderSpec& spec, bool with_captures = true);

/// The linear image (CV_64FC3, RGB) of capture k, whether or not the scene keeps captures.
cv::Mat render_capture(const RenderedScene& scene, size_t k);

/// The code image of a linear image: CV_8UC3 for depth 8, CV_16UC3 for depth 16, RGB,
/// code = nearbyint(max_code * clamp(v, 0, 1)^gamma).
cv::Mat encode_linear(const cv::Mat& linear_rgb, int depth_bits, double gamma);

/// A normal field (CV_64FC3, x y z) as the system stores normal maps: 16-bit codes
/// trunc((clip(n, -1, 1) + 1) * 32767), so (0, 0, 1) gives (32767, 32767, 65534); NaN gives 0.
/// Write it with write_rgb_image(path, codes, CaptureFormat::Tiff16).
cv::Mat encode_normals16(const cv::Mat& normals);

/// The stored pixels of an upright image for EXIF orientation 1..8 (the inverse transform).
cv::Mat to_stored_orientation(const cv::Mat& upright, int orientation);

enum class CaptureFormat { Png8, Png16, Jpeg8, Tiff16 };
/// ".png", ".jpg" or ".tif".
std::string capture_suffix(CaptureFormat format);

struct WriteOptions {
    CaptureFormat format = CaptureFormat::Png8;
    double gamma = 1.0;
    int jpeg_quality = 95;
    int exif_orientation = 0;  // 0 writes no orientation; 1..8 writes that tag
    std::string capture_prefix = "IMG_";
    bool object_mask = true;       // object_mask.png from the subject mask
    /// object_mask.png leaves out each sphere's rim beyond this fraction of its radius (1: none):
    /// at the grazing rim the normals lie almost in the image plane.
    double object_mask_sphere_fraction = 1.0;
    bool probe_mask = true;        // probe_mask.png when the scene has a probe
    bool flat_calibration = false; // needs spec.vignette
    bool ground_truth = true;      // ground_truth/ folder
};

/// Writes the dataset folder described above (created with its parents). Returns the capture
/// paths in light order. Throws std::runtime_error when a file cannot be written.
std::vector<std::filesystem::path> write_dataset(const std::filesystem::path& folder,
                                                 const RenderedScene& scene,
                                                 const WriteOptions& options = {});

/// Writes one RGB image (CV_8UC3 or CV_16UC3) in `format` (a TIFF keeps the image's depth),
/// with the EXIF orientation tag when `exif_orientation` is 1..8 (JPEG APP1, PNG eXIf chunk,
/// TIFF tag 274). The pixels are written as given.
void write_rgb_image(const std::filesystem::path& path, const cv::Mat& rgb, CaptureFormat format,
                     int exif_orientation = 0, int jpeg_quality = 95);

/// 32-bit float TIFF, RGB or one channel (for the ground truth); values converted from any depth.
void write_float_tiff(const std::filesystem::path& path, const cv::Mat& rgb);

/// The mask image the probe tools write for a circle: box corners rounded half to even,
/// the inscribed ellipse filled with 255.
cv::Mat circle_mask(int width, int height, double cx, double cy, double radius);

/// Scene of the default sample dataset: 1920 x 1440, 12 lights at elevations 35 and 60 degrees,
/// a sphere and a relief on a textured background, a probe sphere on a grey card, black/white
/// patches.
RenderSpec sample_spec();
/// Options of the default sample dataset: 16-bit PNG, gamma 2.2, no light calibration file, a
/// capture mask without the sphere's outer tenth.
WriteOptions sample_write_options();

}  // namespace morvane_capture::testing
