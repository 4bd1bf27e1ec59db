// Decoding form-encoded texts: URI queries and form bodies. Bytes only: a "%XX"
// escape gives one byte, never a multi-byte character.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "core/uri.h"

namespace brassvane {

// The (name, value) pairs of a form-encoded text, in order, names may repeat.
// Split at every "&" (a final empty item dropped, any other empty item a pair of
// empty texts), each item at its first "=", then "+" becomes a space and "%"
// with two hexadecimal digits the byte of that code; any other "%" stays.
Params decodeFormText(std::string_view text);

// One item of a form-encoded text as written (split at "&", empty items kept),
// with its name decoded: for rewriting some items of a query while the others
// stay exactly as they were.
struct RawFormItem {
  std::string_view text;  // The whole item, "name=value" or "name".
  std::string name;       // The decoded part before the first "=".
};
std::vector<RawFormItem> rawFormItems(std::string_view text);
// The items' texts joined with "&".
std::string joinFormItems(const std::vector<std::string_view>& items);

// "+" to space, then "%XX" to its byte.
std::string decodeFormComponent(std::string_view text);

// The value of a hexadecimal digit (either case), or -1 for any other character.
int hexDigitValue(char c);

// The query pairs of a URI: absent without a query; "?" alone gives an empty list.
std::optional<Params> uriQueryParams(const Uri& uri);

// The value of the first pair with exactly this name, or nothing. The pointer
// is into the list.
const std::string* firstParamValue(const Params& pairs, std::string_view name);

}  // namespace brassvane
