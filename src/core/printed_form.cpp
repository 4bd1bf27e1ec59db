#include "core/printed_form.h"

#include <array>

namespace brassvane {

namespace {

constexpr std::array<const char*, 32> kControlNames = {
    "NUL", "SOH", "STX", "ETX", "EOT", "ENQ", "ACK", "a",  "b",  "t",   "n",
    "v",   "f",   "r",   "SO",  "SI",  "DLE", "DC1", "DC2", "DC3", "DC4", "NAK",
    "SYN", "ETB", "CAN", "EM",  "SUB", "ESC", "FS",  "GS",  "RS",  "US"};

}  // namespace

std::string printedText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  // What the previous escape was, so that a following character that would
  // continue it gets the empty escape "\&" in between.
  enum { kNone, kDecimal, kShiftOut } last = kNone;
  for (unsigned char c : text) {
    if ((last == kDecimal && c >= '0' && c <= '9') || (last == kShiftOut && c == 'H')) {
      out += "\\&";
    }
    last = kNone;
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c >= 32 && c <= 126) {
      out.push_back(static_cast<char>(c));
    } else if (c < 32) {
      out.push_back('\\');
      out += kControlNames[c];
      if (c == 14) last = kShiftOut;
    } else if (c == 127) {
      out += "\\DEL";
    } else {
      out.push_back('\\');
      out += std::to_string(c);
      last = kDecimal;
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace brassvane
