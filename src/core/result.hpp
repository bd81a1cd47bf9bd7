// Errors travel as values: a result holds either a value or an error. The default error is the
// text shown to users and servers; a room with richer errors (KiCad's IPC client) names its own.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn::core {

struct Error {
    std::string text;
};

inline Error err(std::string text) { return Error{std::move(text)}; }

template <class T, class E = Error>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(E e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // With the default error, its text.
    const auto& error() const {
        if constexpr (std::is_same_v<E, Error>) {
            return std::get<1>(v_).text;
        } else {
            return std::get<1>(v_);
        }
    }

private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
public:
    Result() = default;
    Result(E e) : e_(std::move(e)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }

    // With the default error, its text (empty after a success).
    const auto& error() const {
        if constexpr (std::is_same_v<E, Error>) {
            static const std::string none;
            return e_ ? e_->text : none;
        } else {
            return *e_;
        }
    }

private:
    std::optional<E> e_;
};

using Status = Result<void>;

}  // namespace vorn::core
