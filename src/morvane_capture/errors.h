#pragma once
// The error family every user-facing failure of the processing core is reported with.
// what() is exactly the sentence shown to the user; a lower-level failure travels along
// as the nested exception (std::throw_with_nested / std::nested_exception).
#include <exception>
#include <stdexcept>
#include <string>

namespace morvane_capture {

/// Marks a message laid out in lines of its own, such as a heading over a list of issues.
struct LaidOutInLines {
    explicit LaidOutInLines() = default;
};

/// Base class for user-facing processing errors.
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    /// A message whose line breaks are its layout. Whoever builds it writes out the control
    /// characters of the names it puts in (support::escape_control_characters), so that no name
    /// can add a line; printers then show it as it is.
    CaptureError(LaidOutInLines, const std::string& message) : std::runtime_error(message), laid_out_in_lines_(true) {}

    bool laid_out_in_lines() const noexcept { return laid_out_in_lines_; }

private:
    bool laid_out_in_lines_ = false;
};

/// The input dataset is absent, incomplete, or inconsistent.
class DatasetError : public CaptureError {
public:
    using CaptureError::CaptureError;
};

/// An input image could not be decoded into the required RGB representation.
class ImageReadError : public CaptureError {
public:
    using CaptureError::CaptureError;
};

/// Light calibration data is absent or invalid.
class CalibrationError : public CaptureError {
public:
    using CaptureError::CaptureError;
};

/// An optional runtime dependency required by the selected operation is unavailable.
class DependencyError : public CaptureError {
public:
    using CaptureError::CaptureError;
};

/// Processing was cancelled by the caller.
class ProcessingCancelled : public CaptureError {
public:
    ProcessingCancelled() : CaptureError(CANCELLED_MESSAGE) {}
    using CaptureError::CaptureError;
    static constexpr const char* CANCELLED_MESSAGE = "Processing was stopped by the user";
};

/// Throws `error` with the exception currently being handled attached as its cause.
/// Must be called from inside a catch block.
template <class E>
[[noreturn]] void raise_from_current(E error) {
    std::throw_with_nested(std::move(error));
}

/// Throws `error` with `cause` attached as its nested exception.
template <class E>
[[noreturn]] void raise_with_cause(E error, std::exception_ptr cause) {
    if (!cause) throw error;
    try {
        std::rethrow_exception(cause);
    } catch (...) {
        std::throw_with_nested(std::move(error));
    }
}

/// what() as a terminal line or a one-line readout shows it: the control characters of the names
/// it holds written out (support::escape_control_characters); a CaptureError laid out in lines
/// comes as it is.
std::string printable_message(const std::exception& error);

/// The chain of messages of `error` and its nested causes, outermost first, one per line.
std::string describe_exception_chain(const std::exception& error);

/// The nested cause of `error`, or null when it has none.
std::exception_ptr nested_cause(const std::exception& error);

/// The kind of `error` as a person reads it: the name of the class its thrower named, without
/// namespaces, enclosing classes or functions, or ABI tags ("ImageReadError",
/// "filesystem_error", "bad_alloc"); template arguments are kept as they are.
std::string error_kind(const std::exception& error);

/// A report for a person reading a log: the kind (error_kind) and the message of `error`, then
/// one line "  caused by: " + kind + ": " + message per nested cause ("  caused by: unknown
/// error" for a cause that is not a std::exception). Lines joined by line feeds, none at the end;
/// messages as printable_message gives them. Both programs report unexpected failures with it.
std::string describe_exception_report(const std::exception& error);

/// The same report for any error in flight; one that is not a std::exception reads
/// "unknown error of type " + its type, named as error_kind names one. Null gives "unknown error".
std::string describe_exception_report(std::exception_ptr error);

}  // namespace morvane_capture
