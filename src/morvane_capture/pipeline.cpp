// The job frame and the two jobs: a capture dataset folder, or one encoded normal-map file.
#include "morvane_capture/pipeline.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "morvane_capture/calibration.h"
#include "morvane_capture/depth.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/flatten.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/image_io_detail.h"
#include "morvane_capture/pipeline_detail.h"
#include "morvane_capture/support/memory_budget.h"
#include "morvane_capture/support/parallel.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/text.h"

namespace morvane_capture {

namespace {

// Runs one job from its options: a dataset folder goes through calibration, solving, encoding,
// flattening and displacement, while a single normal-map file goes through flattening and
// displacement alone. run wraps run_job, which validates, picks the backend and dispatches on the
// kind of path. Both jobs stage their files in an OutputTransaction and publish them together at
// the end, so an earlier failure or stop publishes nothing. LevelWriters may write flattened
// levels on other threads while events and checks stay in order on the job thread. step_ holds the
// current stage, which names the step when memory or threads run out.
constexpr const char* MIDDLE_DOT = "\u00B7";
constexpr const char* TIMES = "\u00D7";

// With the error_code overload, a path that is missing or cannot be queried gives false instead of
// an exception.
bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Raises the first ASCII letter and passes over what stands before it: "2fine" becomes "2Fine". A
// first letter that is already a capital ends the loop, so later letters keep their case.
std::string capitalised(std::string label) {
    for (char& c : label) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
            break;
        }
        if (c >= 'A' && c <= 'Z') break;
    }
    return label;
}

// Touches ASCII letters only, so the result does not depend on the locale and the bytes of
// multi-byte UTF-8 characters stay as they are.
std::string ascii_lowered(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// What the job was doing in `step`, as the end of a sentence: " while checking the dataset".
const char* during_step(std::optional<ProgressStage> step) noexcept {
    if (!step) return "";
    switch (*step) {
        case ProgressStage::DISCOVERY: return " while checking the dataset";
        case ProgressStage::CALIBRATION: return " while calibrating the lights";
        case ProgressStage::PREPROCESSING: return " while preparing the captures";
        case ProgressStage::NORMALS: return " while computing the normal map";
        case ProgressStage::OUTPUT: return " while saving the results";
        case ProgressStage::FLATTEN: return " while flattening the normal map";
        case ProgressStage::DEPTH: return " while creating the displacement map";
        case ProgressStage::COMPLETE: return " after the job had finished";
    }
    // Reached for a value that matches no case, which is possible because run casts the stage back
    // from an integer. The sentence then ends without a step.
    return "";
}

// Rethrows the failure being handled as OutOfMemoryError or ThreadLimitError naming `step` when
// it is running out of memory or a thread that met a limit on threads; returns when it is
// anything else, or is one of those errors already.
void raise_if_out_of_resources(std::optional<ProgressStage> step) {
    try {
        // Rethrows the exception in flight so that the clauses below can sort it by type. This
        // must be called from inside a catch block: with no active exception a bare throw ends the
        // program.
        throw;
    } catch (const OutOfMemoryError&) {
        // Tested first, so an error that already names its step is not wrapped again. The caller
        // rethrows it unchanged.
        return;
    } catch (const support::ThreadStartError& e) {
        // A thread that could not start for a reason other than the thread limit is reported as
        // running out of memory. throw_with_nested keeps the original error inside the new one.
        if (e.cause() == support::ThreadStartFailure::thread_limit) std::throw_with_nested(ThreadLimitError(step));
        std::throw_with_nested(OutOfMemoryError(step));
    } catch (const std::bad_alloc&) {
        std::throw_with_nested(OutOfMemoryError(step));
    } catch (const cv::Exception& e) {
        // OpenCV reports a failed allocation with its own exception type, so the code is examined.
        // With another code nothing is thrown here, the function returns and the caller rethrows
        // the original.
        if (e.code == cv::Error::StsNoMem) std::throw_with_nested(OutOfMemoryError(step));
    } catch (...) {
    }
}

// Runs a step of the dataset job that reads its inputs. When it fails, an input that has gone,
// changed or may no longer be read since the job began is the reason given (a capture removed
// while the run goes), not whatever the step met on its way; otherwise its own error stands.
template <class Step>
auto reading_inputs(const detail::InputSignature& snapshot, Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const ProcessingCancelled&) {
        // A stop is passed on before the clauses below are considered, so a cancelled run is not
        // reported as a changed input.
        throw;
    } catch (const CaptureError&) {
        // Throws its own error when an input no longer matches the snapshot. If it returns, the
        // bare throw after it passes on the step's error. Exceptions of types not listed here
        // leave without this check.
        detail::verify_inputs_after_failure(snapshot);
        throw;
    } catch (const std::system_error&) {
        detail::verify_inputs_after_failure(snapshot);
        throw;
    }
}

// Writes flattened levels ahead of the job thread: up to `concurrency` levels at once, started
// in level order. The job thread takes them in level order (wait), so its events, checks and
// errors come as they would one level after another. Leaving early raises `abandon`, which
// the levels in progress poll, and joins the writers before the staged files are discarded.
class LevelWriters {
public:
    LevelWriters(size_t count, size_t concurrency, std::function<void(size_t)> write,
                 std::shared_ptr<std::atomic<bool>> abandon)
        : count_(count), write_(std::move(write)), abandon_(std::move(abandon)), done_(count, 0), errors_(count) {
        // A constructor that throws gets no destructor call. If a later thread fails to start,
        // stop() therefore has to be called here, or the threads already running would go on
        // claiming levels until none were left before being joined.
        try {
            for (size_t t = 0; t < std::min(concurrency, count); ++t) {
                threads_.push_back(support::start_thread([this] { work(); }));
            }
        } catch (...) {
            stop();
            throw;
        }
    }
    LevelWriters(const LevelWriters&) = delete;
    LevelWriters& operator=(const LevelWriters&) = delete;
    ~LevelWriters() { stop(); }

    /// Blocks until level `index` is written; rethrows its error.
    void wait(size_t index) {
        // Levels are claimed in ascending order, so those before a failed one have been claimed
        // and will finish. With levels 0 to 2 and a failure in 1, wait(0) returns and wait(1)
        // throws. The caller must stop there: a later level may never be claimed, and waiting for
        // it would block forever.
        std::unique_lock lock(mutex_);
        finished_.wait(lock, [&] { return done_[index] != 0; });
        if (errors_[index]) std::rethrow_exception(errors_[index]);
    }

private:
    void work() {
        for (;;) {
            size_t index = 0;
            {
                const std::lock_guard lock(mutex_);
                // The test and the claim share one lock, so an index goes to a single thread.
                // After a failure or an abandon no new level is started, while levels already
                // claimed run on until they finish or notice the flag.
                if (failed_ || abandon_->load() || next_ >= count_) return;
                index = next_++;
            }
            std::exception_ptr error;
            try {
                // Runs without the lock, otherwise the levels would be written one after another.
                // It can run on several threads at once, so write_ must not change state shared
                // between levels.
                write_(index);
            } catch (...) {
                // An exception that left the thread function would end the program, so it is kept
                // for wait to rethrow on the job thread.
                error = std::current_exception();
            }
            {
                const std::lock_guard lock(mutex_);
                // Error and done mark are set under the same lock, so a waiter that sees the level
                // done also sees its error.
                errors_[index] = error;
                done_[index] = 1;
                // The job stops at this level's turn: later levels would be thrown away.
                if (error) failed_ = true;
            }
            finished_.notify_all();
        }
    }

    void stop() noexcept {
        // Must come before the join: clearing the vector destroys the jthreads, each of which
        // waits for its thread, and without the flag that would last until the remaining levels
        // were written.
        abandon_->store(true);
        threads_.clear();  // joins
    }

    const size_t count_;
    const std::function<void(size_t)> write_;
    // Shared with the cancellation check handed to the flattening code, which reads it outside
    // mutex_; hence an atomic.
    const std::shared_ptr<std::atomic<bool>> abandon_;
    // Guards done_, errors_, next_ and failed_, which the job thread and the writers touch between
    // them.
    std::mutex mutex_;
    std::condition_variable finished_;
    std::vector<char> done_;
    std::vector<std::exception_ptr> errors_;
    size_t next_ = 0;
    bool failed_ = false;
    // Declared last, so the threads are destroyed, and thereby joined, before the members they
    // use.
    std::vector<std::jthread> threads_;
};

// Writes `count` levels in order: before(i) and after(i) run on the job thread around level i;
// write(i) runs there too, or ahead of it on the writers when several levels go at once.
void run_levels(size_t count, size_t concurrency, const std::shared_ptr<std::atomic<bool>>& abandon,
                const std::function<void(size_t)>& write, const std::function<void(size_t)>& before,
                const std::function<void(size_t)>& after) {
    // No threads are started here. An exception from any of the three calls ends the loop, so
    // later levels are neither announced nor written.
    if (concurrency <= 1) {
        for (size_t i = 0; i < count; ++i) {
            before(i);
            write(i);
            after(i);
        }
        return;
    }
    // Writing starts at once, so level 0 may be under way before before(0) announces it. When
    // before, wait or after throws, the destructor of writers stops and joins the threads on the
    // way out.
    LevelWriters writers(count, concurrency, write, abandon);
    for (size_t i = 0; i < count; ++i) {
        before(i);
        writers.wait(i);
        after(i);
    }
}

// What the normal-map file job holds beside the decode of its input at its peak: the map as
// floats, kept through the job; its reduced copy when the job works at a smaller size; and at
// the size it works at, one flattened level (more run at once only as far as the budget holds
// them) or the displacement's transforms, whichever is larger.
uint64_t file_job_working_bytes(const ProcessingOptions& options, bool make_displacement, int64_t width,
                                int64_t height) {
    const uint64_t full = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    uint64_t working = full;
    const int64_t long_edge = std::max(width, height);
    // A resolution of zero or less means no limit, and a map already within the limit is not
    // enlarged.
    if (options.resolution_in_pixels > 0 && long_edge > options.resolution_in_pixels) {
        const double scale = static_cast<double>(options.resolution_in_pixels) / static_cast<double>(long_edge);
        // Rounded up so the estimate does not fall short. An 8000 by 4000 map with a limit of 2000
        // has scale 0.25 and works on 2000 by 1000, that is 2,000,000 pixels instead of
        // 32,000,000.
        working = static_cast<uint64_t>(std::ceil(static_cast<double>(width) * scale)) *
                  static_cast<uint64_t>(std::ceil(static_cast<double>(height) * scale));
    }
    uint64_t bytes = NORMAL_MAP_BYTES_PER_PIXEL * full;
    if (working < full) bytes += NORMAL_MAP_BYTES_PER_PIXEL * working;
    uint64_t step = 0;
    if (options.generateflat) step = FLATTEN_LEVEL_BYTES_PER_PIXEL * working;
    if (make_displacement) step = std::max(step, DISPLACEMENT_BYTES_PER_PIXEL * working);
    return bytes + step;
}

// How many levels are written at once: one per worker, as many as fit the memory budget.
size_t level_concurrency(const ProcessingOptions& options, size_t levels, int64_t rows, int64_t cols) {
    // One worker or one level needs no writer threads, and 1 selects the serial path in
    // run_levels.
    if (options.workers <= 1 || levels <= 1) return 1;
    // Negative sizes are raised to zero first, because the cast to unsigned would turn them into
    // huge numbers.
    const uint64_t bytes = FLATTEN_LEVEL_BYTES_PER_PIXEL * static_cast<uint64_t>(std::max<int64_t>(rows, 0)) *
                           static_cast<uint64_t>(std::max<int64_t>(cols, 0));
    // With 8 workers, 3 levels and a budget that holds 2 of them, the result is 2. A result of 0
    // or 1 makes run_levels work serially.
    return std::min<size_t>(static_cast<size_t>(options.workers), support::tasks_within_budget(bytes, levels));
}

}  // namespace

// Formats into the fixed buffer of the object rather than a std::string, because this is built
// when memory has just run out. snprintf cuts a text that would not fit.
OutOfMemoryError::OutOfMemoryError(std::optional<ProgressStage> step) noexcept : step_(step) {
    std::snprintf(text_, sizeof text_, "Morvane Capture ran out of memory%s.", during_step(step));
}

// Unlike OutOfMemoryError this builds an ordinary string. With the depth step it reads "Morvane
// Capture reached the limit on threads while creating the displacement map."
ThreadLimitError::ThreadLimitError(std::optional<ProgressStage> step)
    : CaptureError(std::string("Morvane Capture reached the limit on threads") + during_step(step) + "."),
      step_(step) {}

// An absent cancellation check is replaced by one that answers false, so the rest of the class can
// call should_cancel without testing it. A null services pointer selects the default services.
CapturePipeline::CapturePipeline(ProcessingOptions options_, ProgressCallback progress_,
                                 CancellationCheck should_cancel_, const detail::PipelineServices* services)
    : options(std::move(options_)),
      progress(std::move(progress_)),
      should_cancel(should_cancel_ ? std::move(should_cancel_) : CancellationCheck([] { return false; })),
      services_(services ? *services : detail::default_services()) {}

void CapturePipeline::_check_cancelled() const {
    if (should_cancel()) throw ProcessingCancelled();
}

detail::PublishPoll CapturePipeline::publication_poll() const {
    // Past the last cancellation point a stop is no longer honoured, but a check that throws
    // (the console interrupt does) still cuts the publication short, which rolls it back.
    return [this] { (void)should_cancel(); };
}

// Kept as an integer so that a negative value can stand for "no step yet", which run tests for.
// Work that may fail before its first event needs this call, or the failure is put down to the
// previous step.
void CapturePipeline::enter_step(ProgressStage stage) const { step_.store(static_cast<int>(stage)); }

void CapturePipeline::_emit(ProgressStage stage, const std::string& message, int64_t current, int64_t total) const {
    // Recorded even when there is no progress callback, so a resource failure can still name its
    // step.
    enter_step(stage);
    if (!progress) return;
    progress(ProgressEvent{stage, message, current, total});
}

ProcessingOutputs CapturePipeline::run() {
    try {
        return run_job();
    } catch (...) {
        // Where the allocation failed says nothing to the user (a file being written, a library
        // call); the step the job was in does.
        const int step = step_.load();
        // Returns when the failure is not about memory or threads, and the bare throw below then
        // passes it on unchanged.
        raise_if_out_of_resources(step < 0 ? std::nullopt : std::optional(static_cast<ProgressStage>(step)));
        throw;
    }
}

ProcessingOutputs CapturePipeline::run_job() {
    services_.validate_options(options);
    // Capped at 1024 while still 64 bits wide, so a very large worker count cannot overflow the
    // int.
    set_image_writer_threads(static_cast<int>(std::min<int64_t>(options.workers, 1024)));
    _check_cancelled();
    // Set before either job starts, because the solve and the displacement throw when there is no
    // backend.
    backend = services_.resolve_backend(options.backend);
    const auto start = std::chrono::steady_clock::now();
    ProcessingOutputs outputs;
    std::error_code ec;
    // The error_code overloads do not throw, so a path that cannot be queried falls through to the
    // DatasetError below.
    if (fs::is_regular_file(options.path, ec)) {
        outputs = _process_file();
    } else if (fs::is_directory(options.path, ec)) {
        outputs = _process_dataset();
    } else {
        throw DatasetError("Input path is neither a file nor directory: " + support::path_text(options.path));
    }
    // Once a job has published, its files are in place, and a stop that arrives late must not make
    // the run look cancelled.
    if (!_published_complete_output_set) _check_cancelled();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    _emit(ProgressStage::COMPLETE, "Finished in " + support::format_fixed(elapsed, 1) + " seconds");
    return outputs;
}

// ---------------------------------------------------------------------------------------------

ProcessingOutputs CapturePipeline::_process_dataset() {
    const detail::PipelineServices& svc = services_;
    const fs::path root = support::resolve_path(options.path);
    _check_cancelled();
    // Whatever this run then does, a publication that an earlier process left half done is
    // put right first.
    detail::recover_dataset_outputs(root, [this] { _check_cancelled(); });
    _emit(ProgressStage::DISCOVERY, "Checking the capture images");

    const DatasetManifest manifest = svc.discover_dataset(root);
    // Files that discovery could not read are named by the readiness check below, beside the
    // number of captures it found.
    if (manifest.images.size() < 3 && manifest.unreadable_images.empty()) {
        throw DatasetError("Found " + std::to_string(manifest.images.size()) +
                           " capture images; at least three are required");
    }
    // Known before the readiness check, so that an output folder the run could not create is
    // named before any capture is decoded.
    const detail::DatasetNames names = detail::dataset_output_names(options, root);
    const fs::path output_dir = root / names.directory_name;
    {
        const detail::Readiness readiness = svc.inspect_dataset_readiness(manifest, output_dir);
        if (!readiness.issues.empty()) {
            std::string message = "Dataset images and setup files do not align:";
            // Each issue is escaped by itself before being joined, so a line break inside a file
            // name cannot pass for a new list item while the breaks between items remain.
            for (const auto& issue : readiness.issues) message += "\n- " + support::escape_control_characters(issue);
            throw DatasetError(LaidOutInLines{}, message);
        }
    }

    const fs::path lights_dir = root / "lights";
    detail::create_dataset_folder(root, lights_dir);
    if (options.save_intermediates) detail::create_dataset_folder(root, root / "shadows");
    const fs::path legacy_path = lights_dir / "lights.txt";
    const fs::path json_path = lights_dir / LIGHT_CALIBRATION_FILENAME;

    // Collects the files this run depends on. The snapshot of them is compared after the solve and
    // again just before publication, so that results are not published from inputs that changed on
    // the way.
    std::vector<fs::path> inputs = manifest.images;
    inputs.insert(inputs.end(), manifest.correction_images.begin(), manifest.correction_images.end());
    for (const auto& mask : {manifest.masks.object_mask, manifest.masks.probe_mask, manifest.masks.flat_reference}) {
        if (mask) inputs.push_back(*mask);
    }
    if (options.lights_file) inputs.push_back(*options.lights_file);
    // The calibration files in the lights folder are included only if they exist now. Those the
    // probe calibration creates later are therefore not taken for changed inputs.
    if (is_regular(json_path)) inputs.push_back(json_path);
    if (is_regular(legacy_path)) inputs.push_back(legacy_path);
    const detail::InputSignature snapshot = detail::snapshot_input_files(inputs);

    // Light calibration.
    enter_step(ProgressStage::CALIBRATION);
    detail::LightList lights;
    fs::path lights_path;
    // Stays true unless the lights are computed from the probe below. Only lights that were read
    // from a file go through the count and capture-binding checks.
    bool read_from_file = true;
    // The sources are tried in a fixed order: the selected file, the JSON file, lights.txt, then
    // the probe. A selected file that is missing is an error, not a reason to try the next source.
    if (options.lights_file) {
        if (!is_regular(*options.lights_file)) {
            throw CalibrationError("The selected light calibration file does not exist: " +
                                   support::path_text(*options.lights_file));
        }
        lights_path = *options.lights_file;
        lights = svc.read_light_calibration(lights_path);
    } else if (is_regular(json_path)) {
        bool fall_back = false;
        try {
            lights = svc.read_light_calibration(json_path);
            lights_path = json_path;
        } catch (const CalibrationError&) {
            // Without a lights.txt to fall back on, the error from the JSON file is the one
            // reported.
            if (!is_regular(legacy_path)) throw;
            fall_back = true;
        }
        // The second read happens outside the catch block, so an error in lights.txt is reported
        // on its own. lights_path is set after a successful read and so names the file the lights
        // came from.
        if (fall_back) {
            lights = svc.read_light_calibration(legacy_path);
            lights_path = legacy_path;
            _emit(ProgressStage::CALIBRATION, "Using the compatible lights.txt calibration");
        }
    } else if (is_regular(legacy_path)) {
        lights = svc.read_light_calibration(legacy_path);
        lights_path = legacy_path;
    } else {
        if (!manifest.masks.probe_mask) {
            throw CalibrationError("No lights file or probe_mask image was found; light calibration cannot run");
        }
        _emit(ProgressStage::CALIBRATION, "Creating light calibration from the selected probe");
        lights = reading_inputs(snapshot, [&] {
            return svc.calibrate_lights(
                manifest.images, *manifest.masks.probe_mask, legacy_path,
                [this](const std::string& message, int64_t current, int64_t total) {
                    _emit(ProgressStage::CALIBRATION, message, current, total);
                },
                should_cancel);
        });
        // outputs.lights will name the JSON file although calibrate_lights is handed the
        // lights.txt path, so the calibration has to leave both for that name to be real.
        lights_path = json_path;
        read_from_file = false;
    }
    if (read_from_file) {
        // There must be one direction per capture. Seven vectors for eight images, for example,
        // would leave a capture without a light.
        if (lights.size() != manifest.images.size()) {
            // The captures are named: a stray copy that decodes is a capture too, and this is
            // where it shows.
            throw CalibrationError(support::path_text(lights_path) + " has " + std::to_string(lights.size()) + " vectors for " +
                                   std::to_string(manifest.images.size()) +
                                   " images: " + detail::capture_names_text(manifest.images));
        }
        svc.validate_calibration_capture_binding(lights_path, manifest.images);
        _emit(ProgressStage::CALIBRATION,
              std::string("Light calibration ready ") + MIDDLE_DOT + " " + std::to_string(lights.size()) + " directions");
    }

    _check_cancelled();

    // Dataset state: a failure to record it is reported and the job goes on.
    enter_step(ProgressStage::DISCOVERY);
    std::optional<std::string> state_failure;
    try {
        // Readiness is inspected again rather than reused, so the record describes the folder as
        // it stands after calibration. Only the two error types caught below are tolerated; others
        // still end the job.
        svc.write_dataset_metadata(manifest, svc.inspect_dataset_readiness(manifest, output_dir));
    } catch (const DatasetError& e) {
        state_failure = e.what();
    } catch (const std::system_error& e) {
        state_failure = detail::os_error_text(e);
    }
    if (state_failure) {
        _emit(ProgressStage::DISCOVERY,
              std::string("Dataset information could not be updated ") + MIDDLE_DOT + " " + *state_failure);
    }

    std::optional<ProcessingRegion> region;
    if (manifest.masks.object_mask) {
        region = reading_inputs(snapshot, [&] {
            return svc.load_processing_region(*manifest.masks.object_mask, options.resolution_in_pixels);
        });
        _emit(ProgressStage::DISCOVERY, std::string("Capture Mask ready ") + MIDDLE_DOT + " " +
                                            support::group_thousands(region->width()) + " " + TIMES + " " +
                                            support::group_thousands(region->height()) + " px");
    }
    // Points into region, which therefore has to stay alive and unmoved until the end of the job.
    // Null means that the whole frame counts.
    const cv::Mat* region_mask = region ? &region->mask : nullptr;

    if (!backend) throw std::runtime_error("Compute backend was not initialized");
    // With a Capture Mask, the resolution worked out with the region replaces the option.
    // Flattening uses the same value below, so both agree on the working size.
    const int64_t solve_resolution = region ? region->processing_resolution : options.resolution_in_pixels;
    detail::SolveRequest request;
    request.resolution = solve_resolution;
    request.strip_height = options.strip_height;
    request.gamma = options.input_gamma;
    request.shadow_threshold = options.shadowthreshold;
    request.no_shadow = options.noshadow;
    request.workers = options.workers;
    // The request borrows this pointer, and the one to region below, so it must not outlive the
    // job.
    request.backend = &*backend;
    request.save_intermediates = options.save_intermediates;
    request.should_cancel = should_cancel;
    request.report = [this](const std::string& message, int64_t current, int64_t total) {
        // The stage is chosen by comparing the message text. If the solver words this message
        // differently, its preparation is reported as normal computation.
        _emit(message == "Preparing capture" ? ProgressStage::PREPROCESSING : ProgressStage::NORMALS, message, current,
              total);
    };
    request.processing_region = region ? &*region : nullptr;
    // Set before the solve so that a failure ahead of its first report is not put down to the
    // dataset check.
    enter_step(ProgressStage::PREPROCESSING);
    PhotometricResult result =
        reading_inputs(snapshot, [&] { return svc.solve_photometric_stereo(manifest, lights, request); });
    // reading_inputs looks at the files only after a failure. This catches an input that changed
    // while the solve still succeeded.
    detail::verify_input_snapshot(snapshot);

    if (!options.noshadow && !result.observation_mask.empty()) {
        // Counts only pixels inside the Capture Mask when there is one, as the count of valid
        // observations does; otherwise the share would be measured against the wrong total.
        const int64_t pixel_count = region_mask ? cv::countNonZero(*region_mask)
                                                : static_cast<int64_t>(result.observation_mask.rows) *
                                                      static_cast<int64_t>(result.observation_mask.cols);
        const int64_t observation_count = pixel_count * static_cast<int64_t>(lights.size());
        const int64_t valid = detail::count_valid_observations(result.observation_mask, lights.size(), region_mask);
        // 1,000 pixels under 8 lights make 8,000 observations; with 7,600 valid the message says
        // 5.0%. The lower bound of 1 avoids dividing by zero when the mask selects no pixel.
        const double rejected = 100.0 * static_cast<double>(observation_count - valid) /
                                static_cast<double>(std::max<int64_t>(observation_count, 1));
        _emit(ProgressStage::NORMALS, std::string("Removed shadows and clipped highlights ") + MIDDLE_DOT + " " +
                                          support::format_fixed(rejected, 1) + "% of samples");
    }
    result.observation_mask = WordImage();

    detail::create_dataset_folder(root, output_dir);
    const fs::path normal_path = output_dir / (names.output_name + "_normal.tif");
    const fs::path albedo_path = output_dir / (names.output_name + "_albedo.exr");

    // Saved now because the float normals are released two lines down, while the choice of flatten
    // levels still needs their size.
    const int64_t normal_rows = result.normals.rows, normal_cols = result.normals.cols;
    cv::Mat encoded_normal = detail::encode_normal_map(result.normals);
    // Each float map is dropped as soon as its encoded form exists, which keeps fewer full-size
    // images in memory at once.
    result.normals.release();
    cv::Mat encoded_albedo = detail::encode_albedo(result.albedo, region_mask);
    result.albedo.release();
    result.pseudo_albedo.release();

    ProcessingOutputs outputs;
    // The outputs carry final paths although the files are written to staged ones, so they hold
    // good only after publish returns.
    outputs.normal = normal_path;
    outputs.albedo = albedo_path;
    outputs.lights = lights_path;

    detail::OutputTransaction transaction(output_dir, [this] { _check_cancelled(); });
    const fs::path staged_normal = transaction.stage(normal_path);
    _check_cancelled();
    _emit(ProgressStage::OUTPUT, std::string("Saving normal map ") + MIDDLE_DOT + " " + support::path_name(normal_path));
    detail::write_output(staged_normal, [&] { svc.write_tiff16(staged_normal, encoded_normal); });
    _check_cancelled();
    const fs::path staged_albedo = transaction.stage(albedo_path);
    _emit(ProgressStage::OUTPUT, std::string("Saving albedo map ") + MIDDLE_DOT + " " + support::path_name(albedo_path));
    detail::write_output(staged_albedo, [&] { svc.write_exr(staged_albedo, encoded_albedo); });
    encoded_albedo.release();
    _check_cancelled();

    // The staged normal-map file holds exactly these codes: flattening and displacement take
    // the map its reading would give from them, decoded once where the first of them reads it.
    const bool depth_from_normal = !options.nodepth && options.depth_source == "normal";
    // Neither flattening nor displacement will read the codes in this case, so their memory is
    // given back early.
    if (options.noflat && !depth_from_normal) encoded_normal.release();
    cv::Mat staged_normal_map;
    // Decodes on the first call, then frees the codes. Later calls return another cv::Mat sharing
    // the same pixels. Once staged_normal_map has been released there is nothing left to decode,
    // so this must not be called after that.
    const auto staged_normal_decoded = [&]() -> cv::Mat {
        if (staged_normal_map.empty()) {
            staged_normal_map = svc.decode_encoded_normal(encoded_normal, staged_normal);
            encoded_normal.release();
        }
        return staged_normal_map;
    };

    std::map<std::string, fs::path> flattened_by_level, staged_flattened_by_level;
    if (!options.noflat) {
        enter_step(ProgressStage::FLATTEN);
        const auto [source_width, source_height] =
            reading_inputs(snapshot, [&] { return svc.image_dimensions(manifest.images.front()); });
        std::pair<int64_t, int64_t> processed{source_width, source_height};
        if (solve_resolution > 0) processed = svc.scaled_dimensions(source_width, source_height, solve_resolution);
        // Raised by LevelWriters when it stops, and polled through prep.should_cancel. That is how
        // levels in progress learn that the job has given up without the user having cancelled.
        const auto abandon = std::make_shared<std::atomic<bool>>(false);
        detail::FlatteningRequest prep;
        prep.reference_path = manifest.masks.flat_reference;
        prep.use_reference_as_low_frequency = false;
        // The shape is given as rows then columns while processed is width then height, hence the
        // swap: 3000 wide and 2000 high becomes (2000, 3000).
        prep.reference_processing_shape = std::make_pair(processed.second, processed.first);
        if (region) prep.reference_crop_box = region->crop_box;
        prep.decoded_normal = staged_normal_decoded();
        // prep still holds the pixels here. When the displacement will not need the map, this copy
        // goes, so that the reset after the preparation can free them.
        if (!depth_from_normal) staged_normal_map.release();
        prep.workers = options.workers;
        // The caller's check may run on writer threads while the job thread calls it too, so it
        // has to allow calls from several threads.
        prep.should_cancel = [cancel = should_cancel, abandon] { return abandon->load() || cancel(); };
        const detail::PreparedFlatteningHandle prepared = svc.prepare_flattening(staged_normal, prep);
        prep.decoded_normal.reset();
        _check_cancelled();
        detail::LevelPlan plan;
        plan.levels = detail::flatten_levels(options, normal_rows, normal_cols, svc);
        // The vectors of the plan are matched by index. Staging happens here on the job thread,
        // before any writer starts, so the writers never touch the transaction. With output name
        // "bowl", label "fine" and radius 40 the file is "bowl_normal.flat-fine-40px.tif".
        for (const auto& [label, radius] : plan.levels) {
            plan.finals.push_back(normal_path.parent_path() / (support::path_stem(normal_path) + ".flat-" + label + "-" +
                                                               std::to_string(radius) + "px.tif"));
            plan.staged.push_back(transaction.stage(plan.finals.back()));
            plan.messages.push_back("Creating " + capitalised(label) + " flattened normal");
        }
        _write_levels(prepared, plan, region_mask, abandon, outputs, flattened_by_level, staged_flattened_by_level);
    }

    if (!options.nodepth) {
        _check_cancelled();
        const fs::path source = detail::depth_source_path(options, normal_path, flattened_by_level);
        const bool from_normal = source == normal_path;
        // The source path is a final name that this run has not published yet, so the pixels must
        // come from the staged file. at() throws if the chosen level was not written.
        const fs::path staged_source = from_normal ? staged_normal : staged_flattened_by_level.at(options.depth_source);
        const fs::path displacement_path = detail::displacement_output_path(source, "");
        const fs::path staged_displacement = transaction.stage(displacement_path);
        std::function<cv::Mat()> read_source;
        // Left empty for a flattened source, which makes _generate_depth read the staged file
        // instead.
        if (from_normal) read_source = staged_normal_decoded;
        // The explicit 0 switches off scaling: the map already has the working size, and shrinking
        // it again would no longer match the Capture Mask. The empty name suffix has no effect
        // because the output path is given.
        _generate_depth(staged_source, region_mask, int64_t{0}, std::string(), staged_displacement, read_source);
        staged_normal_map.release();
        _check_cancelled();
        outputs.depth = displacement_path;
    }

    // The last comparison before anything becomes visible. An input changed during flattening or
    // displacement ends the run with nothing published.
    detail::verify_input_snapshot(snapshot);
    _check_cancelled();
    enter_step(ProgressStage::OUTPUT);
    transaction.publish(detail::dataset_managed_outputs(output_dir, names.output_name), publication_poll());
    // Set only after publish returns. From then on run_job no longer turns a stop request into a
    // cancelled run.
    _published_complete_output_set = true;
    return outputs;
}

// ---------------------------------------------------------------------------------------------

bool has_supported_normal_suffix(const fs::path& path) {
    // Compared in lower case, so an extension in capitals is accepted like its lower-case form.
    const std::string suffix = ascii_lowered(support::path_suffix(path));
    for (std::string_view supported : SUPPORTED_NORMAL_SUFFIXES) {
        if (suffix == supported) return true;
    }
    return false;
}

ProcessingOutputs CapturePipeline::_process_file() {
    const detail::PipelineServices& svc = services_;
    const fs::path input = support::resolve_path(options.path);
    _check_cancelled();
    if (!has_supported_normal_suffix(input)) {
        throw DatasetError("Normal Processing accepts TIFF, PNG, and JPEG normal-map images");
    }
    // Without an explicit request, a file whose name contains "normal" in any case gets a
    // displacement, provided no flattening was asked for: "Brick_Normal.png" does by itself, but
    // not with generateflat.
    const bool make_displacement =
        options.generatedepth ||
        (!options.generateflat && ascii_lowered(support::path_name(input)).find("normal") != std::string::npos);
    // Entered before the memory check so that a refusal there can name the step.
    enter_step(options.generateflat ? ProgressStage::FLATTEN : ProgressStage::DEPTH);
    // An input whose job would not fit the memory budget is refused before anything is decoded
    // or created.
    require_memory_to_decode(input, [&](int64_t width, int64_t height) {
        return file_job_working_bytes(options, make_displacement, width, height);
    });
    ProcessingOutputs outputs;
    const fs::path folder = input.parent_path();
    // Recovery comes before a new transaction is opened in the same folder, so the two do not mix
    // their files.
    detail::recover_output_folder(folder, [this] { _check_cancelled(); });
    detail::OutputTransaction transaction(folder, [this] { _check_cancelled(); });

    // A displacement from the input itself reuses the map decoded for flattening or for the
    // check: the file is read once.
    const bool depth_from_input = make_displacement && options.depth_source == "normal";
    cv::Mat input_map;

    std::map<std::string, fs::path> flattened_by_level, staged_flattened_by_level;
    if (options.generateflat) {
        const auto abandon = std::make_shared<std::atomic<bool>>(false);
        detail::FlatteningRequest prep;
        prep.use_reference_as_low_frequency = false;
        // The input has its original size here, so the limit is passed on to the preparation. In
        // the dataset job the map has already been solved at the working size.
        prep.max_long_edge = options.resolution_in_pixels;
        // Decoded here only when the displacement will need the same map; otherwise the
        // preparation is given just the path.
        if (depth_from_input) {
            input_map = svc.read_encoded_normal(input);
            prep.decoded_normal = input_map;
        }
        prep.workers = options.workers;
        prep.should_cancel = [cancel = should_cancel, abandon] { return abandon->load() || cancel(); };
        const detail::PreparedFlatteningHandle prepared = svc.prepare_flattening(input, prep);
        // Drops only the request's reference. input_map keeps the pixels for the displacement when
        // it was filled.
        prep.decoded_normal.reset();
        _check_cancelled();
        detail::LevelPlan plan;
        if (options.generateflat_variants) {
            plan.levels = detail::flatten_levels(options, prepared.rows, prepared.cols, svc);
        } else {
            // A radius of 0 counts as not set and becomes 200. For input "brick.png" with basename
            // "_v2" the single level is named "brick_v2.flat200.tif".
            plan.levels.emplace_back("legacy", options.flatradius != 0 ? options.flatradius : 200);
        }
        const std::string base = support::path_stem(input) + options.basename;
        for (const auto& [label, radius] : plan.levels) {
            const std::string name = label == "legacy" ? base + ".flat" + std::to_string(radius) + ".tif"
                                                       : base + ".flat-" + label + "-" + std::to_string(radius) + "px.tif";
            plan.finals.push_back(folder / name);
            plan.staged.push_back(transaction.stage(plan.finals.back()));
            plan.messages.push_back(std::string("Creating flattened normal ") + MIDDLE_DOT + " " + name);
        }
        _write_levels(prepared, plan, nullptr, abandon, outputs, flattened_by_level, staged_flattened_by_level);
    } else if (depth_from_input) {
        // Decoding also serves as the check of the input, so validate_encoded_normal is needed
        // only in the branch where the pixels are not kept.
        input_map = svc.read_encoded_normal(input);
    } else {
        svc.validate_encoded_normal(input);
    }

    if (make_displacement) {
        const fs::path source = detail::depth_source_path(options, input, flattened_by_level);
        const bool from_input = source == input;
        const fs::path staged_source = from_input ? input : staged_flattened_by_level.at(options.depth_source);
        // A flattened file already carries the basename in its own name, so adding it again would
        // double it. Only a displacement made from the input itself needs it.
        const std::string name_suffix = from_input ? options.basename : std::string();
        const fs::path displacement_path = detail::displacement_output_path(source, name_suffix);
        const fs::path staged_displacement = transaction.stage(displacement_path);
        std::function<cv::Mat()> read_source;
        // Hands the map over and leaves input_map empty, so _generate_depth can free the pixels
        // when it is done with them. The function gives the map once; a second call would return
        // an empty one.
        if (from_input && !input_map.empty()) read_source = [&input_map] { return std::exchange(input_map, cv::Mat()); };
        // nullopt lets the resolution option apply, where the dataset job passes 0 to switch
        // scaling off. There is no Capture Mask in this job.
        _generate_depth(staged_source, nullptr, std::nullopt, name_suffix, staged_displacement, read_source);
        _check_cancelled();
        outputs.depth = displacement_path;
    }
    // Checked before publication, so an input that leads to no output ends in an error rather than
    // an empty success.
    if (!outputs.depth && outputs.flattened_normals.empty()) {
        throw DatasetError("A file input must be a normal map used with --generatedepth or --generateflat");
    }
    _check_cancelled();
    enter_step(ProgressStage::OUTPUT);
    transaction.publish(detail::normal_file_managed_outputs(input, options.basename), publication_poll());
    _published_complete_output_set = true;
    return outputs;
}

// The level loop of both jobs: level i of `plan` is announced between the job's checks, written
// from `prepared` to its staged path (on this thread, or ahead of it when several levels go at
// once) and then recorded as written.
void CapturePipeline::_write_levels(const detail::PreparedFlatteningHandle& prepared, const detail::LevelPlan& plan,
                                    const cv::Mat* mask, const std::shared_ptr<std::atomic<bool>>& abandon,
                                    ProcessingOutputs& outputs, std::map<std::string, fs::path>& by_level,
                                    std::map<std::string, fs::path>& staged_by_level) {
    const detail::PipelineServices& svc = services_;
    const size_t count = plan.levels.size();
    run_levels(
        count, level_concurrency(options, count, prepared.rows, prepared.cols), abandon,
        [&](size_t i) {
            detail::write_output(plan.staged[i], [&] {
                // May run on several threads at once. prepared, plan and mask are shared by them
                // and must stay unchanged until run_levels returns.
                svc.write_prepared_flattened_normal(prepared, plan.levels[i].second, plan.staged[i], mask);
            });
        },
        [&](size_t i) {
            _check_cancelled();
            _emit(ProgressStage::FLATTEN, plan.messages[i]);
        },
        [&](size_t i) {
            _check_cancelled();
            // Runs on the job thread after the level is complete, so the outputs and both maps
            // need no lock. The maps are keyed by label, which is how the displacement later finds
            // the final and staged file of its source.
            outputs.flattened_normals.push_back(plan.finals[i]);
            by_level[plan.levels[i].first] = plan.finals[i];
            staged_by_level[plan.levels[i].first] = plan.staged[i];
        });
}

// ---------------------------------------------------------------------------------------------

fs::path CapturePipeline::_generate_depth(const fs::path& normal_path, const cv::Mat* processing_mask,
                                          std::optional<int64_t> input_resolution,
                                          std::optional<std::string> output_basename,
                                          std::optional<fs::path> output_path,
                                          const std::function<cv::Mat()>& read_source) {
    if (!backend) throw std::runtime_error("Compute backend was not initialized");
    const detail::PipelineServices& svc = services_;
    _check_cancelled();
    _emit(ProgressStage::DEPTH, "Creating displacement from " + support::path_name(normal_path));
    // A cv::Mat shares its pixels when copied, so this may be the caller's own map. Scaling below
    // goes into a new image for that reason; writing into this one would change the caller's too.
    cv::Mat normal = read_source ? read_source() : svc.read_encoded_normal(normal_path);
    // An explicit resolution wins over the option, and 0 or less means no scaling. A 6000 by 4000
    // map with a target of 3000 is reduced, while one of 3000 by 2000 is left alone.
    const int64_t target = input_resolution ? *input_resolution : options.resolution_in_pixels;
    if (target > 0 && std::max(normal.rows, normal.cols) > target) {
        cv::Mat scaled = svc.scale_image(normal, target);
        // The integration is given 32-bit floats whatever depth the scaling returned.
        if (scaled.depth() != CV_32F) scaled.convertTo(scaled, CV_32F);
        normal = scaled;
    }
    cv::Mat depth = svc.integrate_normals_fft(normal, options.depth_iterations, *backend,
                                              IntegrationExecution{options.workers, should_cancel});
    // Releases this reference before the output is written. The pixels are freed only if the
    // caller kept no copy.
    normal.release();
    if (processing_mask) {
        // The mask is applied pixel by pixel, so its size has to match the map exactly. This is
        // tested before setTo, which would otherwise fail with a less telling OpenCV error.
        if (processing_mask->rows != depth.rows || processing_mask->cols != depth.cols) {
            throw DatasetError("Capture Mask dimensions do not match the generated displacement map");
        }
        depth.setTo(0.0f, *processing_mask == 0);
    }
    _check_cancelled();
    // A given path is used as it stands, which is how both jobs direct the file to its staged
    // name. Otherwise the name is built from the source with the given basename, or the option
    // when none is given.
    const fs::path out = output_path ? *output_path
                                     : detail::displacement_output_path(
                                           normal_path, output_basename ? *output_basename : options.basename);
    _emit(ProgressStage::OUTPUT, std::string("Saving displacement ") + MIDDLE_DOT + " " + support::path_name(out));
    if (depth.depth() != CV_32F) depth.convertTo(depth, CV_32F);
    detail::write_output(out, [&] { svc.write_exr(out, depth); });
    return out;
}

}  // namespace morvane_capture
