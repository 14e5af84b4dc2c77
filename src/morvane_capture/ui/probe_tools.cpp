// The entry operations of the probe tools, the preparation choice and the error box they share.
#include "morvane_capture/ui/probe_tools.h"

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QProgressDialog>

#include "morvane_capture/calibration_detail.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/support/atomic_file.h"
#include "morvane_capture/support/file_read.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/ids.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/unicode.h"
#include "morvane_capture/ui/probe_tools_detail.h"

namespace morvane_capture::ui {

namespace {

// Shown ahead of the error text when installing a chosen mask fails. The other entry operations
// pass an empty prefix, so their boxes begin with the error text itself.
const QString PROBE_MASK_FAILURE_PREFIX = QStringLiteral("Could not install probe mask: ");

/// A light file write failed and the calibration that was there before could not be put back.
struct RestoreFailed {
    // The exception of the legacy write, kept as a pointer so that its own type survives until
    // failure_text describes it. The struct does not derive from std::exception, so a handler for
    // that type does not catch it; reported catches it by name.
    std::exception_ptr failure;
    // Why putting the old JSON file back failed, already turned into text because that second
    // exception is handled inside install_light_files.
    QString cause;
};

// Rethrows the stored exception so that the catch clauses can sort it by type. The pointer must
// not be null: rethrowing a null exception_ptr is undefined behaviour.
QString failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return describe(error);
    } catch (...) {
        return UNEXPECTED_ERROR_TEXT;
    }
}

// Runs one entry operation and reports whatever escapes it in the one error box, `prefix`
// first. A cancelled detection is the user's own wish and is not reported.
template <class F>
std::optional<fs::path> reported(QWidget* parent, const Prompts& prompts, const QString& prefix, F&& body) {
    // The handler order matters: RestoreFailed and ProcessingCancelled must come before the
    // catch-all, which would otherwise show a cancel as an error and lose the restore cause. Each
    // handler falls through to the empty result, so a caller cannot tell a cancel from a reported
    // failure.
    try {
        return std::forward<F>(body)();
    } catch (const RestoreFailed& restore) {
        // The main text is the failure that started the rollback. The note argument is given
        // explicitly here, because the calibration on disk may no longer be the one the user had.
        detail::show_calibration_error(parent, prefix + failure_text(restore.failure), prompts,
                                       detail::RESTORE_FAILED_PREFIX + restore.cause);
    } catch (const ProcessingCancelled&) {
    } catch (...) {
        detail::show_calibration_error(parent, prefix + failure_text(std::current_exception()), prompts);
    }
    return std::nullopt;
}

// The bytes of the calibration about to be replaced, none when there is none.
std::optional<std::string> previous_bytes(const fs::path& path) {
    try {
        return support::read_file_bytes(path);
    } catch (const std::system_error& error) {
        // A missing file is a normal first calibration, and the empty result later tells the
        // rollback to delete rather than rewrite. An existing empty file gives an empty string
        // instead, which is a value and is written back.
        if (error.code() == std::errc::no_such_file_or_directory) return std::nullopt;
        // Any other read error ends the installation before a file is written, since a calibration
        // that cannot be read could not be put back either. This call has to throw, as no return
        // value follows it.
        raise_from_current(
            CalibrationError("Could not read light calibration " + support::shown_path(path) + ": " + error.code().message()));
    }
}

// Writes the JSON calibration, then the legacy file. Both writers replace their file in one
// rename, so only a failure of the second leaves a new JSON file beside the old legacy one:
// the JSON file is then put back as it was, so that "nothing changed" stays true.
void install_light_files(const fs::path& json_path, const fs::path& legacy_path, std::span<const LightVector> lights,
                         const LightCalibrationWriteOptions& options, const CalibrationServices& services) {
    // Must be read before the next statement replaces the file; afterwards the old bytes are gone.
    // If that JSON write itself throws, the exception leaves from here without a rollback, as the
    // legacy file has not been touched yet.
    const std::optional<std::string> previous = previous_bytes(json_path);
    services.write_light_calibration(json_path, lights, options);
    try {
        services.write_lights(legacy_path, lights);
    } catch (...) {
        // Taken while the legacy writer's exception is the current one, so that RestoreFailed can
        // carry it along if the rollback fails as well.
        const std::exception_ptr failure = std::current_exception();
        // Empty means the rollback went through. Errors of the rollback are caught and kept as
        // text so that they do not escape in place of the failure that caused it.
        std::optional<QString> restore_failure;
        try {
            if (previous) {
                morvane_capture::detail::atomic_write_text(json_path, *previous);
            } else {
                // There was no calibration before, so the new JSON file has to go; left in place,
                // it would count as a calibration without its legacy counterpart.
                support::remove_file_quietly(json_path);
            }
        } catch (const std::exception& error) {
            restore_failure = describe(error);
        } catch (...) {
            restore_failure = UNEXPECTED_ERROR_TEXT;
        }
        if (restore_failure) throw RestoreFailed{failure, *restore_failure};
        // The inner handlers have finished by now, so this rethrows the legacy writer's exception
        // with its type unchanged.
        throw;
    }
}

// Detection under a window-modal progress dialog. None when the user cancelled.
std::optional<std::vector<ProbeHighlight>> detect_with_progress(QWidget* parent, const fs::path& dataset,
                                                                const std::vector<fs::path>& image_paths,
                                                                const fs::path& probe_mask,
                                                                const CalibrationServices& services) {
    // QProgressDialog counts in int, so larger sizes are capped at INT_MAX instead of wrapping to
    // a negative maximum.
    const int count = static_cast<int>(std::min<std::size_t>(image_paths.size(), INT_MAX));
    const QString preparing = QStringLiteral("Preparing probe images...");
    QProgressDialog progress(preparing, QStringLiteral("Cancel"), 0, count, parent);
    // A label of our own is set because a QLabel guesses its format by default and could render a
    // message containing markup as rich text. The dialog takes ownership of it, so it is not
    // deleted here.
    auto* label = new QLabel(preparing);
    label->setTextFormat(Qt::PlainText);
    progress.setLabel(label);
    progress.setWindowTitle(QStringLiteral("Detecting probe highlights"));
    progress.setWindowModality(Qt::WindowModal);
    // With no minimum duration, the setValue(0) below brings the dialog up before detection starts
    // rather than after Qt's default delay.
    progress.setMinimumDuration(0);
    progress.setValue(0);

    // Called on this (the GUI) thread by the detector, before each capture.
    const ReportCallback report = [&](const std::string& message, int64_t current, int64_t total) {
        // A value set after a cancel would show the dialog again.
        if (progress.wasCanceled()) return;
        progress.setLabelText(visible_text(QString::fromStdString(message)));
        progress.setMaximum(static_cast<int>(std::min<int64_t>(total, INT_MAX)));
        // Reports come before a capture is processed, so the bar shows the finished ones: current
        // 5 of 5 sets 4. Setting 5 here would reach the maximum, where QProgressDialog resets and
        // hides itself by default while the last capture is still being worked on.
        progress.setValue(static_cast<int>(std::min<int64_t>(current - 1, INT_MAX)));
        // Detection occupies the GUI thread, so a click on Cancel is handled when events are
        // pumped, and should_cancel can then see it.
        QApplication::processEvents();
    };
    const CancellationCheck should_cancel = [&] { return progress.wasCanceled(); };

    // Both callbacks hold references to the local dialog and are valid just for the duration of
    // this call. A ProcessingCancelled thrown by the detector passes through here and is swallowed
    // by reported.
    std::vector<ProbeHighlight> frames = services.detect_probe_highlights(
        image_paths, probe_mask, dataset / LIGHTS_FOLDER_NAME / PROBE_PREVIEWS_FOLDER_NAME, report, should_cancel);
    // A cancel clicked during the last report is seen by no further poll.
    if (progress.wasCanceled()) return std::nullopt;
    progress.setValue(progress.maximum());
    progress.close();
    return frames;
}

// Each action's key is the to_string text of its choice, which MissingCalibrationDialog::choice
// turns back into the enum. Keep both sides on to_string, or a selected action would end in
// std::invalid_argument. CANCEL has no action of its own.
ActionDialogSpec missing_calibration_spec(const fs::path& dataset, std::size_t image_count) {
    return {
        .window_title = "Prepare light calibration",
        .heading = "Choose how to prepare the lighting",
        .description = visible_text(path_text(support::path_name(dataset))) + " contains " +
                       QString::number(image_count) +
                       " capture images, but no usable light directions are available yet. Select a preparation "
                       "method below.",
        .status_text = "Setup needed",
        .status_state = "warning",
        .path = path_text(dataset),
        .path_label = "DATASET",
        .section_title = "PREPARATION METHOD",
        .actions = {{QString::fromUtf8(to_string(CalibrationChoice::CREATE_MASK)),
                     "Create a probe mask and review highlights",
                     "Select the sphere, detect highlights, then verify every image.", true},
                    {QString::fromUtf8(to_string(CalibrationChoice::CHOOSE_MASK)), "Use an existing probe mask",
                     "Copy a prepared mask here, then detect and review its highlights.", false},
                    {QString::fromUtf8(to_string(CalibrationChoice::CHOOSE_LIGHTS)), "Use an existing light calibration",
                     "Import Morvane JSON calibration or a legacy lights.txt file.", false}},
        .close_text = "Not now",
    };
}

}  // namespace

// ---------------------------------------------------------------- prompts

QString open_file_dialog(QWidget* parent, const QString& caption, const QString& filter) {
    return QFileDialog::getOpenFileName(parent, caption, QString(), filter);
}

void critical_box(QWidget* parent, const QString& title, const QString& text) {
    show_message(parent, QMessageBox::Critical, title, text);
}

void warning_box(QWidget* parent, const QString& title, const QString& text) {
    show_message(parent, QMessageBox::Warning, title, text);
}

namespace detail {

void show_calibration_error(QWidget* parent, const QString& message, const Prompts& prompts, const QString& note) {
    prompts.critical(parent, CALIBRATION_ERROR_TITLE, message + "\n\n" + note);
}

// Judges by the file name's suffix, not by the contents: "rig.json" gives the Morvane tag, while
// "lights.txt" or a name without a suffix gives the legacy one. The tag is recorded as the source
// of the imported calibration.
const char* import_source_tag(const fs::path& chosen) {
    return support::name_key(support::path_suffix(chosen)) == ".json" ? "imported-morvane-calibration"
                                                                        : "imported-legacy-lights";
}

// Checks, decodes, thresholds and encodes in memory, and writes last. A failure in any of the
// earlier steps therefore leaves the dataset's present mask as it was.
fs::path install_probe_mask_file(const fs::path& chosen, const fs::path& dataset) {
    // The size policy of every image the program opens, before any pixel is decoded.
    (void)open_image(chosen);
    // Read as detection reads masks (stored pixels, the codec's grey), so 127 and 128 fall on
    // the same sides here and there. Fully decoded before anything is written: the dataset's
    // own mask may be the chosen file.
    cv::Mat grey = read_stored_grey8(chosen);
    // Values above 127 become 255 and the rest 0, so 127 turns black and 128 white. The installed
    // mask has no grey left, even when a JPEG source had soft edges.
    cv::threshold(grey, grey, 127, 255, cv::THRESH_BINARY);
    std::vector<uchar> png;
    // imencode can signal failure by returning false, which is turned into an exception here so
    // that the entry operation reports it like any other error.
    if (!cv::imencode(".png", grey, png))
        throw std::system_error(EIO, std::generic_category(), "The probe mask could not be encoded as PNG");
    const fs::path target = dataset / PROBE_MASK_FILENAME;
    // ".probe_mask.png.<32 hex>.tmp": no process id and no sync, unlike the core's writers.
    std::string temporary_name(1, '.');
    temporary_name += PROBE_MASK_FILENAME;
    temporary_name += '.';
    temporary_name += support::random_uuid_hex();
    temporary_name += ".tmp";
    // The temporary file lies in the same folder as the target, so a rename between them stays
    // within one file system. The random part keeps two installations from sharing a name.
    const fs::path temporary = dataset / temporary_name;
    // The view points into the png buffer without copying, so the buffer must stay alive and
    // unchanged until the call returns.
    support::atomic_write_bytes(target, temporary, std::string_view(reinterpret_cast<const char*>(png.data()), png.size()),
                                /*sync=*/false);
    return target;
}

}  // namespace detail

// ---------------------------------------------------------------- entry operations

std::optional<fs::path> create_probe_mask(QWidget* parent, const fs::path& dataset,
                                          const std::vector<fs::path>& image_paths, const ProbeToolServices& services) {
    return reported(parent, services.prompts, {}, [&]() -> std::optional<fs::path> {
        // Declared outside the inner block so that the circle outlives the dialog, which is
        // destroyed before the mask is written.
        ProbeGeometry geometry;
        {
            ProbeSelectionDialog dialog(dataset, image_paths, parent, services);
            if (dialog.exec() != QDialog::Accepted) return std::nullopt;
            // Read at once: a late preview report cannot reach the geometry.
            geometry = dialog.selected_geometry();
        }
        return services.calibration.write_circular_probe_mask(dataset / PROBE_MASK_FILENAME, geometry.image_size,
                                                              geometry.center, geometry.radius);
    });
}

std::optional<fs::path> choose_and_install_probe_mask(QWidget* parent, const fs::path& dataset,
                                                      const ProbeToolServices& services) {
    const QString chosen = services.prompts.open_file(parent, QStringLiteral("Choose spherical probe mask"),
                                                      QStringLiteral("Probe masks (*.png *.tif *.tiff *.jpg *.jpeg);;All files (*)"));
    // Nothing has been read or written yet, so a cancelled file dialog returns without an error
    // box.
    if (chosen.isEmpty()) return std::nullopt;
    return reported(parent, services.prompts, PROBE_MASK_FAILURE_PREFIX, [&]() -> std::optional<fs::path> {
        // The text is converted to a path inside the reported body, so a failure there also
        // appears in the box with the mask prefix.
        return detail::install_probe_mask_file(path_from_text(chosen), dataset);
    });
}

std::optional<fs::path> detect_and_review_lights(QWidget* parent, const fs::path& dataset,
                                                 const std::vector<fs::path>& image_paths, const fs::path& probe_mask,
                                                 const ProbeToolServices& services) {
    const CalibrationServices& calibration = services.calibration;
    return reported(parent, services.prompts, {}, [&]() -> std::optional<fs::path> {
        const std::optional<std::vector<ProbeHighlight>> frames =
            detect_with_progress(parent, dataset, image_paths, probe_mask, calibration);
        if (!frames) return std::nullopt;

        std::vector<HighlightPosition> positions;
        std::vector<bool> adjusted;
        {
            HighlightReviewDialog review(*frames, parent, services.prompts);
            if (review.exec() != QDialog::Accepted) return std::nullopt;
            // Copied out before the block ends, as both vectors are members of the dialog. They
            // run parallel: entry i of each belongs to frame i.
            positions = review.positions;
            adjusted = review.adjusted;
        }

        const fs::path folder = dataset / LIGHTS_FOLDER_NAME;
        const fs::path json_path = folder / LIGHT_CALIBRATION_FILENAME;
        const std::vector<LightVector> lights = calibration.lights_from_highlights(*frames, positions);
        // The mask geometry is computed while the arguments are built, so an unreadable mask
        // throws before either light file is touched. The reviewed flag may be true because this
        // point is reached after the user accepted the review dialog.
        install_light_files(json_path, folder / LEGACY_LIGHTS_FILENAME, lights,
                            {.geometry = calibration.probe_geometry_from_mask(probe_mask),
                             .frames = *frames,
                             .positions = positions,
                             .reviewed = true,
                             .manually_adjusted = adjusted},
                            calibration);
        return json_path;
    });
}

std::optional<fs::path> choose_and_install_lights(QWidget* parent, const fs::path& dataset, std::size_t expected_count,
                                                  const ProbeToolServices& services) {
    const CalibrationServices& calibration = services.calibration;
    const QString chosen = services.prompts.open_file(
        parent, QStringLiteral("Choose reviewed light directions"),
        QStringLiteral("Morvane light calibration (*.json);;Legacy light vectors (*.txt);;All files (*)"));
    if (chosen.isEmpty()) return std::nullopt;
    return reported(parent, services.prompts, {}, [&]() -> std::optional<fs::path> {
        const fs::path path = path_from_text(chosen);
        const std::vector<LightVector> lights = calibration.read_light_calibration(path);
        // Vectors are matched to captures by count: with 24 captures expected, a file of 23 is
        // refused here, before the dataset is scanned or changed.
        if (lights.size() != expected_count)
            throw CalibrationError("The selected file contains " + std::to_string(lights.size()) +
                                   " vectors; this dataset needs " + std::to_string(expected_count) + ".");
        // The expected count was taken before the file dialog opened, and images may have been
        // added or removed since. Scanning again catches 24 having become 25, and supplies the
        // image list recorded with the calibration.
        const DatasetManifest manifest = calibration.discover_dataset(dataset);
        if (manifest.images.size() != expected_count)
            throw CalibrationError("The dataset changed while choosing the calibration file; review it and try again.");
        const fs::path folder = dataset / LIGHTS_FOLDER_NAME;
        // No detection has run on this route, so the folder may not exist yet. It is created after
        // both count checks, so a refused import leaves no empty folder behind.
        support::create_directories(folder);
        const fs::path json_path = folder / LIGHT_CALIBRATION_FILENAME;
        install_light_files(json_path, folder / LEGACY_LIGHTS_FILENAME, lights,
                            {.source = detail::import_source_tag(path), .image_paths = manifest.images}, calibration);
        return json_path;
    });
}

// ---------------------------------------------------------------- preparation choice

std::string_view to_string(CalibrationChoice choice) {
    // There is no default case, so compilers can warn when a new member is not handled. The throw
    // below covers a value cast from outside the enum. The returned views refer to string literals
    // and stay valid for the whole program.
    switch (choice) {
        case CalibrationChoice::CREATE_MASK: return "create-mask";
        case CalibrationChoice::CHOOSE_MASK: return "choose-mask";
        case CalibrationChoice::CHOOSE_LIGHTS: return "choose-lights";
        case CalibrationChoice::CANCEL: return "cancel";
    }
    throw std::invalid_argument("unknown calibration choice");
}

CalibrationChoice calibration_choice_from_string(std::string_view text) {
    // Compares against to_string, so the texts are spelled in one place. A new member must be
    // added to this list too, or its text would be rejected. The match is exact: "Create-Mask"
    // throws.
    for (CalibrationChoice choice : {CalibrationChoice::CREATE_MASK, CalibrationChoice::CHOOSE_MASK,
                                     CalibrationChoice::CHOOSE_LIGHTS, CalibrationChoice::CANCEL}) {
        if (to_string(choice) == text) return choice;
    }
    throw std::invalid_argument("'" + std::string(text) + "' is not a calibration choice");
}

MissingCalibrationDialog::MissingCalibrationDialog(const fs::path& dataset, std::size_t image_count, QWidget* parent)
    : ActionDialog(missing_calibration_spec(dataset, image_count), parent) {}

CalibrationChoice MissingCalibrationDialog::choice() const {
    const std::optional<QString> key = selected_action();
    // Closing the dialog without picking an action leaves no key, which counts as a cancel rather
    // than an error.
    if (!key) return CalibrationChoice::CANCEL;
    return calibration_choice_from_string(key->toStdString());
}

}  // namespace morvane_capture::ui
