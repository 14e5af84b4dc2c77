// Binding of the pipeline's services seam to the real subsystems.
#include <memory>
#include <string>

#include "morvane_capture/calibration.h"
#include "morvane_capture/dataset_state.h"
#include "morvane_capture/depth.h"
#include "morvane_capture/flatten.h"
#include "morvane_capture/flatten_detail.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/material.h"
#include "morvane_capture/photometric.h"
#include "morvane_capture/pipeline_detail.h"
#include "morvane_capture/preprocessing.h"

namespace morvane_capture::detail {

namespace {

// What the real prepare_flattening hands to the level writer.
struct PreparedLevels {
    PreparedFlattening prepared;
    FlattenExecution execution;
};

// Each member is a lambda that forwards to the subsystem function, repacking arguments where the
// pipeline's request types differ from the subsystem's. Where a later call needs a subsystem's own
// result, the result travels through the pipeline in a type-erased record, and the matching lambda
// casts it back.
PipelineServices make_default_services() {
    PipelineServices s;
    s.validate_options = [](const ProcessingOptions& options) { options.validate(); };
    s.resolve_backend = [](BackendName name) { return resolve_backend(name); };
    s.discover_dataset = [](const fs::path& root) { return discover_dataset(root); };
    s.inspect_dataset_readiness = [](const DatasetManifest& manifest, const fs::path& output_directory) {
        DatasetReadiness readiness = inspect_dataset_readiness(manifest, output_directory);
        // The issues are copied out, not moved, because the whole readiness object, its own list
        // included, moves into the record on the next line for write_dataset_metadata to read.
        std::vector<std::string> issues = readiness.issues;
        return Readiness{std::move(issues), std::move(readiness)};
    };
    s.write_dataset_metadata = [](const DatasetManifest& manifest, const Readiness& readiness) {
        // The cast names exactly the type that inspect_dataset_readiness stored. A Readiness whose
        // record is empty or holds another type throws std::bad_any_cast here. Casting to a
        // reference avoids copying the record.
        return write_dataset_metadata(manifest, std::any_cast<const DatasetReadiness&>(readiness.record));
    };
    s.read_light_calibration = [](const fs::path& path) { return read_light_calibration(path); };
    s.validate_calibration_capture_binding = [](const fs::path& path, const std::vector<fs::path>& images) {
        return validate_calibration_capture_binding(path, images);
    };
    s.calibrate_lights = [](const std::vector<fs::path>& images, const fs::path& probe_mask, const fs::path& light_file,
                            ReportCallback report, std::function<bool()> should_cancel) {
        return calibrate_lights(images, probe_mask, light_file, report, should_cancel);
    };
    s.load_processing_region = [](const fs::path& path, int64_t resolution) {
        return load_processing_region(path, resolution);
    };
    s.solve_photometric_stereo = [](const DatasetManifest& manifest, const LightList& lights,
                                    const SolveRequest& request) {
        PhotometricSolveOptions options;
        options.resolution = request.resolution;
        options.strip_height = request.strip_height;
        options.gamma = request.gamma;
        options.shadow_threshold = request.shadow_threshold;
        options.no_shadow = request.no_shadow;
        options.workers = request.workers;
        options.save_intermediates = request.save_intermediates;
        options.should_cancel = request.should_cancel;
        options.report = request.report;
        // Assigned only when the request carries a region; otherwise the option keeps its default
        // value.
        if (request.processing_region) options.processing_region = *request.processing_region;
        options.pseudo_albedo = request.pseudo_albedo;
        return solve_photometric_stereo(manifest, lights, options);
    };
    s.image_dimensions = [](const fs::path& path) { return image_dimensions(path); };
    // The longer side becomes the resolution and the other follows, truncated but at least 1: 4000
    // by 3000 at 2000 gives 2000 by 1500. A resolution below 1 throws DatasetError, so callers
    // that want no scaling must skip this call.
    s.scaled_dimensions = [](int64_t width, int64_t height, int64_t resolution) {
        return scaled_dimensions(width, height, resolution);
    };
    // Sizes its result by the same rule as scaled_dimensions, so the two agree for the same image
    // and resolution.
    s.scale_image = [](const cv::Mat& image, int64_t resolution) { return scale_image(image, resolution); };
    s.write_tiff16 = [](const fs::path& path, const cv::Mat& rgb) { write_tiff16(path, rgb); };
    s.write_exr = [](const fs::path& path, const cv::Mat& pixels) { write_exr(path, pixels); };
    s.prepare_flattening = [](const fs::path& normal_path, const FlatteningRequest& request) {
        PrepareFlatteningOptions options;
        options.max_long_edge = request.max_long_edge;
        options.reference_processing_shape = request.reference_processing_shape;
        options.reference_crop_box = request.reference_crop_box;
        options.decoded_normal_map = request.decoded_normal;
        // The worker count and cancel check are stored beside the prepared data because the write
        // call receives neither; every level written from this handle uses the values given at
        // preparation. Shared ownership lets copies of the handle refer to one set of levels.
        auto levels = std::make_shared<PreparedLevels>(PreparedLevels{
            prepare_flattening(normal_path, request.reference_path, request.use_reference_as_low_frequency, options),
            FlattenExecution{request.workers, request.should_cancel}});
        // The size is read before the next line moves the pointer away. Braced initialisers run
        // left to right, so reading it inside that list would dereference an already emptied
        // pointer.
        const int64_t rows = levels->prepared.normal_map.rows, cols = levels->prepared.normal_map.cols;
        // The conversion to a pointer to const fixes the type held in the record. The writer's
        // cast must name this same type, since std::any does not convert between pointer types.
        return PreparedFlatteningHandle{std::shared_ptr<const PreparedLevels>(std::move(levels)), rows, cols};
    };
    s.write_prepared_flattened_normal = [](const PreparedFlatteningHandle& handle, int64_t radius,
                                           const fs::path& output, const cv::Mat* output_mask) {
        // This reference points into data owned through the handle, which must therefore stay
        // alive until the write returns.
        const auto& levels = *std::any_cast<const std::shared_ptr<const PreparedLevels>&>(handle.record);
        // A null mask pointer becomes an empty optional. Otherwise the cv::Mat copy duplicates
        // only the header and shares the caller's pixels.
        return write_prepared_flattened_normal(levels.prepared, radius, output,
                                               output_mask ? std::optional<cv::Mat>(*output_mask) : std::nullopt,
                                               levels.execution);
    };
    s.normalize_flatten_radius = [](int64_t radius, int64_t rows, int64_t cols) {
        // Shape order is rows, columns, channels, so a map 2048 wide and 1024 high is passed as
        // 1024, 2048, 3.
        const int64_t shape[] = {rows, cols, 3};
        return normalize_flatten_radius(radius, shape);
    };
    s.read_encoded_normal = [](const fs::path& path) { return read_encoded_normal(path); };
    s.decode_encoded_normal = [](const cv::Mat& codes, const fs::path& path) {
        // The codes are always interpreted as 16-bit TIFF samples, whatever the path's extension;
        // here the path is handed on only as text.
        return encoded_normal_from_decoded(codes, ImageMode::TIFF_16_BIT, path.string());
    };
    s.validate_encoded_normal = [](const fs::path& path) { validate_encoded_normal(path); };
    s.integrate_normals_fft = [](const cv::Mat& normal_map, int64_t iterations, const ArrayBackend& backend,
                                 const IntegrationExecution& execution) {
        return integrate_normals_fft(normal_map, iterations, backend, execution);
    };
    return s;
}

}  // namespace

const PipelineServices& default_services() {
    // Built on the first call, with concurrent first callers waiting for it to finish. Later calls
    // return the same const object, so callers may keep the reference while the program runs.
    static const PipelineServices services = make_default_services();
    return services;
}

}  // namespace morvane_capture::detail
