#include "core/password_mask.h"

namespace brassvane {

Params maskPasswords(const Params& params) {
  Params masked = params;
  for (auto& [name, value] : masked) {
    if (name == "password") value = "...";
  }
  return masked;
}

OptParams maskPasswords(const OptParams& params) {
  if (!params) return std::nullopt;
  return maskPasswords(*params);
}

}  // namespace brassvane
