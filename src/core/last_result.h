// The result of a pure function of one text, kept for the last text it was
// asked for: each page asks the same questions of the same status and cookie,
// and answering them again costs more than comparing the text.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace brassvane {

template <typename Value>
class LastResult {
 public:
  // The kept value when `key` is the text it was made from, else make(key),
  // which is kept in its place. `make` must give the same value for the same
  // text every time; it runs outside the lock.
  template <typename Make>
  Value get(const std::string& key, Make&& make) {
    {
      std::lock_guard lock(mu_);
      if (last_ && last_->first == key) return last_->second;
    }
    Value value = make(key);
    std::lock_guard lock(mu_);
    last_.emplace(key, value);
    return value;
  }

 private:
  std::mutex mu_;
  std::optional<std::pair<std::string, Value>> last_;  // Guarded by mu_.
};

}  // namespace brassvane
