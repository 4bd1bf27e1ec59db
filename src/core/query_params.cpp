/*
 * Splits form-encoded text at "&" and decodes it in one of two ways: decodeFormText gives decoded
 * pairs, while rawFormItems keeps each item as written beside its decoded name, so joinFormItems
 * can rebuild the text unchanged. Both split before decoding, so "%26" or "%3D" becomes part of a
 * name or value, not a separator. The raw items are views, so the caller's text must outlive them.
 */
#include "core/query_params.h"

#include <algorithm>

namespace brassvane {

std::string decodeFormComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hexDigitValue(text[i + 1]) >= 0 &&
               hexDigitValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexDigitValue(text[i + 1]) * 16 + hexDigitValue(text[i + 2])));
      // Decoded bytes are not scanned again: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Params decodeFormText(std::string_view text) {
  Params params;
  size_t start = 0;
  for (;;) {
    size_t amp = text.find('&', start);
    std::string_view item = text.substr(start, amp == std::string_view::npos ? amp : amp - start);
    bool last = amp == std::string_view::npos;
    if (last && item.empty()) break;  // The empty item after a final "&" (or of "").
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      params.emplace_back(decodeFormComponent(item), std::string());
    } else {
      // Later "=" signs stay in the value: "a=b=c" gives "a" and "b=c".
      params.emplace_back(decodeFormComponent(item.substr(0, eq)),
                          decodeFormComponent(item.substr(eq + 1)));
    }
    if (last) break;
    start = amp + 1;
  }
  return params;
}

std::vector<RawFormItem> rawFormItems(std::string_view text) {
  std::vector<RawFormItem> items;
  // With "<=", "a&" gives "a" and an empty item, and empty text gives one empty item. The last
  // item moves start to size + 1, ending the loop.
  for (size_t start = 0; start <= text.size();) {
    size_t end = std::min(text.find('&', start), text.size());
    std::string_view item = text.substr(start, end - start);
    items.push_back({item, decodeFormComponent(item.substr(0, item.find('=')))});
    start = end + 1;
  }
  return items;
}

std::string joinFormItems(const std::vector<std::string_view>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += '&';
    out += items[i];
  }
  return out;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Params> uriQueryParams(const Uri& uri) {
  if (!uri.query) return std::nullopt;
  return decodeFormText(*uri.query);
}

const std::string* firstParamValue(const Params& pairs, std::string_view name) {
  for (const auto& [key, value] : pairs) {
    if (key == name) return &value;
  }
  return nullptr;
}

}  // namespace brassvane
