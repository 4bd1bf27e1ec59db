// Decoding form-encoded texts: URI queries and form bodies. Bytes only: a "%XX"
// escape gives one byte, never a multi-byte character.
#pragma once

#include <optional>
#include <string_view>

#include "core/records.h"
#include "core/uri.h"

namespace brassvane {

// The (name, value) pairs of a form-encoded text, in order, names may repeat.
// Split at every "&" (a final empty item dropped, any other empty item a pair of
// empty texts), each item at its first "=", then "+" becomes a space and "%"
// with two hexadecimal digits the byte of that code; any other "%" stays.
Params decodeFormText(std::string_view text);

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
