// The dataset queue and the readiness view of its current dataset, with the Capture Mask entry.
#include <set>
#include <system_error>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QToolButton>

#include "morvane_capture/dataset_state.h"
#include "morvane_capture/errors.h"
#include "morvane_capture/image_io.h"
#include "morvane_capture/pipeline.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/ui/app.h"
#include "morvane_capture/ui/app_build.h"
#include "morvane_capture/ui/theme.h"
#include "morvane_capture/ui/ui_strings.h"

namespace morvane_capture::ui {

namespace {

const QString QUEUE_TITLE = QStringLiteral("Dataset queue");
const QString INSPECTOR_TITLE = QStringLiteral("Selected dataset");
const QString MASK_TITLE = QStringLiteral("Capture Mask");

QString number(int64_t n) { return QString::number(n); }

// Issues and reasons name files of the dataset.
QString text_of(const std::string& utf8) { return visible_text(QString::fromStdString(utf8)); }

/// The issues whose case-folded text contains `needle`, in their order.
QStringList issues_containing(const std::vector<std::string>& issues, QStringView needle) {
    // Only the issue text is case-folded, so `needle` has to be given in lower case already:
    // u"Probe Mask" would match nothing. The strings returned keep their own case, ready to be
    // shown.
    QStringList found;
    for (const std::string& issue : issues) {
        const QString text = text_of(issue);
        if (text.toCaseFolded().contains(needle)) found.append(text);
    }
    return found;
}

/// "SETUP NEEDED" -> "Setup Needed".
QString capitalised_words(const QString& text) {
    // Splitting on single spaces turns a double space into an empty word. It is passed over below,
    // and the join puts the same spacing back.
    QStringList words = text.split(u' ');
    for (QString& word : words) {
        if (!word.isEmpty()) word = word.left(1).toUpper() + word.mid(1).toLower();
    }
    return words.join(u' ');
}

}  // namespace

// ---- the queue ----

void MainWindow::_add_dataset() {
    guarded(this, QUEUE_TITLE, [&] {
        const QString folder = services_.ui.choose_folder(this, QStringLiteral("Add capture dataset"));
        // An empty string means no folder was chosen. Returning here leaves the queue and any
        // notice under it as they were.
        if (folder.isEmpty()) return;
        _queue_dataset_paths({folder});
    });
}

// Takes the given paths one by one, so a bad or repeated path does not keep the others from being
// queued. Paths that are no directory are gathered and reported together at the end.
void MainWindow::_queue_dataset_paths(const QStringList& paths) {
    guarded(this, QUEUE_TITLE, [&] {
        // Linux file systems tell names apart by case: a folder is the same only when its
        // resolved path is.
        std::set<QString> queued;
        // Seeding the set with the rows already queued lets the one insert below catch both a
        // folder that is in the list and one that occurs twice in `paths`.
        for (int row = 0; row < dataset_list->count(); ++row) {
            queued.insert(path_text(_dataset_item_path(dataset_list->item(row))));
        }
        QStringList rejected;
        for (const QString& given : paths) {
            const fs::path resolved = support::resolve_path(path_from_text(given));
            const QString resolved_text = path_text(resolved);
            std::error_code ec;
            // The overload with an error code does not throw, so a missing or unreadable path ends
            // up among the rejected ones instead of stopping the loop.
            if (!fs::is_directory(resolved, ec) || ec) {
                rejected.append(visible_text(resolved_text));
                continue;
            }
            // insert() gives false in `second` when the path is already there. A duplicate is
            // passed over silently; it is not counted as rejected, and the selection does not move
            // to its row.
            if (!queued.insert(resolved_text).second) continue;
            // filename() of a root is empty: the row then shows the whole path.
            const QString name = path_text(resolved.filename());
            auto* item = new QListWidgetItem(visible_text(name.isEmpty() ? resolved_text : name));
            // The row text is just the last path component, so /a/set1 and /b/set1 look alike in
            // the list. The full resolved path kept here tells them apart.
            item->setData(Qt::UserRole, resolved_text);
            item->setToolTip(detail::plain_tool_tip(visible_text(resolved_text)));
            // The row has to belong to the list before it can be made the current one.
            dataset_list->addItem(item);
            // The new row alone is selected: in the extended selection the rows added before
            // would stay selected, and Remove would take them out too.
            dataset_list->setCurrentItem(item, QItemSelectionModel::ClearAndSelect);
        }
        // Has to come before the notice is set: with at least one row queued it hides queue_error,
        // and would take a notice shown earlier off the screen again.
        _update_queue_summary();
        // Marks whatever the label shows from here on as a notice about paths, so that
        // _drop_queue_refusal leaves it alone.
        _queue_error_is_refusal = false;
        if (!rejected.isEmpty()) {
            queue_error->setText(QStringLiteral("Not a dataset folder: ") + rejected.join(QStringLiteral(", ")));
            queue_error->show();
        } else {
            queue_error->hide();
        }
    });
}

void MainWindow::_remove_selected_datasets() {
    guarded(this, QUEUE_TITLE, [&] {
        // selectedItems() returns a list of its own, so taking rows out of the widget in the loop
        // below does not disturb the iteration.
        const QList<QListWidgetItem*> doomed = dataset_list->selectedItems();
        // Nothing to take out: the run panel keeps telling how the last run or start went.
        if (doomed.isEmpty()) return;
        // takeItem() hands ownership to the caller, hence the delete. The row is looked up anew
        // each time because the rows below move up: with rows 1 and 2 doomed, the second is at row
        // 1 once the first is gone.
        for (QListWidgetItem* item : doomed) delete dataset_list->takeItem(dataset_list->row(item));
        // The list moves the current row on without selecting it; selected, it is what the next
        // Remove takes, as the user sees it marked.
        if (QListWidgetItem* current = dataset_list->currentItem()) {
            dataset_list->setCurrentItem(current, QItemSelectionModel::ClearAndSelect);
        }
        // _update_queue_summary hides the label just for a queue that still has rows. When the
        // last row is removed, this call is what takes a refusal away.
        _drop_queue_refusal();
        _update_queue_summary();
        _refresh_dataset_inspector();
    });
}

void MainWindow::_clear_datasets() {
    guarded(this, QUEUE_TITLE, [&] {
        // clear() deletes the items as well, so no item pointer taken earlier may be used after
        // it.
        dataset_list->clear();
        _drop_queue_refusal();
        _update_queue_summary();
        _refresh_dataset_inspector();
    });
}

void MainWindow::_update_queue_summary() {
    const int count = dataset_list->count();
    const QString summary = count == 0 ? QStringLiteral("No datasets queued")
                                       : number(count) + (count == 1 ? QStringLiteral(" dataset queued")
                                                                     : QStringLiteral(" datasets queued"));
    queue_count_label->setText(summary);
    // The header and the state line are rewritten only while the first tab is open and no run is
    // active. Otherwise a change to the queue would overwrite the progress of a run or the text of
    // another tab.
    if (workflow_tabs->currentIndex() == 0 && !_run_active()) {
        context_label->setText(summary);
        // The whole state line: a refusal or the end of the last run no longer applies.
        _set_run_state(QStringLiteral("Ready"),
                       count == 0 ? QStringLiteral("Add one or more datasets") : QStringLiteral("Ready to process the queue"),
                       QStringLiteral("active"));
    }
    if (count != 0) queue_error->hide();
}

void MainWindow::_drop_queue_refusal() {
    // A refusal answered the queue as it was; the notice about paths that are no folder names
    // what was given, and stays until the next add.
    if (_queue_error_is_refusal) queue_error->hide();
    _queue_error_is_refusal = false;
}

// ---- the readiness view ----

void MainWindow::_refresh_dataset_inspector() {
    guarded(this, INSPECTOR_TITLE, [&] {
        // What is inspected is the current row, not the selection. After the queue is emptied
        // there is none, and the view falls back to its state without a dataset.
        QListWidgetItem* item = dataset_list->currentItem();
        if (item == nullptr) {
            _set_dataset_controls_available(false);
            selected_dataset_name->setText(QStringLiteral("No dataset selected"));
            selected_dataset_status->hide();
            const QString none = QStringLiteral("No dataset selected");
            light_calibration_button->set_status(QStringLiteral("Light calibration"), none, QStringLiteral("empty"), false);
            material_mask_button->set_status(MASK_TITLE, none, QStringLiteral("empty"), false);
            flat_calibration_button->set_status(LIGHTING_CORRECTION_TITLE.toString(), none, QStringLiteral("empty"), false);
            return;
        }
        const fs::path folder = _dataset_item_path(item);
        DatasetManifest manifest;
        DatasetReadiness readiness;
        // The try block covers just the reading of the dataset. An error while the result is being
        // displayed lies outside it and is not shown as a failed inspection.
        try {
            manifest = discover_dataset(folder);
            readiness = _inspect_readiness(manifest);
        } catch (const std::exception& error) {
            // Failures not recognised as inspection failures are passed on unchanged to the
            // enclosing guarded call.
            if (!detail::is_inspection_failure(error)) throw;
            // Makes the badge visible for the failure text. It also enables the output controls,
            // so the call that disables them has to come after it.
            _set_dataset_controls_available(true);
            selected_dataset_name->setText(visible_text(path_text(support::path_name(folder))));
            _set_dataset_configuration_enabled(false);
            selected_dataset_status->setText(QStringLiteral("CHECK DATASET"));
            set_dynamic_property(selected_dataset_status, "state", QStringLiteral("danger"));
            selected_dataset_status->setToolTip(detail::plain_tool_tip(visible_text(describe(error))));
            // All three buttons get the same text, since without a manifest and a readiness there
            // is nothing to tell their states apart.
            for (DatasetStatusButton* button : {light_calibration_button, material_mask_button, flat_calibration_button}) {
                button->set_status(QStringLiteral("Dataset input"), QStringLiteral("Inspection failed"),
                                   QStringLiteral("warning"), false);
            }
            return;
        }
        _show_dataset_inspection(manifest, readiness);
    });
}

DatasetReadiness MainWindow::_inspect_readiness(const DatasetManifest& manifest) const {
    // Stays empty when the options for this dataset are rejected as invalid arguments. The
    // inspection then runs without an output directory, so a bad entry in the options does not
    // hide the state of the dataset. Other exceptions go on to the caller.
    std::optional<fs::path> output_directory;
    try {
        output_directory = dataset_output_directory(_dataset_options(manifest.root));
    } catch (const std::invalid_argument&) {
    }
    return services_.inspect_readiness(manifest, output_directory);
}

// Needs a current row, and it must be the one that `manifest` and `readiness` were read from: the
// name and the row tooltip are taken from and written to the current row, not looked up from the
// arguments.
void MainWindow::_show_dataset_inspection(const DatasetManifest& manifest, const DatasetReadiness& readiness) {
    guarded(this, INSPECTOR_TITLE, [&] {
        QListWidgetItem* item = dataset_list->currentItem();
        _set_dataset_controls_available(true);
        const fs::path folder = _dataset_item_path(item);
        selected_dataset_name->setText(visible_text(path_text(support::path_name(folder))));

        const int64_t n = readiness.capture_count;
        const bool has_issues = !readiness.issues.empty();
        const bool ready = readiness.ready();
        // Issues come first: a single issue gives CHECK DATASET whatever ready() returns. The
        // state property below follows the same order, so text and colour state agree.
        const QString badge = has_issues ? QStringLiteral("CHECK DATASET")
                              : ready    ? QStringLiteral("READY")
                                         : QStringLiteral("SETUP NEEDED");
        selected_dataset_status->setText(badge);
        set_dynamic_property(selected_dataset_status, "state",
                             has_issues ? QStringLiteral("danger")
                             : ready    ? QStringLiteral("success")
                                        : QStringLiteral("warning"));
        QStringList badge_lines{number(n) + (n == 1 ? QStringLiteral(" capture image") : QStringLiteral(" capture images"))};
        for (const std::string& issue : readiness.issues) badge_lines.append(text_of(issue));
        selected_dataset_status->setToolTip(detail::plain_tool_tip(badge_lines.join(u'\n')));

        // The branches below set these tooltips only for some problems. Without the reset, the
        // text of the dataset shown before would remain on a button that is now fine.
        light_calibration_button->setToolTip(QString());
        material_mask_button->setToolTip(QString());

        // Light calibration.
        const QString light_title = QStringLiteral("Light calibration");
        const LightReadiness& lights = readiness.lights;
        // Checked before everything else about the lights: with 2 captures the button asks for at
        // least 3 and says "Found 2", even if a valid calibration exists.
        const bool enough = n >= 3;
        if (!enough) {
            light_calibration_button->set_status(light_title, QStringLiteral("Add at least 3 captures") + strings::DOT +
                                                                  QStringLiteral("Found ") + number(n),
                                                 QStringLiteral("warning"), false);
        } else if (lights.valid) {
            light_calibration_button->set_status(light_title, number(lights.count) + QStringLiteral(" calibrated lights"),
                                                 QStringLiteral("ready"), enough);
        } else if (lights.path.has_value()) {
            // A calibration path exists but did not validate. This comes ahead of the probe mask
            // branches, so a broken calibration is reported even when a usable probe mask is
            // there.
            light_calibration_button->set_status(light_title, QStringLiteral("Needs attention") + strings::DOT +
                                                                  QStringLiteral("Click to fix"),
                                                 QStringLiteral("warning"), enough);
            light_calibration_button->setToolTip(detail::plain_tool_tip(lights.error ? text_of(*lights.error) : QString()));
        } else if (manifest.masks.probe_mask.has_value() && readiness.probe_mask_valid) {
            light_calibration_button->set_status(light_title, QStringLiteral("Probe ready") + strings::DOT +
                                                                  QStringLiteral("Find light positions"),
                                                 QStringLiteral("missing"), enough);
        } else if (manifest.masks.probe_mask.has_value()) {
            light_calibration_button->set_status(light_title, QStringLiteral("Probe Mask needs attention"),
                                                 QStringLiteral("warning"), enough);
            // The matching issues are found by their wording. An issue about the probe mask that
            // does not contain these words would be missing from the tooltip.
            light_calibration_button->setToolTip(
                detail::plain_tool_tip(issues_containing(readiness.issues, u"probe mask").join(u'\n')));
        } else {
            light_calibration_button->set_status(light_title, QStringLiteral("Required") + strings::DOT +
                                                                  QStringLiteral("Set up lights"),
                                                 QStringLiteral("missing"), enough);
        }

        // Capture Mask.
        const bool any_captures = n > 0;
        if (readiness.material_mask.has_value() && readiness.material_mask_valid) {
            material_mask_button->set_status(MASK_TITLE, QStringLiteral("Ready") + strings::DOT + QStringLiteral("Edit"),
                                             QStringLiteral("ready"), any_captures);
        } else if (readiness.material_mask.has_value()) {
            const QStringList mask_issues = issues_containing(readiness.issues, u"capture mask");
            // The general text stands unless an issue gives a closer reason. A size mismatch wins
            // over an empty mask: with both issues present the button says "Doesn't match images".
            QString detail = QStringLiteral("Needs attention");
            for (const QString& issue : mask_issues) {
                if (issue.toCaseFolded().contains(u"capture images are")) {
                    detail = QStringLiteral("Doesn't match images");
                    break;
                }
            }
            // Compares with the starting text to see whether the first search found anything, so
            // the two literals have to be changed together.
            if (detail == u"Needs attention") {
                for (const QString& issue : mask_issues) {
                    if (issue.toCaseFolded().contains(u"no selected pixels")) {
                        detail = QStringLiteral("Empty");
                        break;
                    }
                }
            }
            material_mask_button->set_status(MASK_TITLE, detail + strings::DOT + QStringLiteral("Replace"),
                                             QStringLiteral("warning"), any_captures);
            material_mask_button->setToolTip(detail::plain_tool_tip(mask_issues.join(u'\n')));
        } else {
            // Having no mask is a normal state, shown as optional and not as missing or a warning.
            material_mask_button->set_status(MASK_TITLE, QStringLiteral("Full image") + strings::DOT + QStringLiteral("No mask"),
                                             QStringLiteral("optional"), any_captures);
        }

        // Flat-surface lighting correction.
        const int64_t c = readiness.flat_calibration_count;
        const QString flat_title = LIGHTING_CORRECTION_TITLE.toString();
        // With 12 captures, 12 valid reference photos are ready, 8 give "8 of 12 photos", and 12
        // that fail validation give the message about image sizes.
        if (c > 0 && c == n && readiness.flat_calibration_valid) {
            flat_calibration_button->set_status(flat_title, number(c) + QStringLiteral(" reference photos") + strings::DOT +
                                                                QStringLiteral("Change folder"),
                                                QStringLiteral("ready"), true);
        } else if (c > 0 && c != n) {
            flat_calibration_button->set_status(flat_title, QStringLiteral("Needs attention") + strings::DOT + number(c) +
                                                                QStringLiteral(" of ") + number(n) + QStringLiteral(" photos"),
                                                QStringLiteral("warning"), true);
        } else if (c > 0) {
            // Reached only when the counts agree but the set is not valid, as a differing count
            // was dealt with above.
            flat_calibration_button->set_status(flat_title, QStringLiteral("Image sizes do not match captures") +
                                                                strings::DOT + QStringLiteral("Click to replace"),
                                                QStringLiteral("warning"), true);
        } else {
            flat_calibration_button->set_status(flat_title, QStringLiteral("Optional") + strings::DOT +
                                                                QStringLiteral("Choose photo folder"),
                                                QStringLiteral("optional"), any_captures);
        }

        // The state file is a by-product: a read-only medium renders the same.
        try {
            // Catching everything here also lets the row tooltip below be updated when the write
            // fails.
            write_dataset_metadata(manifest, readiness);
        } catch (...) {
        }

        // Path first, then the state, then one line per issue. Without issues and not ready, the
        // badge "SETUP NEEDED" becomes "Setup Needed".
        QString row_tip =
            visible_text(path_text(folder)) + u'\n' + (ready ? QStringLiteral("Ready") : capitalised_words(badge));
        if (has_issues) {
            QStringList issues;
            for (const std::string& issue : readiness.issues) issues.append(text_of(issue));
            row_tip += u'\n' + issues.join(u'\n');
        }
        item->setToolTip(detail::plain_tool_tip(row_tip));
    });
}

// The widgets in the loop are shown in either case. `available` decides whether the badge is
// visible and the output controls are enabled, and whether the options panel may be open.
void MainWindow::_set_dataset_controls_available(bool available) {
    for (QWidget* widget : std::initializer_list<QWidget*>{light_calibration_button, material_mask_button,
                                                            dataset_output_label, dataset_maps_output,
                                                            dataset_flatten_variants, dataset_depth_output,
                                                            more_options_toggle}) {
        widget->show();
    }
    selected_dataset_status->setVisible(available);
    _set_dataset_configuration_enabled(available);
    // The toggle keeps its checked state while no dataset is available, so a panel that was open
    // comes back with the next dataset.
    more_options_panel->setVisible(available && more_options_toggle->isChecked());
}

void MainWindow::_set_dataset_configuration_enabled(bool enabled) {
    dataset_maps_output->setEnabled(enabled);
    dataset_flatten_variants->setEnabled(enabled);
    dataset_depth_output->setEnabled(enabled);
    more_options_toggle->setEnabled(enabled);
    // Runs after the four setEnabled calls, so that they do not overwrite what it sets, and is
    // left out when disabling.
    if (enabled) _sync_dataset_output_controls();
}

void MainWindow::_edit_material_mask() {
    guarded(this, MASK_TITLE, [&] {
        QListWidgetItem* item = dataset_list->currentItem();
        if (item == nullptr) {
            _message(QMessageBox::Information, MASK_TITLE, QStringLiteral("Select a dataset first."));
            return;
        }
        const fs::path folder = _dataset_item_path(item);
        // The callback has already told the user why discovery failed, so the check for an empty
        // manifest below just returns.
        const std::optional<DatasetManifest> manifest = detail::discover_or_report(folder, [this](const QString& reason) {
            _message(QMessageBox::Critical, MASK_TITLE, QStringLiteral("Could not inspect the dataset: ") + reason);
        });
        if (!manifest) return;
        if (manifest->images.empty()) {
            _message(QMessageBox::Warning, MASK_TITLE, QStringLiteral("No capture images found."));
            return;
        }
        // No value means there is no new mask to take over: the tooltip, the log and the readiness
        // view stay as they are.
        const std::optional<fs::path> mask = services_.mask_editor(this, folder, manifest->images);
        if (!mask.has_value()) return;
        // When the refresh below succeeds, it replaces this tooltip with the full row state. If
        // the inspection fails, this text with the mask's file name stays on the row.
        item->setToolTip(detail::plain_tool_tip(visible_text(path_text(folder)) + QStringLiteral("\nCapture Mask: ") +
                                                visible_text(path_text(mask->filename()))));
        log->appendPlainText(QStringLiteral("Capture Mask saved"));
        // Reads the dataset from disk again, because the manifest above was taken before the mask
        // was saved.
        _refresh_dataset_inspector();
    });
}

}  // namespace morvane_capture::ui
