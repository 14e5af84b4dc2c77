/*
 * Checks one normal-map file in a pool task and reports the result through a signal object that
 * the task shares with the window. run tests the request number, the suffix, the file's existence
 * and then the validator, in that order, and emits valid only when all have passed; an exception
 * on the way becomes the text of an invalid answer. The tsan_release and tsan_acquire calls mark
 * the points where the task or the signal object passes from one thread to another.
 */
#include "morvane_capture/ui/app_normal_check.h"

#include <exception>
#include <system_error>
#include <utility>


#include "morvane_capture/errors.h"
#include "morvane_capture/flatten.h"
#include "morvane_capture/pipeline.h"
#include "morvane_capture/ui/dialogs.h"
#include "morvane_capture/ui/thread_handoff.h"

namespace morvane_capture::ui {

namespace {

constexpr const char* SUPERSEDED_MESSAGE = "A newer normal map was chosen before this one was checked.";

bool is_existing_regular_file(const std::filesystem::path& p) {
    std::error_code ec;
    // With an error code the query returns false and does not throw, so a path that cannot be
    // examined counts as missing.
    return std::filesystem::is_regular_file(p, ec);  // follows links; a folder does not count
}

}  // namespace

NormalValidator encoded_normal_validator() {
    return [](const std::filesystem::path& p) { validate_encoded_normal(p); };
}

NormalValidationTask::NormalValidationTask(int request_id_, QString path_, NormalValidator validator,
                                           std::shared_ptr<const std::atomic<int>> latest_id,
                                           std::shared_ptr<NormalValidationSignals> signals_)
    : request_id(request_id_),
      path(std::move(path_)),
      result_signals(std::move(signals_)),
      validator_(std::move(validator)),
      latest_id_(std::move(latest_id)) {
    setAutoDelete(true);
    tsan_release(this);  // the next owner is the pool
}

NormalValidationSignals::~NormalValidationSignals() { tsan_acquire(this); }  // after a pool thread's deleteLater

std::shared_ptr<NormalValidationSignals> NormalValidationTask::make_signals() {
    std::shared_ptr<NormalValidationSignals> answers(new NormalValidationSignals, [](NormalValidationSignals* o) {
        tsan_release(o);  // the last owner may be a pool thread
        o->deleteLater();
    });
    tsan_acquire_on_delivery(answers.get(), &NormalValidationSignals::valid, &NormalValidationSignals::invalid);
    return answers;
}

void NormalValidationTask::run() noexcept {
    tsan_acquire(this);
    QString message;
    try {
        // Without a shared number this test is skipped and the file is checked in any case.
        if (latest_id_ && latest_id_->load(std::memory_order_acquire) != request_id) {
            tsan_release(result_signals.get());
            emit result_signals->invalid(request_id, path, QString::fromUtf8(SUPERSEDED_MESSAGE));
            return;
        }
        const std::filesystem::path file = path_from_text(path);
        // Both refusals are thrown, not emitted, so that they leave through the same invalid
        // answer as a failing validator.
        if (!has_supported_normal_suffix(file)) throw DatasetError(UNSUPPORTED_SUFFIX_MESSAGE);
        if (!is_existing_regular_file(file)) throw DatasetError(MISSING_FILE_MESSAGE);
        // Calling an empty std::function would throw, so without a validator an existing file with
        // a supported suffix counts as valid.
        if (validator_) validator_(file);
        tsan_release(result_signals.get());
        emit result_signals->valid(request_id, path);
        return;
    } catch (const std::exception& e) {
        // A blank text, like an exception of another type, leaves the message empty, and
        // UNDECODABLE_MESSAGE is sent in its place.
        message = QString::fromUtf8(e.what()).trimmed();
    } catch (...) {
    }
    // run is noexcept, so an exception that escaped from here would end the program.
    try {
        tsan_release(result_signals.get());
        emit result_signals->invalid(request_id, path,
                                     message.isEmpty() ? QString::fromUtf8(UNDECODABLE_MESSAGE) : message);
    } catch (...) {
        // Out of memory while queueing the answer: nothing more can be said.
    }
}

}  // namespace morvane_capture::ui
