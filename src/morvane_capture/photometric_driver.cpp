// The photometric solve of a dataset job: strip cache, strip reads on a reader pool per strip
// position, one solver call per strip, assembly into full-height buffers.
#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/photometric.h"
#include "morvane_capture/photometric_detail.h"
#include "morvane_capture/support/memory_budget.h"
#include "morvane_capture/support/parallel.h"
#include "morvane_capture/support/paths.h"

namespace morvane_capture {

namespace detail {

namespace {

// Shared by the three handlers in allocate_buffers, so running out of memory reads the same
// whether the standard library or OpenCV noticed it.
constexpr const char* MEMORY_MESSAGE =
    "There is not enough memory to hold the processed maps. Choose a lower processing resolution and try again.";

// Full-height output maps, created once the first strip is solved because the width and the words
// per pixel come from that result. `rows` is the allocated height, which can exceed the rows
// finally filled.
struct Buffers {
    cv::Mat normals, pseudo_albedo, albedo;
    WordImage words;
    int64_t rows = 0;
    int width = 0;
};

Buffers allocate_buffers(int64_t rows, int width, int word_count, bool pseudo_albedo) {
    try {
        // cv::Mat counts rows in int, so a larger 64-bit height has to be refused before the cast
        // below would truncate it. Throwing length_error sends it through the same handler as a
        // failed allocation.
        if (rows > INT_MAX || rows < 0 || width < 0) throw std::length_error("processed map size");
        const int r = static_cast<int>(rows);
        Buffers buffers;
        buffers.normals.create(r, width, CV_32FC3);
        if (pseudo_albedo) buffers.pseudo_albedo.create(r, width, CV_32FC3);
        buffers.albedo.create(r, width, CV_32FC3);
        buffers.words = WordImage(r, width, word_count);
        buffers.rows = rows;
        buffers.width = width;
        return buffers;
    } catch (const std::bad_alloc&) {
        raise_from_current(DatasetError(MEMORY_MESSAGE));
    } catch (const std::length_error&) {
        raise_from_current(DatasetError(MEMORY_MESSAGE));
    } catch (const cv::Exception& e) {
        // Only OpenCV's out-of-memory code becomes a DatasetError; any other OpenCV error keeps
        // its own type.
        if (e.code == cv::Error::StsNoMem) raise_from_current(DatasetError(MEMORY_MESSAGE));
        throw;
    }
}

// Rows `start` .. `start + rows` of every word of a pixel block, copied as they are.
void copy_words(const WordImage& from, WordImage& to, int64_t first_row) {
    // Words lie row by row without padding, so whole rows copy as one block. With 100 columns and
    // 2 words a row takes 200 words, and first_row 1024 starts at word 204800. Nothing is checked
    // here: both images must agree in columns and words and the rows must fit, which the driver
    // verifies before calling.
    const size_t per_row = static_cast<size_t>(from.cols) * static_cast<size_t>(from.words);
    std::memcpy(to.data->data() + static_cast<size_t>(first_row) * per_row, from.data->data(),
                static_cast<size_t>(from.rows) * per_row * sizeof(uint32_t));
}

// Relies on strips[i] being the result of tasks[i], and gives text such as "name: 640 x 480, name:
// 640 x 479", width first.
std::string dimension_list(const std::vector<StripLoadTask>& tasks, const std::vector<Strip>& strips) {
    std::string text;
    for (size_t i = 0; i < strips.size(); ++i) {
        if (i) text += ", ";
        text += support::path_name(tasks[i].filename) + ": " + std::to_string(strips[i].pixels.cols) + " x " +
                std::to_string(strips[i].pixels.rows);
    }
    return text;
}

}  // namespace

// Readers take task indices from a shared counter and store each outcome in that task's own slot,
// while the calling thread collects the slots in task order. The result order therefore never
// depends on which read finishes first. Without a pool, the first loader exception simply leaves
// the loop and later tasks are not read.
std::vector<Strip> load_images(const std::vector<StripLoadTask>& tasks, int64_t workers, const StripLoader& loader) {
    std::vector<Strip> strips;
    strips.reserve(tasks.size());
    if (workers <= 1) {
        for (const StripLoadTask& task : tasks) strips.push_back(loader(task));
        return strips;
    }
    // Outcome of one task, written and waited for under `mutex`. `done` is separate because
    // neither an empty strip nor a null error tells a finished read from a pending one.
    struct Slot {
        Strip strip;
        std::exception_ptr error;
        bool done = false;
    };
    const size_t count = tasks.size();
    std::vector<Slot> slots(count);
    std::mutex mutex;
    std::condition_variable finished;
    // `next` and `drop` are shared by the readers and the collecting thread; once readers run,
    // both are touched only with `mutex` held.
    size_t next = 0;
    bool drop = false;
    std::exception_ptr failure;
    {
        const auto read = [&] {
            for (;;) {
                size_t i = 0;
                {
                    const std::lock_guard lock(mutex);
                    // Testing `drop` and claiming the index under one lock means no task is taken
                    // twice and none starts after `drop` is set.
                    if (drop || next >= count) return;
                    i = next++;
                }
                Strip strip;
                std::exception_ptr error;
                try {
                    // The lock is not held here, so reads overlap; the loader must tolerate calls
                    // from several threads at once.
                    strip = loader(tasks[i]);
                } catch (...) {
                    // An exception escaping a thread function would end the process, so it is
                    // carried to the calling thread as a pointer.
                    error = std::current_exception();
                }
                {
                    const std::lock_guard lock(mutex);
                    slots[i].strip = std::move(strip);
                    slots[i].error = error;
                    slots[i].done = true;
                    // Every earlier task has started already, so the error the caller will see
                    // is settled; later reads would only be thrown away.
                    if (error) drop = true;
                }
                finished.notify_all();
            }
        };
        // Declared inside the inner scope so that the jthread destructors join the readers at its
        // end, while the slots, mutex and condition variable they reference still exist.
        std::vector<std::jthread> pool;
        // No more threads than tasks: 8 workers with 5 captures start 5.
        const size_t threads = std::min<size_t>(static_cast<size_t>(workers), count);
        pool.reserve(threads);
        try {
            for (size_t t = 0; t < threads; ++t) pool.push_back(support::start_thread(read));
        } catch (...) {
            // This lock is released when the handler is left, before unwinding destroys `pool`.
            // Holding it during the join would deadlock, since running readers need the mutex to
            // store their outcome.
            const std::lock_guard lock(mutex);
            drop = true;
            throw;  // the readers already started finish their task and are joined
        }
        // Declared after `pool`, so it is destroyed first and the mutex is free again when the
        // readers are joined. Swapping the two declarations would deadlock on the early exit.
        std::unique_lock lock(mutex);
        for (size_t i = 0; i < count; ++i) {
            // This wait ends even after `drop` is set, because indices are claimed in rising
            // order. If task 3 fails while task 1 is still being read, tasks 0 to 2 were already
            // claimed and will finish; should task 1 fail too, its error is the one raised.
            finished.wait(lock, [&] { return slots[i].done; });
            if (slots[i].error) {
                // Earlier captures' errors come first; reads still running finish unseen.
                drop = true;
                failure = slots[i].error;
                break;
            }
        }
    }  // readers joined here
    // Rethrown only after the join, so no reader is still using `tasks` or `loader` when the
    // caller sees the error.
    if (failure) std::rethrow_exception(failure);
    for (Slot& slot : slots) strips.push_back(std::move(slot.strip));
    return strips;
}

// The float strip of every capture at one strip position: what the solve holds of the
// captures at once. nullopt when the first capture cannot be sized (its preparation reports it).
std::optional<uint64_t> solve_strip_bytes(const DatasetManifest& manifest, const PhotometricSolveOptions& options,
                                          const std::optional<CropBox>& crop_box, const DriverServices& services) {
    constexpr uint64_t STRIP_BYTES_PER_PIXEL = 12;  // CV_32FC3
    int64_t width = 0, rows = 0;
    if (crop_box) {
        // The box holds left, top, right, bottom, with right and bottom exclusive: 100, 50, 500,
        // 350 gives 400 x 300.
        width = (*crop_box)[2] - (*crop_box)[0];
        rows = (*crop_box)[3] - (*crop_box)[1];
    } else {
        try {
            // Only the first capture is measured; a capture of another size is caught later, when
            // its strip is compared with the first.
            std::tie(width, rows) = services.processed_size(manifest.images[0], options.resolution);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // An image shorter than one strip counts with its real height.
    const int64_t strip_rows = std::min(options.strip_height, rows);
    if (width <= 0 || strip_rows <= 0) return std::nullopt;
    // Widened before multiplying so the product is formed in 64 bits. 1024 rows of 4000 pixels
    // from 20 captures come to 983040000 bytes.
    return static_cast<uint64_t>(strip_rows) * static_cast<uint64_t>(width) *
           static_cast<uint64_t>(manifest.images.size()) * STRIP_BYTES_PER_PIXEL;
}

DriverServices default_driver_services() {
    DriverServices services;
    services.prebuild = [](const fs::path& cache, const std::vector<CaptureInput>& inputs, const PrebuildOptions& o) {
        prebuild_strip_cache(cache, inputs, o);
    };
    services.count_strips = [](const fs::path& path, int64_t resolution, int64_t strip_height,
                               const std::optional<CropBox>& crop_box) {
        return count_strips(path, resolution, strip_height, crop_box);
    };
    services.processed_size = [](const fs::path& path, int64_t resolution) {
        auto size = image_dimensions(path);
        // A resolution of 0 or less keeps the file's own dimensions.
        if (resolution > 0) size = scaled_dimensions(size.first, size.second, resolution);
        return size;
    };
    services.load = [](const StripLoadTask& task) {
        return load_processed_image(task.filename, task.correction,
                                    LoadOptions{.read_position = task.position,
                                                .resolution = task.resolution,
                                                .strip_height = task.strip_height,
                                                .gamma = task.gamma,
                                                .corrected_directory = task.corrected,
                                                .cache_directory = task.cache_directory,
                                                .crop_box = task.crop_box,
                                                .should_cancel = task.should_cancel});
    };
    return services;
}

PhotometricResult solve_photometric_stereo(const DatasetManifest& manifest, std::span<const LightVector> lights,
                                           const PhotometricSolveOptions& options, const DriverServices& services,
                                           const SolverExecution& execution) {
    const auto check_cancelled = [&] {
        // An empty callback means the job cannot be cancelled, so it is tested before being
        // called.
        if (options.should_cancel && options.should_cancel()) throw ProcessingCancelled();
    };
    check_cancelled();
    const size_t capture_count = manifest.images.size();
    // Each pixel's solve has three unknowns, the components of the scaled normal, so fewer than
    // three lights cannot determine it.
    if (capture_count < 3) throw DatasetError("Photometric stereo requires at least three capture images");
    if (lights.size() != capture_count) {
        throw DatasetError("Light-vector count (" + std::to_string(lights.size()) + ") does not match image count (" +
                           std::to_string(capture_count) + ")");
    }
    // An empty list means no flat correction; otherwise corrections pair with captures by index,
    // so the counts must match.
    if (!manifest.correction_images.empty() && manifest.correction_images.size() != capture_count) {
        throw DatasetError("flat_calibration must contain exactly one sorted correction image per capture (" +
                           std::to_string(manifest.correction_images.size()) + " != " + std::to_string(capture_count) +
                           ")");
    }

    // Keeps the manifest's order, which strips and images follow later, so that image i meets
    // lights[i] in the solver.
    std::vector<CaptureInput> inputs;
    for (size_t i = 0; i < capture_count; ++i) {
        std::optional<fs::path> correction;
        if (!manifest.correction_images.empty()) correction = manifest.correction_images[i];
        inputs.emplace_back(manifest.images[i], correction);
    }
    const fs::path cache_directory = manifest.root / STRIP_CACHE_DIRECTORY;
    // Both stay unset unless intermediates are wanted. The first travels with every strip read,
    // the second decides whether the observation files are written at the end.
    std::optional<fs::path> corrected_directory, shadow_directory;
    if (options.save_intermediates) {
        corrected_directory = manifest.root / "corrected";
        shadow_directory = manifest.root / "shadows" / ("residual-v" + std::to_string(OBSERVATION_MASK_VERSION));
    }
    const std::optional<ProcessingRegion>& region = options.processing_region;
    std::optional<CropBox> crop_box;
    if (region) crop_box = region->crop_box;

    // Captures prepared side by side hold no more than the solve's strips will: the run's peak
    // stays the solve's.
    uint64_t preparation_budget = support::memory_budget_bytes();
    if (const auto strip_bytes = solve_strip_bytes(manifest, options, crop_box, services)) {
        preparation_budget = std::min(preparation_budget, *strip_bytes);
    }
    services.prebuild(cache_directory, inputs,
                      PrebuildOptions{.resolution = options.resolution,
                                      .gamma = options.gamma,
                                      .should_cancel = options.should_cancel,
                                      .report = options.report,
                                      .workers = options.workers,
                                      .memory_budget = preparation_budget});
    // Counted on the first capture alone, within the crop box when there is one.
    const int64_t strip_count =
        services.count_strips(manifest.images[0], options.resolution, options.strip_height, crop_box);

    std::optional<Buffers> buffers;
    int64_t output_row = 0;
    for (int64_t position = 0; position < strip_count; ++position) {
        check_cancelled();
        if (options.report) options.report("Processing image section", position + 1, strip_count);
        std::vector<StripLoadTask> tasks;
        tasks.reserve(capture_count);
        for (const CaptureInput& input : inputs) {
            tasks.push_back(StripLoadTask{input.first, input.second, position, options.resolution,
                                          options.strip_height, options.gamma, corrected_directory, cache_directory,
                                          crop_box, options.should_cancel});
        }
        // Holds the strips of all captures at this position together, because each pixel's solve
        // needs every light.
        std::vector<Strip> strips = load_images(tasks, options.workers, services.load);
        check_cancelled();

        // A reference into `strips`, valid only until the vector is cleared after the solve.
        const cv::Mat& first = strips[0].pixels;
        for (const Strip& strip : strips) {
            if (strip.pixels.rows != first.rows || strip.pixels.cols != first.cols ||
                strip.pixels.channels() != first.channels()) {
                throw DatasetError("Capture image dimensions do not match after preprocessing: " +
                                   dimension_list(tasks, strips));
            }
        }
        std::optional<cv::Mat> strip_mask;
        if (region) {
            const int64_t start = position * options.strip_height;
            const int64_t mask_rows = region->mask.rows;
            // Clamping keeps rowRange within the mask. At strip height 1024, position 2 with 300
            // rows asks for rows 2048 to 2348; a mask of 2200 rows yields only 152, and the size
            // check below rejects it.
            const int64_t begin = std::min(start, mask_rows);
            const int64_t end = std::min(start + first.rows, mask_rows);
            const cv::Mat slice = region->mask.rowRange(static_cast<int>(begin), static_cast<int>(end));
            if (slice.rows != first.rows || slice.cols != first.cols) {
                throw DatasetError("Capture Mask dimensions do not match the cropped capture images");
            }
            strip_mask = slice;
        }

        std::vector<cv::Mat> images;
        images.reserve(strips.size());
        // Copying a cv::Mat copies its header, so these entries share pixels with `strips`.
        for (const Strip& strip : strips) images.push_back(strip.pixels);
        cv::Mat pseudo_albedo;
        if (options.pseudo_albedo) {
            pseudo_albedo = compute_pseudo_albedo(images, options.gamma, execution);
            // The pseudo albedo is computed without a mask, so unselected pixels are zeroed
            // afterwards.
            if (strip_mask) pseudo_albedo.setTo(cv::Scalar::all(0.0), *strip_mask == 0);
        }

        cv::Mat normals, albedo;
        WordImage observation_mask;
        if (options.no_shadow) {
            NormalMapResult solved = compute_normal_map(
                lights, images, NormalMapOptions{.gamma = options.gamma, .backend = options.backend, .pixel_mask = strip_mask},
                execution);
            normals = solved.normals;
            albedo = solved.albedo;
            // The plain solve rejects no observation, so every capture's bit starts out set; the
            // loop below clears all words of pixels outside the mask.
            observation_mask = all_valid_observation_mask(normals.rows, normals.cols, static_cast<int>(lights.size()));
            if (strip_mask) {
                for (int r = 0; r < normals.rows; ++r) {
                    const uchar* m = strip_mask->ptr<uchar>(r);
                    for (int c = 0; c < normals.cols; ++c) {
                        if (m[c] == 0) std::fill_n(observation_mask.pixel(r, c), observation_mask.words, 0u);
                    }
                }
            }
        } else {
            ShadowAwareResult solved = compute_shadow_aware_normals(lights, images,
                                                                    ShadowAwareOptions{.gamma = options.gamma,
                                                                                       .backend = options.backend,
                                                                                       .shadow_ratio = options.shadow_threshold,
                                                                                       .should_cancel = options.should_cancel,
                                                                                       .pixel_mask = strip_mask},
                                                                    execution);
            normals = solved.normals;
            albedo = solved.albedo;
            observation_mask = solved.observation_mask;
        }
        // `strips` and `images` hold the same pixels, so both must let go before the captures'
        // memory can be freed. Doing it here keeps that memory from adding to the full-height
        // buffers allocated next.
        strips.clear();
        images.clear();

        const int rows = normals.rows, width = normals.cols;
        if (!buffers) {
            // With several strips the true height is not known yet, so this is an upper bound:
            // 2500 rows in strips of 1024 make 3 strips and 3072 allocated rows. The surplus is
            // cut off after the loop.
            const int64_t allocated_rows = strip_count == 1 ? rows : strip_count * options.strip_height;
            buffers = allocate_buffers(allocated_rows, width, observation_mask.words, options.pseudo_albedo);
        }
        const int64_t end_row = output_row + rows;
        // Has to come before the row views and copy_words, which rely on the target rows existing
        // and the layouts matching.
        if (end_row > buffers->rows || width != buffers->width || observation_mask.words != buffers->words.words) {
            throw DatasetError("Processed image sections have inconsistent dimensions");
        }
        const cv::Range target(static_cast<int>(output_row), static_cast<int>(end_row));
        cv::Mat normals_rows = buffers->normals.rowRange(target);
        cv::Mat albedo_rows = buffers->albedo.rowRange(target);
        // The target view already has the right size and type, so convertTo writes straight into
        // the full buffer. On a mismatch OpenCV would allocate a new matrix and leave the buffer
        // untouched.
        normals.convertTo(normals_rows, CV_32FC3);
        if (options.pseudo_albedo) {
            cv::Mat pseudo_rows = buffers->pseudo_albedo.rowRange(target);
            pseudo_albedo.convertTo(pseudo_rows, CV_32FC3);
        }
        albedo.convertTo(albedo_rows, CV_32FC3);
        copy_words(observation_mask, buffers->words, output_row);
        output_row = end_row;
        check_cancelled();
    }
    // Reached with no strips at all, or with strips that contributed no rows.
    if (!buffers || output_row == 0) throw DatasetError("No image data was available for photometric processing");

    PhotometricResult result;
    const cv::Range assembled(0, static_cast<int>(output_row));
    // These views share the buffers' memory instead of copying it, so any surplus rows stay
    // allocated as long as the result's maps live.
    result.normals = buffers->normals.rowRange(assembled);
    if (options.pseudo_albedo) result.pseudo_albedo = buffers->pseudo_albedo.rowRange(assembled);
    result.albedo = buffers->albedo.rowRange(assembled);
    result.observation_mask = buffers->words;
    // Lowering the row count is enough to trim the words, as the unused rows sit at the end. The
    // storage keeps its allocated length, so readers must go by rows, cols and words, not by the
    // size of the data.
    result.observation_mask.rows = static_cast<int>(output_row);
    buffers.reset();

    // Written only after every strip succeeded, so a cancelled or failed solve does not reach this
    // point.
    if (shadow_directory && !result.observation_mask.empty()) {
        std::optional<cv::Mat> processing_mask;
        if (region) processing_mask = region->mask;
        write_observation_mask(*shadow_directory, result.observation_mask, static_cast<int>(lights.size()),
                               processing_mask);
    }
    return result;
}

}  // namespace detail

PhotometricResult solve_photometric_stereo(const DatasetManifest& manifest, std::span<const LightVector> lights,
                                           const PhotometricSolveOptions& options) {
    // The empty braces select the default SolverExecution: every core, 65536-pixel batches and
    // AVX2 where available.
    return detail::solve_photometric_stereo(manifest, lights, options, detail::default_driver_services(), {});
}

}  // namespace morvane_capture
