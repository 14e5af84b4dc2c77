// Binding of the pipeline's services seam to the subsystems present in this build.
#include <stdexcept>
#include <string>

#include "morvane_capture/calibration.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/photometric.h"
#include "morvane_capture/pipeline_detail.h"
#include "morvane_capture/preprocessing.h"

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
    s.discover_dataset = [](const fs::path& root) { return discover_dataset(root); };
    s.inspect_dataset_readiness = unavailable<Readiness, const DatasetManifest&>("Dataset readiness inspection");
    s.write_dataset_metadata =
        unavailable<fs::path, const DatasetManifest&, const Readiness&>("The dataset state file writer");
    s.read_light_calibration = [](const fs::path& path) { return read_light_calibration(path); };
    s.validate_calibration_capture_binding = [](const fs::path& path, const std::vector<fs::path>& images) {
        return validate_calibration_capture_binding(path, images);
    };
    s.calibrate_lights = unavailable<LightList, const std::vector<fs::path>&, const fs::path&, const fs::path&,
                                     ReportCallback, std::function<bool()>>("Probe light calibration");
    s.load_processing_region = unavailable<ProcessingRegion, const fs::path&, int64_t>("The capture-mask region");
    s.solve_photometric_stereo =
        unavailable<PhotometricResult, const DatasetManifest&, const LightList&, const SolveRequest&>(
            "The photometric solve");
    s.image_dimensions = [](const fs::path& path) { return image_dimensions(path); };
    s.scaled_dimensions = [](int64_t width, int64_t height, int64_t resolution) {
        return scaled_dimensions(width, height, resolution);
    };
    s.scale_image = [](const cv::Mat& image, int64_t resolution) { return scale_image(image, resolution); };
    s.write_tiff16 = [](const fs::path& path, const cv::Mat& rgb) { write_tiff16(path, rgb); };
    s.write_exr = [](const fs::path& path, const cv::Mat& pixels) { write_exr(path, pixels); };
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
