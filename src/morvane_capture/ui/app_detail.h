#pragma once
// The main window's logic that needs no window: reading the extra command-line switches,
// finding an interrupted job's newest outputs, and installing flat-surface photos as a unit.
// Declared here so that tests reach them without a window.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include <QString>
#include <QStringView>

#include "morvane_capture/config.h"
#include "morvane_capture/ui/dialogs.h"

namespace morvane_capture::ui::detail {

namespace fs = std::filesystem;

// ---- extra command-line switches of a dataset run ----

/// Refusal of the help and version switches, which would print and end the program.
inline constexpr const char* HELP_SWITCH_REFUSAL =
    "Help and version switches cannot be used inside Expert command-line options.";

/// Splits the switch text into words: runs of space, tab, CR and LF separate them; a word that
/// begins with a single or double quote runs to the next same quote, keeps both quotes and ends
/// there; every other character is literal (backslashes, "#", a quote inside a word).
/// Throws std::invalid_argument("No closing quotation") for a quote never closed.
std::vector<QString> split_expert_options(QStringView text);

/// The options record that the switch text gives for one queued folder, before the window's
/// output choices replace the output fields. An empty or blank text gives the defaults with
/// `folder` as path. Otherwise the text is split, each word loses one pair of enclosing quotes,
/// help and version switches are refused, and the command-line parser reads the folder followed
/// by the words. Every refusal is a std::invalid_argument with the sentence for the user:
/// "Expert command-line options are invalid: " + splitting message (the splitting failure
/// nested), HELP_SWITCH_REFUSAL, or "Expert command-line options: " + the parser's message.
/// Values that parse but break a rule are left for ProcessingOptions::validate.
ProcessingOptions expert_options_record(const fs::path& folder, QStringView text);

// ---- newest outputs of an interrupted job ----

/// What the output search reads of the file system; real() reads the real one. Tests replace
/// single calls to make a listing or a time unreadable.
struct FsView {
    enum class Kind { missing, file, folder, other, unknown };
    /// The kind of what `p` names, links followed; unknown when it cannot be determined.
    std::function<Kind(const fs::path&)> kind;
    /// Entries directly inside the folder `p`, in listing order; throws when it cannot be listed.
    std::function<std::vector<fs::path>(const fs::path&)> list;
    /// Modification time in nanoseconds since the epoch, links followed; throws on failure.
    std::function<int64_t(const fs::path&)> modified_ns;

    static FsView real();
};

/// The folder holding the newest output file that the job at min(active_index, jobs - 1) wrote
/// at or after `started_ns`, or nothing. A dataset job's candidates are its sub-folders named,
/// after case folding, "ouput_full_res" or "output_" + anything; a normal-map job's is the
/// input's folder, where only names beginning with the input's stem count. Only ".tif",
/// ".tiff" and ".exr" entries count, never the input itself; on equal times the first listed
/// wins. Reads listings and times only; every failure just removes a candidate or an entry.
std::optional<fs::path> find_recent_output_directory(const std::vector<ProcessingOptions>& jobs, int active_index,
                                                     int64_t started_ns, const FsView& view = FsView::real());

// ---- output folder access ----
// The folder opens in whatever file manager the desktop has, so the texts name none.

/// The open-output-folder button's tool tip while no output folder is known.
inline constexpr QStringView OPEN_LATEST_OUTPUT_TIP = u"Open the latest output folder in the file manager";

/// The button's tool tip once it opens `folder` (the path as the user reads it).
QString open_output_folder_tip(const QString& folder);

/// The warning shown when the desktop services refuse to open `folder`.
QString folder_not_opened_text(const QString& folder);

// ---- flat-surface photo installation ----

/// Whether `path` lies strictly below `folder`, comparing whole components; both already
/// resolved (support::resolve_path).
bool is_inside_folder(const fs::path& path, const fs::path& folder);

/// The warning for photos that do not fit the captures, paired by position, or nothing when
/// they fit: first the counts, then the displayed sizes of every pair (all read before judging;
/// the first differing pair in capture order is named). A size that cannot be read throws as
/// image_dimensions does (CaptureError or std::system_error).
std::optional<QString> flat_photos_mismatch(const std::vector<fs::path>& captures, const std::vector<fs::path>& photos);

/// What an installation would replace at `destination` (resolved).
struct FlatDestinationContents {
    bool exists = false;     ///< anything by that name, folder or not
    int installed_photos = 0;  ///< readable images at the top level of the folder
    int other_entries = 0;   ///< the folder's other entries; 1 for a destination that is no folder
};
/// Lists the destination through the file-system seam. Throws std::system_error when the folder
/// cannot be listed, and DatasetError for an installed image over the size limit.
FlatDestinationContents inspect_flat_destination(const fs::path& destination);

/// The confirmation to show before `photo_count` photos replace what `contents` describes, or
/// nothing when the destination is absent or empty. The dialog shows the resolved destination
/// under "DATASET FOLDER", so replacing a folder reached through a link is never silent.
std::optional<ActionDialogSpec> flat_replacement_confirmation(const fs::path& destination,
                                                              const FlatDestinationContents& contents,
                                                              int photo_count);

/// Moving the new photos into place failed and moving the previous ones back failed as well:
/// they stay in backup_folder(). code() is the failed move back's.
class PreviousPhotosKeptError : public fs::filesystem_error {
public:
    PreviousPhotosKeptError(std::error_code code, fs::path backup_folder, fs::path destination)
        : fs::filesystem_error("cannot move the previous reference photos back", backup_folder, destination, code),
          backup_folder_(std::move(backup_folder)) {}
    const fs::path& backup_folder() const noexcept { return backup_folder_; }

private:
    fs::path backup_folder_;
};

/// "\n\nThe previous photos were kept in: " + the backup folder, for a PreviousPhotosKeptError;
/// empty for any other error. Appended to the failure message.
QString kept_backup_note(const std::exception& error);

/// Replaces `destination` (made absolute with links resolved) with copies of `photos` as one
/// unit: copies into the hidden sibling "." + name + ".new-" + id, verifies that every copy
/// reads as an image, moves the old destination to "." + name + ".previous-" + id, moves the
/// new folder into place, and on a failed last move puts the old one back. Copies keep names,
/// times to the nanosecond and permission bits. The staging folder is always removed; the
/// backup only after success. Every step goes through the file-system seam. Throws the
/// failing step's std::system_error (PreviousPhotosKeptError when the move back failed too).
void install_flat_photos(const fs::path& destination, const std::vector<fs::path>& photos);

}  // namespace morvane_capture::ui::detail
