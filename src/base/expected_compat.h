/*
 * Carries either a value or an error in one variant: index 0 is the value, index 1 the error. An
 * `unexpected` brings an error into an `expected`, whose constructors choose the alternative by
 * index. Callers test has_value() or the bool conversion before reading, because `*`, `->` and
 * error() do not check: on the wrong alternative get_if yields null and dereferencing it is
 * undefined. value() does check, and throws bad_expected_access.
 */
#pragma once

// std::expected for a standard library that leaves <expected> empty under the compiler in
// use: libstdc++ 12 offers it only to compilers with full C++20 concepts (trivial special
// members chosen by constraints), which clang 14 lacks. base/error.h includes this header
// only when <version> does not announce std::expected, so g++ builds never see it; the
// clang build of the fuzz targets does.
//
// This is the subset of the standard class that the program uses, with the standard's
// names and meaning, so code written against it compiles unchanged with the real one. The
// value or the error is kept in a std::variant, which clang 14 handles.

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

template <class E>
class unexpected {
 public:
  // Without the first constraint this forwarding constructor would beat the copy constructor for a
  // non-const `unexpected` and try to build E from the whole wrapper.
  template <class G = E>
  requires(!is_same_v<remove_cvref_t<G>, unexpected> && !is_same_v<remove_cvref_t<G>, in_place_t> &&
           is_constructible_v<E, G>) constexpr explicit unexpected(G&& error)
      : error_(std::forward<G>(error)) {}

  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }
  constexpr const E&& error() const&& noexcept { return std::move(error_); }

 private:
  E error_;
};

// Lets OVL_TRY write std::unexpected(...) without naming the error type.
template <class E>
unexpected(E) -> unexpected<E>;

// The explicit constructor keeps a plain `{}` from turning into this tag.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

template <class E>
class bad_expected_access : public exception {
 public:
  explicit bad_expected_access(E error) : error_(std::move(error)) {}
  const char* what() const noexcept override { return "bad access to std::expected without value"; }
  const E& error() const& noexcept { return error_; }

 private:
  E error_;
};

// Declared ahead because the trait below specializes on it before its definition.
template <class T, class E>
class expected;

namespace expected_detail {
// The specializations match bare types only, so users strip references and const with
// remove_cvref_t first.
template <class X>
inline constexpr bool kIsUnexpected = false;
template <class G>
inline constexpr bool kIsUnexpected<unexpected<G>> = true;
template <class X>
inline constexpr bool kIsExpected = false;
template <class U, class G>
inline constexpr bool kIsExpected<expected<U, G>> = true;
}  // namespace expected_detail

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  // A default-constructed `expected` is a success holding T's default value. Choosing by index
  // keeps the alternatives apart even when T and E are the same type.
  constexpr expected() requires is_default_constructible_v<T> : state_(in_place_index<0>) {}

  // The exclusions leave tags, `expected` and `unexpected` arguments to the other constructors. It
  // is implicit when U converts to T, so a function returning Result<Record> can simply return its
  // record.
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, in_place_t> &&
           !expected_detail::kIsExpected<remove_cvref_t<U>> &&
           !expected_detail::kIsUnexpected<remove_cvref_t<U>> &&
           is_constructible_v<T, U>) constexpr explicit(!is_convertible_v<U, T>) expected(U&& value)
      : state_(in_place_index<0>, std::forward<U>(value)) {}

  template <class G>
  requires is_constructible_v<E, const G&>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& error)
      : state_(in_place_index<1>, error.error()) {}
  // Implicit when G converts to E, which is why `return Fail(...)` works for a Result of whatever
  // type; the error is moved in, not copied.
  template <class G>
  requires is_constructible_v<E, G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& error)
      : state_(in_place_index<1>, std::move(error).error()) {}

  template <class... Args>
  constexpr explicit expected(in_place_t, Args&&... args)
      : state_(in_place_index<0>, std::forward<Args>(args)...) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : state_(in_place_index<1>, std::forward<Args>(args)...) {}

  // Moving the value out does not change the index, so a moved-from success still reports true.
  constexpr bool has_value() const noexcept { return state_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr T& operator*() & noexcept { return *get_if<0>(&state_); }
  constexpr const T& operator*() const& noexcept { return *get_if<0>(&state_); }
  constexpr T&& operator*() && noexcept { return std::move(*get_if<0>(&state_)); }
  constexpr const T&& operator*() const&& noexcept { return std::move(*get_if<0>(&state_)); }
  constexpr T* operator->() noexcept { return get_if<0>(&state_); }
  constexpr const T* operator->() const noexcept { return get_if<0>(&state_); }

  constexpr T& value() & {
    Check();
    return **this;
  }
  constexpr const T& value() const& {
    Check();
    return **this;
  }
  constexpr T&& value() && {
    Check();
    return std::move(**this);
  }

  constexpr E& error() & noexcept { return *get_if<1>(&state_); }
  constexpr const E& error() const& noexcept { return *get_if<1>(&state_); }
  // Chosen by `std::move(result).error()`: the message is handed on without a copy, and the result
  // still counts as failed.
  constexpr E&& error() && noexcept { return std::move(*get_if<1>(&state_)); }
  constexpr const E&& error() const&& noexcept { return std::move(*get_if<1>(&state_)); }

  template <class U>
  constexpr T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }
  // On a temporary the value is moved out instead of copied. In both forms `other` is converted to
  // T only when there is no value.
  template <class U>
  constexpr T value_or(U&& other) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(other));
  }

  // Replaces a value or an error alike. The variant destroys its old content first, so the
  // arguments must not refer into it.
  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    return state_.template emplace<0>(std::forward<Args>(args)...);
  }

 private:
  // Being const, it sees the error as const, so the exception receives a copy and this object
  // keeps its own.
  constexpr void Check() const {
    if (!has_value()) throw bad_expected_access<E>(error());
  }

  variant<T, E> state_;
};

// The form behind Status. A variant cannot hold void, so monostate takes the place of the value,
// and `return {};` means success.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;
  using unexpected_type = unexpected<E>;

  constexpr expected() noexcept : state_(in_place_index<0>) {}

  template <class G>
  requires is_constructible_v<E, const G&>
  constexpr explicit(!is_convertible_v<const G&, E>) expected(const unexpected<G>& error)
      : state_(in_place_index<1>, error.error()) {}
  template <class G>
  requires is_constructible_v<E, G>
  constexpr explicit(!is_convertible_v<G, E>) expected(unexpected<G>&& error)
      : state_(in_place_index<1>, std::move(error).error()) {}

  constexpr explicit expected(in_place_t) noexcept : state_(in_place_index<0>) {}
  template <class... Args>
  constexpr explicit expected(unexpect_t, Args&&... args)
      : state_(in_place_index<1>, std::forward<Args>(args)...) {}

  constexpr bool has_value() const noexcept { return state_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  constexpr void operator*() const noexcept {}

  constexpr void value() const& {
    if (!has_value()) throw bad_expected_access<E>(error());
  }
  constexpr void value() && {
    // Unlike Check() above, this moves the error into the exception, since the object is expiring.
    if (!has_value()) throw bad_expected_access<E>(std::move(error()));
  }

  constexpr E& error() & noexcept { return *get_if<1>(&state_); }
  constexpr const E& error() const& noexcept { return *get_if<1>(&state_); }
  constexpr E&& error() && noexcept { return std::move(*get_if<1>(&state_)); }
  constexpr const E&& error() const&& noexcept { return std::move(*get_if<1>(&state_)); }

  // Drops a held error and turns the object into a success.
  constexpr void emplace() noexcept { state_.template emplace<0>(); }

 private:
  variant<monostate, E> state_;
};

}  // namespace std
