#pragma once
// The ways a dataset folder can be out of the user's reach, as one table for the readiness
// check, the command line and the window. The tests run as root, whom modes do not stop: what
// only a mode could do is injected through the file-system seam, the rest is laid out for real.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "morvane_capture/support/file_system.h"

namespace morvane_capture::testing {

namespace fs = std::filesystem;

struct DatasetRefusal {
    std::string name;
    /// Lays the dataset `root` (a dataset a run accepts) out for the case; `output` is the
    /// folder the run would write into.
    std::function<void(const fs::path& root, const fs::path& output)> arrange;
    /// The refusal the system gives the user for an access query of `path`, or none.
    std::function<std::optional<std::errc>(support::FsOp op, const fs::path& path, const fs::path& root,
                                           const fs::path& output)>
        refuse;
    /// The sentence the user is told; empty when the dataset runs as it is.
    std::function<std::string(const fs::path& root, const fs::path& output)> sentence;
    /// The system's refusal that the sentence carries as its cause.
    std::errc cause = std::errc::permission_denied;
};

/// Every case, each once.
const std::vector<DatasetRefusal>& dataset_refusals();

/// Lays the case out and installs its refusals for the lifetime of the object.
class ScopedDatasetRefusal {
public:
    ScopedDatasetRefusal(const DatasetRefusal& refusal, const fs::path& root, const fs::path& output);
    ScopedDatasetRefusal(const ScopedDatasetRefusal&) = delete;
    ScopedDatasetRefusal& operator=(const ScopedDatasetRefusal&) = delete;

private:
    support::ScopedFsFaultHook hook_;
};

}  // namespace morvane_capture::testing
