// The one shape of "a value or the reason there is none" in this program:
// Expected<T, E> holds either the value T or the error E, and Expected<void, E>
// says whether a step succeeded. Our own because std::expected is out of reach
// of the fuzz toolchain (clang 14 with libstdc++ 12). Error types are named
// `…Error` and are plain values; nothing crosses an operation as an exception.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quill::base {

/// Wraps an error so that it converts to any Expected with that error type:
/// `return Unexpected(ReadError{...});`. Needed only where the error could
/// also be read as the value; elsewhere the error converts by itself.
template <class E>
struct Unexpected {
  explicit Unexpected(E e) : error(std::move(e)) {}
  E error;
};

template <class E>
Unexpected(E) -> Unexpected<E>;

/// A value of type T or an error of type E. T and E may be the same type.
template <class T, class E>
class [[nodiscard]] Expected {
 public:
  using value_type = T;
  using error_type = E;

  /// A value-initialised T, as std::expected (Asio's completions need it).
  Expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  /// The value state.
  Expected(const T& value) : state_(std::in_place_index<0>, value) {}
  Expected(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  /// The value state, from anything T can be made of (a string literal for a
  /// std::string, a derived pointer, ...).
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, T> &&
                                              !std::is_same_v<std::decay_t<U>, Expected>>>
  Expected(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  /// The error state.
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Expected(Unexpected<G> error) : state_(std::in_place_index<1>, std::move(error.error)) {}
  /// The error state, straight from an error that could never be read as a
  /// value (`return ReadError{...};`). Where T and E could be mistaken for
  /// each other, Unexpected is required.
  template <class G,
            class = std::enable_if_t<std::is_same_v<std::decay_t<G>, E> &&
                                     !std::is_constructible_v<T, G&&>>,
            class = void>
  Expected(G&& error) : state_(std::in_place_index<1>, std::forward<G>(error)) {}

  /// Returns true iff this holds the value.
  bool ok() const { return state_.index() == 0; }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }

  /// Returns the value; only valid when ok().
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  /// Returns the error; only valid when !ok().
  E& error() & { return std::get<1>(state_); }
  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

  /// Returns the value, or `fallback` when this holds an error.
  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }
  T value_or(T fallback) && { return ok() ? std::move(*this).value() : std::move(fallback); }

 private:
  std::variant<T, E> state_;
};

/// A step that succeeded or failed with an error of type E.
template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  /// Success.
  Expected() = default;
  /// The error state.
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Expected(Unexpected<G> error) : error_(std::move(error.error)) {}
  /// The error state, straight from the error (`return WriteError{...};`).
  Expected(E error) : error_(std::move(error)) {}

  /// Returns true iff the step succeeded.
  bool ok() const { return !error_.has_value(); }
  bool has_value() const { return ok(); }
  explicit operator bool() const { return ok(); }

  /// Returns the error; only valid when !ok().
  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

}  // namespace quill::base
