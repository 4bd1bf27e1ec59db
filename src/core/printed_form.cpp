#include "core/printed_form.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>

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

std::string dateAndTimeText(std::chrono::system_clock::time_point t, bool local, std::tm* parts) {
  using namespace std::chrono;
  // The program's clock resolution is the microsecond (the text logs show it);
  // finer parts are dropped.
  auto micros = duration_cast<microseconds>(t.time_since_epoch()).count();
  if (duration_cast<system_clock::duration>(microseconds(micros)) > t.time_since_epoch()) {
    --micros;  // Round toward the past, also before 1970.
  }
  auto secs = micros / 1000000;
  auto frac = micros % 1000000;
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (local) {
    localtime_r(&tt, &tm);
  } else {
    gmtime_r(&tt, &tm);
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(frac));
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  if (parts) *parts = tm;
  return out;
}

std::string printedTime(std::chrono::system_clock::time_point t) {
  return dateAndTimeText(t, /*local=*/false, nullptr) + " UTC";
}

std::string printedForm(const std::map<std::string, std::string>& map) {
  // std::map orders keys by unsigned byte comparison only for ASCII; compare as
  // unsigned characters to keep the order by character code.
  std::vector<std::pair<std::string, std::string>> pairs(map.begin(), map.end());
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return std::lexicographical_compare(
        a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); });
  });
  return "fromList " + printedForm(pairs);
}

bool printedFormNeedsParentheses(std::string_view printed) {
  if (!printed.empty() && printed[0] == '-') return true;
  bool quoted = false;
  for (size_t i = 0; i < printed.size(); ++i) {
    char c = printed[i];
    if (quoted && c == '\\') {
      ++i;  // An escape never ends the text.
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      return true;
    }
  }
  return false;
}

}  // namespace brassvane
