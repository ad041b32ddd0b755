// The one shape of an expected failure (no network, a missing file, a refused signature):
// a Result that holds either what was asked for or why it could not be had. Unexpected
// failures are exceptions of platform/errors.h instead.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace zb {

// Why something could not be done: one line a person understands ("the server answered
// 404"). A failure type with more to say (a kind the caller decides on) derives from it, so
// every failure has its reason.
struct Failure {
  std::string reason;
};

// What was asked for (T), or the failure F that says why not.
template <class T, class F = Failure>
class [[nodiscard]] Result {
 public:
  Result(T value) : held_(std::in_place_index<0>, std::move(value)) {}
  Result(F failure) : held_(std::in_place_index<1>, std::move(failure)) {}

  bool ok() const { return held_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Only when ok().
  T& value() { return std::get<0>(held_); }
  const T& value() const { return std::get<0>(held_); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // Only when !ok().
  const F& failure() const { return std::get<1>(held_); }
  const std::string& reason() const { return failure().reason; }

 private:
  std::variant<T, F> held_;
};

// Done, or the failure F that says why not.
template <class F>
class [[nodiscard]] Result<void, F> {
 public:
  Result() = default;
  Result(F failure) : failure_(std::move(failure)), ok_(false) {}

  bool ok() const { return ok_; }
  explicit operator bool() const { return ok_; }

  // Only when !ok().
  const F& failure() const { return failure_; }
  const std::string& reason() const { return failure_.reason; }

 private:
  F failure_{};
  bool ok_ = true;
};

using Done = Result<void>;

// The failure saying reason, for `return Failed("...")` in a function giving a Result.
inline Failure Failed(std::string reason) { return Failure{std::move(reason)}; }

}  // namespace zb
