// A value or an error: the result type of the library's fallible calls.
//
// quelt::expected<T, E> holds either a value of T or an error of E and says
// which. An error result is made from quelt::unexpected(e), where e is an E or
// anything E can be built from (a configuration error code converts to
// std::error_code, for example). T may be void for calls that only succeed or
// fail.
//
// Reading value() of a result that holds an error throws
// quelt::bad_expected_access<E> carrying a copy of the error: that is a
// programming error of the caller, who tests has_value() (or the result in a
// boolean context) first. operator* and operator-> do not check.
//
// Thread safety: a plain value type; one instance is not to be changed from
// two threads at once.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace quelt {

// Thrown by expected::value() when the result holds an error.
template <typename E>
class bad_expected_access : public std::exception {
 public:
  explicit bad_expected_access(E error) : m_error(std::move(error)) {}

  const char* what() const noexcept override { return "bad_expected_access"; }

  const E& error() const& noexcept { return m_error; }
  E& error() & noexcept { return m_error; }
  E&& error() && noexcept { return std::move(m_error); }

 private:
  E m_error;
};

// Wraps an error value on its way into an expected.
template <typename E>
class unexpected {
 public:
  template <typename G = E>
  requires std::is_constructible_v<E, G&&> &&
      (!std::is_same_v<std::remove_cvref_t<G>, unexpected>)&&(
          !std::is_same_v<std::remove_cvref_t<G>,
                          std::in_place_t>)constexpr explicit unexpected(G&& error)
      : m_error(std::forward<G>(error)) {}

  constexpr const E& error() const& noexcept { return m_error; }
  constexpr E& error() & noexcept { return m_error; }
  constexpr E&& error() && noexcept { return std::move(m_error); }

  template <typename G>
  friend constexpr bool operator==(const unexpected& a, const unexpected<G>& b) {
    return a.error() == b.error();
  }

 private:
  E m_error;
};

template <typename E>
unexpected(E) -> unexpected<E>;

// Tag for building the error alternative in place.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <typename T, typename E>
class expected {
  static_assert(!std::is_reference_v<T>, "expected of a reference");
  static_assert(!std::is_same_v<std::remove_cv_t<T>, unexpect_t>);

 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() requires std::is_default_constructible_v<T>
      : m_storage(std::in_place_index<0>) {}

  template <typename U = T>
  requires(!std::is_same_v<std::remove_cvref_t<U>, expected>) &&
      (!std::is_same_v<std::remove_cvref_t<U>, std::in_place_t>)&&(
          !std::is_same_v<std::remove_cvref_t<U>, unexpect_t>)&&std::
          is_constructible_v<T, U&&> constexpr expected(U&& value)
      : m_storage(std::in_place_index<0>, std::forward<U>(value)) {}

  template <typename G>
  requires std::is_constructible_v<E, const G&>
  constexpr expected(const unexpected<G>& error)
      : m_storage(std::in_place_index<1>, error.error()) {}

  template <typename G>
  requires std::is_constructible_v<E, G&&>
  constexpr expected(unexpected<G>&& error)
      : m_storage(std::in_place_index<1>, std::move(error).error()) {}

  template <typename... Args>
  constexpr explicit expected(std::in_place_t, Args&&... args)
      : m_storage(std::in_place_index<0>, std::forward<Args>(args)...) {}

  template <typename... Args>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : m_storage(std::in_place_index<1>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return m_storage.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr T& value() & {
    Check();
    return *std::get_if<0>(&m_storage);
  }
  constexpr const T& value() const& {
    Check();
    return *std::get_if<0>(&m_storage);
  }
  constexpr T&& value() && {
    Check();
    return std::move(*std::get_if<0>(&m_storage));
  }

  constexpr const E& error() const& noexcept { return *std::get_if<1>(&m_storage); }
  constexpr E& error() & noexcept { return *std::get_if<1>(&m_storage); }
  constexpr E&& error() && noexcept { return std::move(*std::get_if<1>(&m_storage)); }

  constexpr T& operator*() & noexcept { return *std::get_if<0>(&m_storage); }
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&m_storage); }
  constexpr T&& operator*() && noexcept { return std::move(*std::get_if<0>(&m_storage)); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&m_storage); }
  constexpr const T* operator->() const noexcept { return std::get_if<0>(&m_storage); }

  template <typename U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(fallback));
  }
  template <typename U>
  constexpr T value_or(U&& fallback) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(fallback));
  }

  template <typename T2, typename E2>
  friend constexpr bool operator==(const expected& a, const expected<T2, E2>& b) {
    if (a.has_value() != b.has_value()) {
      return false;
    }
    return a.has_value() ? *a == *b : a.error() == b.error();
  }
  template <typename G>
  friend constexpr bool operator==(const expected& a, const unexpected<G>& b) {
    return !a.has_value() && a.error() == b.error();
  }

 private:
  constexpr void Check() const {
    if (!has_value()) {
      throw bad_expected_access<E>(error());
    }
  }

  std::variant<T, E> m_storage;
};

// A result without a value: success, or an error.
template <typename E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() noexcept = default;

  template <typename G>
  requires std::is_constructible_v<E, const G&>
  constexpr expected(const unexpected<G>& error) : m_error(std::in_place, error.error()) {}

  template <typename G>
  requires std::is_constructible_v<E, G&&>
  constexpr expected(unexpected<G>&& error) : m_error(std::in_place, std::move(error).error()) {}

  template <typename... Args>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : m_error(std::in_place, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return !m_error.has_value(); }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr void value() const {
    if (!has_value()) {
      throw bad_expected_access<E>(*m_error);
    }
  }

  constexpr const E& error() const& noexcept { return *m_error; }
  constexpr E& error() & noexcept { return *m_error; }
  constexpr E&& error() && noexcept { return std::move(*m_error); }

  template <typename E2>
  friend constexpr bool operator==(const expected& a, const expected<void, E2>& b) {
    if (a.has_value() != b.has_value()) {
      return false;
    }
    return a.has_value() || a.error() == b.error();
  }

 private:
  std::optional<E> m_error;
};

}  // namespace quelt
