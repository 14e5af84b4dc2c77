#pragma once
// Why the file system refused a path, told in one sentence a person can act on: the path, then
// the cause in words rather than the system's error text. The command line and the window say
// what they say about a dataset the user may not read or write from here.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "morvane_capture/support/file_system.h"

namespace morvane_capture::support {

/// What stands at `path` where a folder belongs: "a file", "a broken link", "a link to a file" or
/// "an entry that is not a folder"; nullopt for a folder, a link to one, nothing, or an entry that
/// cannot be examined.
std::optional<std::string> what_stands_for_a_folder(const fs::path& path);

/// The cause in words: "permission denied", "the disk is read-only", "it does not exist", ...;
/// for an error without words of its own, the system's text with a lower-case start.
std::string refusal_reason(const std::error_code& code);

/// "<what> <path> cannot be read: <reason>", or "... cannot be written: <reason>".
/// - ENOTDIR and EEXIST say that something stands where a folder belongs: the entry in the way
///   on `path` is named, "<entry> is a file where a folder belongs" (what_stands_for_a_folder).
/// - A write refused for a path that does not exist yet is the refusal of the folder it would be
///   made in, the nearest one that exists, named as "Folder".
/// - With `dataset_root`, a write refused to the dataset folder itself, or by a read-only disk
///   anywhere inside it, is read_only_dataset_sentence: nothing a run needs can be written there.
std::string refusal_sentence(std::string_view what, const fs::path& path, FileUse use, const std::error_code& code,
                             const std::optional<fs::path>& dataset_root = std::nullopt);

/// "Dataset folder <root> is read-only, and the cache and results are written inside the
/// dataset folder, so copy the dataset to a folder you can write".
std::string read_only_dataset_sentence(const fs::path& root);

}  // namespace morvane_capture::support
