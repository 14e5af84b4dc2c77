#include "morvane_capture/errors.h"

namespace morvane_capture {

std::exception_ptr nested_cause(const std::exception& error) {
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
        return nested->nested_ptr();
    }
    return nullptr;
}

std::string describe_exception_chain(const std::exception& error) {
    std::string text = error.what();
    std::exception_ptr cause = nested_cause(error);
    while (cause) {
        try {
            std::rethrow_exception(cause);
        } catch (const std::exception& inner) {
            text += "\ncaused by: ";
            text += inner.what();
            cause = nested_cause(inner);
        } catch (...) {
            text += "\ncaused by: unknown error";
            cause = nullptr;
        }
    }
    return text;
}

}  // namespace morvane_capture
