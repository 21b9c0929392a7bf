/*
 * Carries either a result or a typed failure out of a call. A failure travels in an Unexpected
 * wrapper, which converts to an Expected whose E can be built from it. Callers check ok() before
 * reading either side.
 */
#pragma once
// Expected<T, E>: a value or a typed error. The library's errors carry
// payloads that callers branch on (retry hints, history failures), which the
// project-wide Result's message chain does not hold.

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace kestrun {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Expected {
 public:
  // Chosen by index, not type, so T and E may be the same.
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // unexpected("late") holds a const char*, which here builds an E of std::string.
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Expected(Unexpected<G> error) : v_(std::in_place_index<1>, std::move(error.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // With asserts compiled out, std::get still throws std::bad_variant_access on the wrong side.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Expected<void, E> {
 public:
  Expected() = default;
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Expected(Unexpected<G> error) : error_(std::move(error.error)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }
  const E& error() const& { assert(!ok_); return error_; }
  E&& error() && { assert(!ok_); return std::move(error_); }

 private:
  // Present on success too, so E must be default-constructible; ok_ alone tells whether it counts.
  E error_{};
  bool ok_ = true;
};

}  // namespace kestrun
