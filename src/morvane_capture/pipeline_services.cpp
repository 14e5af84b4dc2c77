// Binding of the pipeline's services seam to the subsystems present in this build.
#include <stdexcept>
#include <string>

#include "morvane_capture/pipeline_detail.h"

namespace morvane_capture::detail {

namespace {

template <class R, class... Args>
std::function<R(Args...)> unavailable(const char* name) {
    return [name](Args...) -> R { throw std::logic_error(std::string(name) + " is not available in this build"); };
}

PipelineServices make_default_services() {
    PipelineServices s;
    s.validate_options = [](const ProcessingOptions& options) { options.validate(); };
    s.resolve_backend = [](BackendName name) { return resolve_backend(name); };
    s.discover_dataset = unavailable<DatasetManifest, const fs::path&>("Dataset discovery");
    s.inspect_dataset_readiness = unavailable<Readiness, const DatasetManifest&>("Dataset readiness inspection");
    s.write_dataset_metadata =
        unavailable<fs::path, const DatasetManifest&, const Readiness&>("The dataset state file writer");
    s.read_light_calibration = unavailable<LightList, const fs::path&>("Light calibration reading");
    s.validate_calibration_capture_binding =
        unavailable<bool, const fs::path&, const std::vector<fs::path>&>("Light calibration binding");
    s.calibrate_lights = unavailable<LightList, const std::vector<fs::path>&, const fs::path&, const fs::path&,
                                     ReportCallback, std::function<bool()>>("Probe light calibration");
    s.load_processing_region = unavailable<ProcessingRegion, const fs::path&, int64_t>("The capture-mask region");
    s.solve_photometric_stereo =
        unavailable<PhotometricResult, const DatasetManifest&, const LightList&, const SolveRequest&>(
            "The photometric solve");
    s.image_dimensions = unavailable<std::pair<int64_t, int64_t>, const fs::path&>("Image header reading");
    s.scaled_dimensions = unavailable<std::pair<int64_t, int64_t>, int64_t, int64_t, int64_t>("Capture scaling");
    s.scale_image = unavailable<cv::Mat, const cv::Mat&, int64_t>("Capture scaling");
    s.write_tiff16 = unavailable<void, const fs::path&, const cv::Mat&>("The 16-bit TIFF writer");
    s.write_exr = unavailable<void, const fs::path&, const cv::Mat&>("The OpenEXR writer");
    s.prepare_flattening =
        unavailable<PreparedFlatteningHandle, const fs::path&, const FlatteningRequest&>("Normal-map flattening");
    s.write_prepared_flattened_normal =
        unavailable<fs::path, const PreparedFlatteningHandle&, int64_t, const fs::path&, const cv::Mat*>(
            "Normal-map flattening");
    s.normalize_flatten_radius = unavailable<int64_t, int64_t, int64_t, int64_t>("Normal-map flattening");
    s.read_encoded_normal = unavailable<cv::Mat, const fs::path&>("Encoded normal-map reading");
    s.validate_encoded_normal = unavailable<void, const fs::path&>("Encoded normal-map reading");
    s.integrate_normals_fft =
        unavailable<cv::Mat, const cv::Mat&, int64_t, const ArrayBackend&>("Displacement integration");
    return s;
}

}  // namespace

const PipelineServices& default_services() {
    static const PipelineServices services = make_default_services();
    return services;
}

}  // namespace morvane_capture::detail
