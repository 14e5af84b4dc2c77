/*
 * Turns exceptions and their nested causes into text for people. The kind of an error comes from
 * run-time type information, demangled and cut down to the bare class name. Two walks follow the
 * cause chain: describe_exception_chain loops and joins the raw what() texts, while
 * describe_exception_report recurses and puts the kind before each printable message. Both rethrow
 * the stored exception_ptr to reach its object, and both end at a cause that is not a
 * std::exception.
 */
#include "morvane_capture/errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "morvane_capture/support/text.h"

namespace morvane_capture {

namespace {

std::string demangled(const std::type_info& type) {
    int status = 0;
    // The demangler allocates its result with malloc, hence std::free as the deleter. If
    // demangling fails, the mangled name is returned instead.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

// "std::filesystem::__cxx11::filesystem_error" reads "filesystem_error": the qualifiers (the
// last "::" outside brackets ends them, so "(anonymous namespace)::f()::Local" reads "Local")
// and ABI tags such as "[abi:cxx11]" say nothing to a person reading a report.
std::string readable(std::string name) {
    for (size_t tag = name.find("[abi:"); tag != std::string::npos; tag = name.find("[abi:", tag)) {
        const size_t end = name.find(']', tag);
        // An unclosed tag has to end the loop, because the next search would find the same tag
        // again.
        if (end == std::string::npos) break;
        name.erase(tag, end + 1 - tag);
    }
    size_t start = 0;
    int depth = 0;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<' || c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == '>' || c == ')' || c == ']' || c == '}') {
            --depth;
        } else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
            // Only separators at depth 0 move the start, so "a::B<c::D>" gives start 3 and reads
            // "B<c::D>".
            start = i + 2;
            ++i;
        }
    }
    return name.substr(start);
}

void append_report(std::string& text, const std::exception& error, bool cause) {
    if (cause) text += "\n  caused by: ";
    text += error_kind(error) + ": " + printable_message(error);
    const std::exception_ptr inner = nested_cause(error);
    if (!inner) return;
    try {
        std::rethrow_exception(inner);
    } catch (const std::exception& next) {
        // The recursion runs inside the handler, which keeps `next` alive while its own causes are
        // read.
        append_report(text, next, true);
    } catch (...) {
        text += "\n  caused by: unknown error";
    }
}

}  // namespace

std::string error_kind(const std::exception& error) {
    std::string name = demangled(typeid(error));
    // std::throw_with_nested throws a library type derived from the one its caller named.
    constexpr std::string_view WRAPPER = "std::_Nested_exception<";
    // "std::_Nested_exception<morvane_capture::DatasetError>" loses the wrapper and the closing
    // bracket here, and readable() then leaves "DatasetError".
    if (name.starts_with(WRAPPER) && name.ends_with('>')) {
        name = name.substr(WRAPPER.size(), name.size() - WRAPPER.size() - 1);
    }
    return readable(std::move(name));
}

std::exception_ptr nested_cause(const std::exception& error) {
    // The cast goes sideways from std::exception to an unrelated base, which works because both
    // are polymorphic. The pointer returned can itself be null.
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
        return nested->nested_ptr();
    }
    return nullptr;
}

std::string printable_message(const std::exception& error) {
    const auto* capture = dynamic_cast<const CaptureError*>(&error);
    if (capture && capture->laid_out_in_lines()) return error.what();
    return support::escape_control_characters(error.what());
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
            // Replacing `cause` drops one reference to the current exception, but the handler
            // still holds it until the block ends.
            cause = nested_cause(inner);
        } catch (...) {
            text += "\ncaused by: unknown error";
            cause = nullptr;
        }
    }
    return text;
}

std::string describe_exception_report(const std::exception& error) {
    std::string text;
    append_report(text, error, false);
    return text;
}

std::string describe_exception_report(std::exception_ptr error) {
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describe_exception_report(e);
    } catch (...) {
        // The type can only be asked for while the exception is being handled, so this stays
        // inside the catch block.
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? "unknown error of type " + readable(demangled(*type)) : std::string("unknown error");
    }
}

}  // namespace morvane_capture
