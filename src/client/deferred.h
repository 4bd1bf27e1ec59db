// A value worked out ahead of its use whose failure, if any, is kept and raised
// only when the value is read, each time it is read.
#pragma once

#include <exception>
#include <utility>
#include <variant>

namespace brassvane::client {

template <typename T>
class Deferred {
 public:
  Deferred(T value) : content_(std::move(value)) {}  // NOLINT: a value is a Deferred.

  static Deferred failure(std::exception_ptr failure) { return Deferred(std::move(failure)); }

  // Runs `make` now and keeps its result or the failure it raised.
  template <typename F>
  static Deferred of(F&& make) {
    try {
      return Deferred(T(make()));
    } catch (...) {
      return failure(std::current_exception());
    }
  }

  bool ok() const { return std::holds_alternative<T>(content_); }

  // The value, or the kept failure raised again.
  const T& get() const {
    if (const auto* failure = std::get_if<std::exception_ptr>(&content_)) {
      std::rethrow_exception(*failure);
    }
    return std::get<T>(content_);
  }

 private:
  explicit Deferred(std::exception_ptr failure) : content_(std::move(failure)) {}

  std::variant<T, std::exception_ptr> content_;
};

}  // namespace brassvane::client
