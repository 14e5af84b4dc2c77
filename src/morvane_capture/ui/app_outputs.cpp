// Finding the output folder of a job that a failure or a stop interrupted.
#include <algorithm>
#include <system_error>

#include "morvane_capture/support/file_system.h"
#include "morvane_capture/support/paths.h"
#include "morvane_capture/support/unicode.h"
#include "morvane_capture/ui/app_detail.h"

namespace morvane_capture::ui::detail {

namespace {

// Works out which folder a job last wrote to by looking for image files changed since the run
// began. find_recent_output_directory resolves the active job's input, collects the folders where
// its results could lie, and returns the one that holds the newest match. An input that cannot be
// resolved or listed gives no result, while an unreadable candidate or file is only skipped. Names
// are case-folded before they are compared, and disk queries go through the FsView, apart from
// resolving the input path.
QString folded(const std::string& name_bytes) {
    return QString::fromStdString(support::name_text(name_bytes)).toCaseFolded();
}

}  // namespace

FsView FsView::real() {
    FsView view;
    view.kind = [](const fs::path& p) {
        std::error_code ec;
        const fs::file_status status = fs::status(p, ec);
        // Tested before ec, because a missing path can set the error code too and would then count
        // as unknown.
        if (status.type() == fs::file_type::not_found) return Kind::missing;
        if (ec) return Kind::unknown;
        if (status.type() == fs::file_type::regular) return Kind::file;
        if (status.type() == fs::file_type::directory) return Kind::folder;
        return Kind::other;
    };
    view.list = [](const fs::path& p) { return support::list_directory(p); };
    view.modified_ns = [](const fs::path& p) { return support::file_stat(p).modified_ns; };
    return view;
}

std::optional<fs::path> find_recent_output_directory(const std::vector<ProcessingOptions>& jobs, int active_index,
                                                     int64_t started_ns, const FsView& view) {
    // Without a start time, files of any age would pass the time test below.
    if (jobs.empty() || started_ns <= 0) return std::nullopt;
    // Clamped to the list: of three jobs, index -1 gives the first and index 7 the last.
    const size_t index = std::min(static_cast<size_t>(std::max(active_index, 0)), jobs.size() - 1);
    fs::path input;
    try {
        input = support::resolve_path(jobs[index].path);
    } catch (const std::exception&) {
        return std::nullopt;
    }

    std::vector<fs::path> candidates;
    std::optional<QString> stem_prefix;  // only for a normal-map job
    const FsView::Kind input_kind = view.kind(input);
    if (input_kind == FsView::Kind::file) {
        // Results of a single file are looked for beside it, where unrelated images may lie too,
        // hence the test on the name's beginning.
        candidates.push_back(input.parent_path());
        stem_prefix = folded(support::path_stem(input));
    } else if (input_kind == FsView::Kind::folder) {
        std::vector<fs::path> entries;
        try {
            entries = view.list(input);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        for (const fs::path& entry : entries) {
            const QString name = folded(support::path_name(entry));
            // "Output_Full_Res" passes by its prefix, "Ouput_Full_Res" only by the exact name.
            if (!name.startsWith(u"output_") && name != u"ouput_full_res") continue;
            if (view.kind(entry) == FsView::Kind::folder) candidates.push_back(entry);
        }
    } else {
        return std::nullopt;
    }

    std::optional<std::pair<int64_t, fs::path>> newest;
    for (const fs::path& candidate : candidates) {
        std::vector<fs::path> entries;
        try {
            entries = view.list(candidate);
        } catch (const std::exception&) {
            continue;
        }
        for (const fs::path& entry : entries) {
            // The input begins with its own stem and may have an accepted suffix, so it could
            // otherwise pass for its own output.
            if (entry == input) continue;
            const QString suffix = folded(support::path_suffix(entry));
            if (suffix != u".tif" && suffix != u".tiff" && suffix != u".exr") continue;
            if (stem_prefix && !folded(support::path_name(entry)).startsWith(*stem_prefix)) continue;
            int64_t modified = 0;
            try {
                modified = view.modified_ns(entry);
            } catch (const std::exception&) {
                continue;
            }
            if (modified < started_ns) continue;
            // Only a strictly later time replaces the best one. With a start of 100 and files at
            // 90, 120 and 120, the first is dropped, the second is kept and the third changes
            // nothing. The folder is stored, not the file.
            if (!newest || modified > newest->first) newest.emplace(modified, candidate);
        }
    }
    if (!newest) return std::nullopt;
    return newest->second;
}

QString open_output_folder_tip(const QString& folder) {
    return QStringLiteral("Open ") + folder + QStringLiteral(" in the file manager");
}

QString folder_not_opened_text(const QString& folder) { return QStringLiteral("Could not open this folder:\n") + folder; }

}  // namespace morvane_capture::ui::detail
