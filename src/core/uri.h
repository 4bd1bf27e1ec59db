// URI values: RFC 3986 references parsed with liburiparser, resolution against a
// base, and the printed form (a password in the user information shows as "...").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brassvane {

// A parsed URI reference. Components hold their text as it appears in the
// reference (percent-escapes kept); an absent component is std::nullopt.
struct Uri {
  std::optional<std::string> scheme;    // without ":"
  std::optional<std::string> userInfo;  // without "@"
  std::optional<std::string> host;      // present when there is an authority
  std::optional<std::string> port;      // without ":"
  std::string path;                     // may be empty
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool isAbsolute() const { return scheme.has_value(); }
  // The whole reference as text, exactly as it would be sent.
  std::string toString() const;
  // The printed form: as toString(), but a password in the user information is "...".
  std::string printed() const;
  // The query with its leading "?", or the empty text.
  std::string queryPart() const { return query ? "?" + *query : std::string(); }

  friend bool operator==(const Uri&, const Uri&) = default;
};

// Whether the reference's scheme is `name` (given in lower case). A scheme is
// compared without regard to case (RFC 3986, 3.1), so "HTTPS:" is "https:";
// the reference itself keeps the case it was written in.
bool schemeIs(const Uri& uri, std::string_view name);

// Parses a URI reference (absolute or relative); nothing when it is not one.
std::optional<Uri> parseUri(const std::string& text);

// Parses a text the program built or took from a URI; a text that is no URI
// reference fails with a generic error.
Uri uriFromString(const std::string& text);

// RFC 3986 section 5.2 resolution of `ref` against the absolute `base`, with
// dot segments removed.
Uri resolveUri(const Uri& base, const Uri& ref);

// The reference with its path in the normal form of RFC 3986 section 6.2.2:
// escapes of unreserved characters decoded ("%2e" is "."), the other escapes in
// upper case, dot segments removed; a server reads both forms as one path. A
// path that does not begin with "/" is kept: its dot segments mean something
// only against a base.
Uri withNormalPath(const Uri& uri);

}  // namespace brassvane
