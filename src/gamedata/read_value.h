// The reader of the printed form as the data-file code uses it. Forwards to the
// interim reader until the shared readValueMaybe of core/printed_form.h is on
// hand; then this file only includes that header.
#pragma once

#include "core/printed_form.h"
#include "gamedata/interim_reader.h"

namespace brassvane::gamedata {

template <typename T>
std::optional<T> readValueMaybe(std::string_view text) {
  return interim::readValueMaybe<T>(text);
}

}  // namespace brassvane::gamedata
