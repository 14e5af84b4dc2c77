// The set-up entry points of the selected dataset: light calibration (also the check of the
// whole queue before a Capture run) and flat-surface photos.
#include <system_error>

#include <QDir>
#include <QListWidget>
#include <QPlainTextEdit>

#include "morvane_capture/dataset_state.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/ui/app.h"
#include "morvane_capture/ui/app_build.h"
#include "morvane_capture/ui/app_detail.h"
#include "morvane_capture/ui/ui_strings.h"

namespace morvane_capture::ui {

using detail::is_inspection_failure;

namespace {

const QString LIGHTS_TITLE = QStringLiteral("Light calibration");

// Not cleaned for display here: the refusals built from it pass through `visible_text` in
// `_show_input_error`.
QString folder_name(const fs::path& folder) { return path_text(support::path_name(folder)); }

}  // namespace

// ---- light calibration ----

void MainWindow::_edit_light_calibration() {
    // Works on the selected dataset only. Valid lights lead to a maintenance dialog, missing or
    // invalid ones go straight to the same set-up as a queue run. Each route that gets past the
    // checks ends with a refresh of the inspector.
    guarded(this, LIGHTS_TITLE, [&] {
        try {
            QListWidgetItem* item = dataset_list->currentItem();
            if (item == nullptr) return;
            const fs::path folder = _dataset_item_path(item);
            DatasetManifest manifest;
            DatasetReadiness readiness;
            try {
                manifest = discover_dataset(folder);
                readiness = _inspect_readiness(manifest);
            } catch (const std::exception& error) {
                // Expected reading problems become a message; anything else is passed on, so that
                // programming errors are not presented as a bad dataset.
                if (!is_inspection_failure(error)) throw;
                _message(QMessageBox::Critical, LIGHTS_TITLE, QStringLiteral("Could not inspect the dataset: ") + describe(error));
                return;
            }
            // The same minimum that the queue check applies, so a set-up begun here is not refused
            // for its image count at the start.
            if (manifest.images.size() < 3) {
                _message(QMessageBox::Warning, LIGHTS_TITLE,
                         QStringLiteral("At least three readable capture images are required."));
                return;
            }
            if (readiness.lights.valid) {
                std::vector<DialogAction> actions;
                // Detection needs a probe mask. Without one the dialog offers only the
                // replacement.
                if (manifest.masks.probe_mask) {
                    actions.push_back({QStringLiteral("review"), QStringLiteral("Detect and review again"),
                                       QStringLiteral("Re-detect probe highlights and verify every capture image."), true});
                }
                actions.push_back({QStringLiteral("replace"), QStringLiteral("Replace calibration"),
                                   QStringLiteral("Import another Morvane JSON calibration or legacy lights.txt file."),
                                   false});
                ActionDialogSpec spec;
                spec.window_title = LIGHTS_TITLE;
                spec.heading = QStringLiteral("Light calibration is ready");
                spec.description = QString::number(readiness.lights.count) +
                                   QStringLiteral(" ordered light directions match this dataset. Nothing needs attention "
                                                  "unless the capture lighting changed or you want to review the detected "
                                                  "highlights again.");
                spec.status_text = QStringLiteral("Ready");
                spec.status_state = QStringLiteral("success");
                spec.path = readiness.lights.path ? std::optional<QString>(path_text(*readiness.lights.path)) : std::nullopt;
                spec.path_label = QStringLiteral("CALIBRATION FILE");
                spec.section_title = QStringLiteral("CALIBRATION MAINTENANCE");
                spec.actions = std::move(actions);
                // Closing the dialog gives an empty optional, which equals neither word below, so
                // nothing is changed and only the refresh follows.
                const std::optional<QString> action = services_.ui.run_action_dialog(this, spec);
                if (action == u"replace") {
                    // The tools' results are not needed here: the refresh below reads the folder
                    // again and shows whatever they left.
                    services_.calibration.choose_and_install_lights(this, folder, manifest.images.size());
                } else if (action == u"review" && manifest.masks.probe_mask) {
                    services_.calibration.detect_and_review_lights(this, folder, manifest.images,
                                                                   *manifest.masks.probe_mask);
                }
            } else {
                // The result is ignored, because cancelling the set-up from this entry point has
                // no run to hold back.
                _prepare_inspected_calibration(folder, manifest, readiness);
            }
            _refresh_dataset_inspector();
        } catch (const detail::CalibrationInspectionError& error) {
            _message(QMessageBox::Critical, LIGHTS_TITLE,
                     QStringLiteral("Could not inspect the dataset: ") + QString::fromUtf8(error.what()));
        }
    });
}

// True means that calibration does not stand in the way, not that the dataset is good: an
// unreadable folder or one with fewer than three images also gives true, without opening a tool.
bool MainWindow::_prepare_dataset_calibration(const fs::path& path) {
    DatasetManifest manifest;
    try {
        manifest = discover_dataset(path);
    } catch (const std::exception& error) {
        if (is_inspection_failure(error)) return true;
        throw;
    }
    if (manifest.images.size() < 3) return true;
    return _prepare_inspected_calibration(path, manifest, _inspect_for_calibration(manifest));
}

// Gives all failures of the readiness reading one type, so callers can tell them from errors
// raised by the calibration tools.
DatasetReadiness MainWindow::_inspect_for_calibration(const DatasetManifest& manifest) const {
    try {
        return _inspect_readiness(manifest);
    } catch (const std::exception& error) {
        // The text is stored as UTF-8 and decoded with `fromUtf8` where it is caught. Both ends
        // must keep the same encoding, or names with non-ASCII letters would be garbled.
        throw detail::CalibrationInspectionError(describe(error).toStdString());
    }
}

// Returns true when the lights were already valid or a tool delivered a result, false when the
// user backed out at some step. May open several dialogs in turn, so it has to run on the window's
// thread.
bool MainWindow::_prepare_inspected_calibration(const fs::path& path, const DatasetManifest& manifest,
                                                const DatasetReadiness& readiness) {
    if (readiness.lights.valid) return true;
    const CalibrationTools& tools = services_.calibration;
    // A mask already in the dataset settles the question of how to calibrate, so the choice dialog
    // is skipped.
    if (manifest.masks.probe_mask) {
        return tools.detect_and_review_lights(this, path, manifest.images, *manifest.masks.probe_mask).has_value();
    }
    const std::optional<CalibrationChoice> choice =
        services_.ui.run_missing_calibration(this, path, manifest.images.size());
    // Closing the dialog counts the same as its cancel choice.
    if (!choice) return false;
    std::optional<fs::path> mask;
    switch (*choice) {
        case CalibrationChoice::CHOOSE_LIGHTS:
            // Ready-made lights need neither mask nor detection, so this case returns directly;
            // the two mask cases meet again below the switch.
            return tools.choose_and_install_lights(this, path, manifest.images.size()).has_value();
        case CalibrationChoice::CHOOSE_MASK:
            mask = tools.choose_and_install_probe_mask(this, path);
            break;
        case CalibrationChoice::CREATE_MASK:
            mask = tools.create_probe_mask(this, path, manifest.images);
            break;
        case CalibrationChoice::CANCEL:
            return false;
    }
    // A mask tool that was cancelled leaves this empty, and detection cannot begin.
    if (!mask) return false;
    return tools.detect_and_review_lights(this, path, manifest.images, *mask).has_value();
}

// Walks the queue from the top and stops at the first dataset that is refused. A false result
// means the refusal is already on screen, which `_start` relies on. Calibrations finished for
// earlier rows are not undone.
bool MainWindow::_prepare_queued_calibrations() {
    // Each dataset is read once (the readiness inspection reads every capture's header); the
    // shown one is drawn from that reading unless a tool has just changed it.
    const int shown_row = dataset_list->currentRow();
    std::optional<std::pair<DatasetManifest, DatasetReadiness>> shown;
    for (int row = 0; row < dataset_list->count(); ++row) {
        const fs::path folder = _dataset_item_path(dataset_list->item(row));
        const QString name = folder_name(folder);
        std::optional<DatasetManifest> manifest;
        try {
            manifest = discover_dataset(folder);
        } catch (const std::exception& error) {
            if (!is_inspection_failure(error)) throw;
        }
        // Returns false so that each caller can show the message and leave in one statement.
        const auto refuse = [&](const QString& message) {
            // Read before the selection changes; afterwards the current row would equal `row` in
            // every case and the extra refresh would run each time.
            const bool already_shown = dataset_list->currentRow() == row;
            // Only the refused row stays selected; a new current row is read by the
            // selection signal, the one already shown is read again here.
            dataset_list->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
            if (already_shown) _refresh_dataset_inspector();
            _show_input_error(message);
            return false;
        };
        // Comes before the readiness reading, as too few images make that work pointless. A folder
        // "rock" with two images gives "rock needs at least three capture images; found 2."
        if (manifest && manifest->images.size() < 3) {
            return refuse(name + QStringLiteral(" needs at least three capture images; found ") +
                          QString::number(manifest->images.size()) +
                          QStringLiteral(". Add more captures before setting up lights or processing."));
        }
        // A folder that cannot be discovered passes here; the start's validation or its job
        // reports it.
        if (!manifest) continue;
        // A failure here leaves this method as `CalibrationInspectionError` and ends the start;
        // `_start` catches it and shows the text.
        const DatasetReadiness readiness = _inspect_for_calibration(*manifest);
        // Tested before the calibration step, so the user is not led through light set-up for a
        // dataset that would be refused anyway. Only the first issue is named.
        if (!readiness.issues.empty()) {
            return refuse(name + QStringLiteral(" needs attention before processing: ") +
                          QString::fromStdString(readiness.issues.front()));
        }
        // Kept only with valid lights, because then the call below returns at once and no tool
        // changes the folder. If the shown row still needs lights, `shown` stays empty and the
        // inspector is read afresh after the loop.
        if (row == shown_row && readiness.lights.valid) shown.emplace(*manifest, readiness);
        if (!_prepare_inspected_calibration(folder, *manifest, readiness)) {
            return refuse(QStringLiteral("Light calibration is required before processing ") + name +
                          QStringLiteral(". Complete the setup, then process the queue again."));
        }
    }
    if (shown) {
        _show_dataset_inspection(shown->first, shown->second);
    } else {
        _refresh_dataset_inspector();
    }
    return true;
}

// ---- flat-surface photos ----

void MainWindow::_edit_flat_calibration() {
    // Adds a set of flat-surface photos to the selected dataset. All checks and the confirmation
    // come before `install_flat_photos`, the one step that writes, so cancelling or failing
    // earlier leaves the dataset as it was.
    const QString title = LIGHTING_CORRECTION_TITLE.toString();
    guarded(this, title, [&] {
        QListWidgetItem* item = dataset_list->currentItem();
        if (item == nullptr) return;
        const fs::path dataset = _dataset_item_path(item);
        // Builds a reporter with a fixed opening phrase. The inner lambda copies `title` and
        // `prefix`, since it is called after `report` has returned and the temporary prefix may be
        // gone.
        const auto report = [&](const QString& prefix) {
            return [this, title, prefix](const QString& reason) { _message(QMessageBox::Critical, title, prefix + reason); };
        };
        // Read before the folder is asked for: an unreadable dataset is reported at once, and its
        // images are needed for the comparison below.
        const std::optional<DatasetManifest> manifest =
            detail::discover_or_report(dataset, report(QStringLiteral("Could not inspect the dataset: ")));
        if (!manifest) return;
        const QString chosen_text =
            services_.ui.choose_folder(this, QStringLiteral("Choose a folder of flat-surface photos (one per light)"));
        if (chosen_text.isEmpty()) return;
        // Both paths are resolved before they are compared, so that two spellings of one folder,
        // such as one with ".." in it, count as equal.
        const fs::path chosen = support::resolve_path(path_from_text(chosen_text));
        const fs::path destination = support::resolve_path(dataset / "flat_calibration");
        // The photos are already in place, so there is nothing to copy; the refresh picks up
        // changes made to the folder outside the window.
        if (chosen == destination) {
            _refresh_dataset_inspector();
            return;
        }
        // Replacing the destination would move the chosen folder into the backup and delete it.
        if (detail::is_inside_folder(chosen, destination)) {
            _message(QMessageBox::Warning, title,
                     QStringLiteral("Choose a folder outside the dataset's flat_calibration folder; replacing that "
                                    "folder would delete the selected photos."));
            return;
        }
        // Uses the same discovery as a dataset, so the files that count as photos are chosen by
        // the same rules on both sides of the comparison.
        const std::optional<DatasetManifest> chosen_manifest =
            detail::discover_or_report(chosen, report(QStringLiteral("Could not inspect the selected folder: ")));
        if (!chosen_manifest) return;
        const std::vector<fs::path>& photos = chosen_manifest->images;
        std::optional<QString> mismatch;
        try {
            mismatch = detail::flat_photos_mismatch(manifest->images, photos);
        } catch (const std::exception& error) {
            // Comparing the sets opens image files, so a `CaptureError` is an expected outcome
            // here besides the usual inspection failures. Other exceptions are passed on.
            if (!is_inspection_failure(error) && dynamic_cast<const CaptureError*>(&error) == nullptr) throw;
            _message(QMessageBox::Critical, title,
                     QStringLiteral("Could not inspect reference photo dimensions: ") + describe(error));
            return;
        }
        if (mismatch) {
            _message(QMessageBox::Warning, title, *mismatch);
            return;
        }
        // Stays empty when there is nothing to confirm, and the photos are then installed without
        // a question.
        std::optional<ActionDialogSpec> confirmation;
        try {
            confirmation = detail::flat_replacement_confirmation(
                destination, detail::inspect_flat_destination(destination), static_cast<int>(photos.size()));
        } catch (const std::exception& error) {
            _message(QMessageBox::Critical, title, QStringLiteral("Could not add reference photos: ") + describe(error));
            return;
        }
        // Anything but an explicit "replace" stops here, including a closed dialog, so existing
        // photos are not replaced by accident.
        if (confirmation && services_.ui.run_action_dialog(this, *confirmation) != u"replace") return;
        try {
            detail::install_flat_photos(destination, photos);
        } catch (const std::exception& error) {
            // The closing note is derived from the same exception and is added only for this step,
            // the one that may already have moved files.
            _message(QMessageBox::Critical, title,
                     QStringLiteral("Could not add reference photos: ") + describe(error) + detail::kept_backup_note(error));
            return;
        }
        log->appendPlainText(title + QStringLiteral(" ready") + strings::DOT +
                             visible_text(QDir::toNativeSeparators(path_text(destination))));
        // Last, so that the inspector reads the folder with the new photos in it.
        _refresh_dataset_inspector();
    });
}

}  // namespace morvane_capture::ui
