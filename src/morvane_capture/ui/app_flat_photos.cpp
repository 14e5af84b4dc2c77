// Installing flat-surface photos into a dataset as one unit: staged, verified, swapped in by
// renames, the previous set kept until the new one is in place.
#include <string>
#include <system_error>

#include <QDir>

#include "morvane_capture/image_io.h"
#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/ids.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/ui/app_constants.h"
#include "morvane_capture/ui/app_detail.h"

namespace morvane_capture::ui::detail {

namespace {

// Deriving from std::system_error lets callers handle this like any failed file step. what() is
// overridden because the base class would give the generic text of the error code.
class CopiesNotVerified : public std::system_error {
public:
    CopiesNotVerified() : std::system_error(std::make_error_code(std::errc::io_error)) {}
    const char* what() const noexcept override { return "one or more copied reference photos could not be verified"; }
};

// Looks at the entry itself without following links, so a link whose target is gone still counts
// as existing. An entry whose status cannot be read counts as absent.
bool entry_exists(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

QString name_of(const fs::path& p) { return path_text(p.filename()); }

// Swallows failures because it runs either while another error is on its way out, which must not
// be replaced, or after a finished installation, which must not turn into a failure.
void remove_quietly(const fs::path& p) {
    try {
        if (entry_exists(p)) support::remove_tree(p);
    } catch (const std::exception&) {
        // Left behind under its hidden name; discovery never takes a folder for a photo.
    }
}

}  // namespace

// Walks both paths in step and compares whole components, where a plain text prefix would not do:
// "/data/set/flat" is inside "/data/set", but "/data/settle" is not.
bool is_inside_folder(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator adds an empty last component
        if (p == path.end() || *p != *f) return false;
    }
    // Every component of the folder has matched by now; something must still be left over, so a
    // path equal to the folder is not inside it.
    for (; p != path.end(); ++p) {
        if (!p->empty()) return true;
    }
    return false;
}

std::optional<QString> flat_photos_mismatch(const std::vector<fs::path>& captures, const std::vector<fs::path>& photos) {
    // The counts are compared first, which also makes it valid to index both lists with the same
    // number below.
    if (photos.size() != captures.size()) {
        return QStringLiteral("Choose a folder with exactly %1 flat-surface photos in the same lighting order as the "
                              "capture. The selected folder contains %2.")
            .arg(captures.size())
            .arg(photos.size());
    }
    std::optional<QString> first;
    for (size_t i = 0; i < captures.size(); ++i) {
        const auto [capture_width, capture_height] = image_dimensions(captures[i]);
        const auto [photo_width, photo_height] = image_dimensions(photos[i]);
        // The loop goes on after the first mismatch so that every size is still read. If pair 2 of
        // 3 differs and pair 3 cannot be read, the read error is thrown and no warning is
        // returned.
        if (first || (capture_width == photo_width && capture_height == photo_height)) continue;
        first = QStringLiteral("Reference photos must have the same dimensions as their matching captures. %1 is %2 x %3 "
                               "px, but %4 is %5 x %6 px.")
                    .arg(name_of(photos[i]))
                    .arg(photo_width)
                    .arg(photo_height)
                    .arg(name_of(captures[i]))
                    .arg(capture_width)
                    .arg(capture_height);
    }
    return first;
}

FlatDestinationContents inspect_flat_destination(const fs::path& destination) {
    FlatDestinationContents contents;
    contents.exists = entry_exists(destination);
    if (!contents.exists) return contents;
    if (!support::is_directory(destination)) {
        // A file or a dangling link in the folder's place counts as one entry, so that replacing
        // it is confirmed as well.
        contents.other_entries = 1;
        return contents;
    }
    for (const fs::path& entry : support::list_directory(destination)) {
        if (is_readable_image(entry)) {
            ++contents.installed_photos;
        } else {
            ++contents.other_entries;
        }
    }
    return contents;
}

std::optional<ActionDialogSpec> flat_replacement_confirmation(const fs::path& destination,
                                                              const FlatDestinationContents& contents,
                                                              int photo_count) {
    QString description;
    if (contents.installed_photos > 0) {
        description = QStringLiteral("This dataset already contains %1 reference photos. They will be replaced by the "
                                     "%2 photos from the selected folder.")
                          .arg(contents.installed_photos)
                          .arg(photo_count);
    } else if (contents.other_entries > 0) {
        // Not photos, but still the user's files: never replaced without asking.
        description = QStringLiteral("The flat_calibration folder already contains %1 other files or folders. They "
                                     "will be replaced by the %2 photos from the selected folder.")
                          .arg(contents.other_entries)
                          .arg(photo_count);
    } else {
        // An absent destination and an empty folder both have zero counts: nothing would be lost,
        // so there is nothing to ask.
        return std::nullopt;
    }
    ActionDialogSpec spec;
    spec.window_title = LIGHTING_CORRECTION_TITLE.toString();
    spec.heading = QStringLiteral("Replace the existing reference photos?");
    spec.description = description;
    spec.status_text = QStringLiteral("Reference photos already added");
    spec.status_state = QStringLiteral("warning");
    spec.path = QDir::toNativeSeparators(path_text(destination));
    spec.path_label = QStringLiteral("DATASET FOLDER");
    spec.actions = {DialogAction{QStringLiteral("replace"), QStringLiteral("Replace all photos"),
                                 QStringLiteral("Use the reference photos from the selected folder."), true}};
    spec.close_text = QStringLiteral("Keep existing");
    return spec;
}

// The empty result for other errors lets a caller append the note to a message without testing the
// error type first.
QString kept_backup_note(const std::exception& error) {
    const auto* kept = dynamic_cast<const PreviousPhotosKeptError*>(&error);
    if (!kept) return {};
    return QStringLiteral("\n\nThe previous photos were kept in: ") +
           QDir::toNativeSeparators(path_text(kept->backup_folder()));
}

void install_flat_photos(const fs::path& destination_path, const std::vector<fs::path>& photos) {
    // Resolved first, so that for a destination reached through a link the renames act on the real
    // folder and the link itself stays.
    const fs::path destination = support::resolve_path(destination_path);
    const fs::path parent = destination.parent_path();
    const std::string name = support::path_name(destination);
    // One id serves both hidden names, so a leftover backup can be matched to its run and two runs
    // do not collide. Both folders sit beside the destination, so the swap needs only renames
    // within one parent folder.
    const std::string id = support::random_uuid_hex();
    const fs::path staging = parent / ("." + name + ".new-" + id);
    const fs::path backup = parent / ("." + name + ".previous-" + id);
    // These flags record which steps have succeeded, so that the handlers undo only what this call
    // has done.
    bool staging_created = false;
    bool previous_moved = false;
    try {
        support::create_directories(parent);
        support::create_directory(staging);
        // Set only after the folder was created, so a failed creation never leads to removing a
        // folder that this call did not make.
        staging_created = true;
        // Copies land in one folder under their bare names, so the names must be distinct. Two
        // photos with the same name end in a failed copy or a short count below, before the old
        // set is touched.
        for (const fs::path& photo : photos) support::copy_file(photo, staging / photo.filename());

        size_t verified = 0;
        for (const fs::path& entry : support::list_directory(staging)) {
            if (is_readable_image(entry)) ++verified;
        }
        // Counts what can be read back from the staging folder, not what was copied: with 8 photos
        // and one damaged copy the count is 7, and the installation stops while the old set is
        // still in place.
        if (verified != photos.size()) throw CopiesNotVerified();

        if (entry_exists(destination)) {
            // The old set is moved aside rather than deleted, so it can return if the next rename
            // fails. Between the two renames the destination does not exist.
            support::rename_replace(destination, backup);
            previous_moved = true;
        }
        try {
            support::rename_replace(staging, destination);
        } catch (const std::system_error& failed) {
            // The old set goes back only if it is still in the backup and its place is free, so
            // nothing that has appeared there meanwhile is overwritten.
            if (previous_moved && entry_exists(backup) && !entry_exists(destination)) {
                try {
                    support::rename_replace(backup, destination);
                } catch (const std::system_error& back) {
                    // Leaves through the outer handler, which removes the staging folder but not
                    // the backup, now the only place that holds the old set.
                    throw PreviousPhotosKeptError(back.code(), backup, destination);
                }
            } else if (previous_moved && entry_exists(backup)) {
                // Something took the destination's place meanwhile: the old set stays in the backup.
                throw PreviousPhotosKeptError(failed.code(), backup, destination);
            }
            // Reached when the old set is back in place or there was no backup to restore, so the
            // original rename error tells the whole story.
            throw;
        }
    } catch (...) {
        if (staging_created) remove_quietly(staging);
        throw;
    }
    // After a successful swap the staging name is normally gone already, and this does nothing.
    remove_quietly(staging);
    // The backup is deleted only here, once the new set is in place. If that fails, the
    // installation still counts as done and the old set stays under its hidden name.
    remove_quietly(backup);
}

}  // namespace morvane_capture::ui::detail
