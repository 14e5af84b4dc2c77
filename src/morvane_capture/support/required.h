#pragma once
// A field of an options record that callers must name: it has no default constructor, so a
// designated initialiser that leaves it out does not compile.
#include <concepts>
#include <utility>

namespace morvane_capture::support {

template <class T>
struct Required {
    T value;

    /// Implicit on purpose, from anything T can be made of: `.output_path = "a.tif"` and
    /// `.mask_path = std::nullopt` read as plain assignments.
    template <class U>
        requires std::constructible_from<T, U&&>
    Required(U&& v) : value(std::forward<U>(v)) {}  // NOLINT(google-explicit-constructor)

    operator const T&() const { return value; }  // NOLINT(google-explicit-constructor)
    const T& operator*() const { return value; }
    const T* operator->() const { return &value; }
};

}  // namespace morvane_capture::support
