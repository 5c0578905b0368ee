#pragma once
// Failures are values: every fallible operation answers Result<T>.

#include <expected>
#include <string>
#include <utility>

namespace common {

template <class T>
using Result = std::expected<T, std::string>;

using Error = std::unexpected<std::string>;

// "step: cause", the one annotation a caller adds to a leaf error.
inline Error fail(std::string text) { return Error(std::move(text)); }
inline Error fail(std::string_view step, std::string_view cause) {
    std::string text(step);
    text += ": ";
    text += cause;
    return Error(std::move(text));
}

}  // namespace common

// Propagates the error of a Result expression, else yields its value.
#define TRY(expr)                                                         \
    __extension__({                                                       \
        auto&& _qf_try = (expr);                                          \
        if (!_qf_try) return ::std::unexpected(std::move(_qf_try).error()); \
        std::move(_qf_try).value();                                       \
    })
