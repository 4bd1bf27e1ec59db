#include "core/uri.h"

#include <uriparser/Uri.h>

#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/ascii_case.h"

namespace brassvane {

namespace {

// The library allocates the members while the structure itself comes from new, so the members must
// go first, then the structure.
struct UriFree {
  void operator()(UriUriA* u) const {
    uriFreeUriMembersA(u);
    delete u;
  }
};
using UriHandle = std::unique_ptr<UriUriA, UriFree>;

// The parsed structure points into `text` instead of copying it, so the string must outlive the
// handle. That is why resolveUri keeps both texts in named locals.
UriHandle parseWithLibrary(const std::string& text) {
  auto* raw = new UriUriA{};
  const char* error_pos = nullptr;
  if (uriParseSingleUriExA(raw, text.data(), text.data() + text.size(), &error_pos) !=
      URI_SUCCESS) {
    delete raw;  // Members are not allocated on failure.
    return nullptr;
  }
  return UriHandle(raw);
}

// The library's text of a parsed reference; empty should the library fail.
std::string libraryText(const UriUriA& uri) {
  int chars = 0;
  std::string out;
  if (uriToStringCharsRequiredA(&uri, &chars) == URI_SUCCESS) {
    std::vector<char> buffer(static_cast<size_t>(chars) + 1);
    if (uriToStringA(buffer.data(), &uri, chars + 1, nullptr) == URI_SUCCESS) {
      out.assign(buffer.data());
    }
  }
  return out;
}

// Splits a valid reference into its five parts (RFC 3986, appendix B), then the
// authority into user information, host and port.
Uri split(const std::string& text) {
  Uri uri;
  size_t pos = 0;
  size_t scheme_end = text.find_first_of(":/?#");
  // A colon ends a scheme only when no "/", "?" or "#" comes before it: "a/b:c" stops at the "/"
  // and stays a relative path.
  if (scheme_end != std::string::npos && scheme_end > 0 && text[scheme_end] == ':') {
    uri.scheme = text.substr(0, scheme_end);
    pos = scheme_end + 1;
  }
  if (text.compare(pos, 2, "//") == 0) {
    size_t auth_end = text.find_first_of("/?#", pos + 2);
    if (auth_end == std::string::npos) auth_end = text.size();
    std::string authority = text.substr(pos + 2, auth_end - pos - 2);
    pos = auth_end;
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
      uri.userInfo = authority.substr(0, at);
      authority.erase(0, at + 1);
    }
    size_t colon = authority.rfind(':');
    size_t bracket = authority.rfind(']');
    // A colon inside an IPv6 literal is no port separator. "[::1]:8080" has its last colon at 5,
    // after the bracket at 4, so the port is "8080"; in "[::1]" the last colon is at 2 and no port
    // is set.
    if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
      uri.port = authority.substr(colon + 1);
      authority.erase(colon);
    }
    uri.host = authority;
  }
  size_t path_end = text.find_first_of("?#", pos);
  if (path_end == std::string::npos) path_end = text.size();
  uri.path = text.substr(pos, path_end - pos);
  pos = path_end;
  // A bare "?" gives a query that is present but empty, which keeps "a?" distinct from "a" when
  // written out.
  if (pos < text.size() && text[pos] == '?') {
    size_t query_end = text.find('#', pos);
    if (query_end == std::string::npos) query_end = text.size();
    uri.query = text.substr(pos + 1, query_end - pos - 1);
    pos = query_end;
  }
  if (pos < text.size() && text[pos] == '#') uri.fragment = text.substr(pos + 1);
  return uri;
}

// The host decides whether an authority is written; user information or a port without one is left
// out. The first colon starts the password, so "a:b:c" is shown as "a:...".
std::string compose(const Uri& uri, bool hide_password) {
  std::string out;
  if (uri.scheme) out += *uri.scheme + ":";
  if (uri.host) {
    out += "//";
    if (uri.userInfo) {
      std::string info = *uri.userInfo;
      size_t colon = info.find(':');
      // "user:@" has no password to hide; it is written as it came.
      if (hide_password && colon != std::string::npos && colon + 1 < info.size()) {
        info = info.substr(0, colon) + ":...";
      }
      out += info + "@";
    }
    out += *uri.host;
    if (uri.port) out += ":" + *uri.port;
  }
  out += uri.path;
  if (uri.query) out += "?" + *uri.query;
  if (uri.fragment) out += "#" + *uri.fragment;
  return out;
}

}  // namespace

std::string Uri::toString() const { return compose(*this, false); }

std::string Uri::printed() const { return compose(*this, true); }

bool schemeIs(const Uri& uri, std::string_view name) {
  return uri.scheme && equalsIgnoringCase(*uri.scheme, name);
}

std::optional<Uri> parseUri(const std::string& text) {
  if (!parseWithLibrary(text)) return std::nullopt;
  return split(text);
}

Uri uriFromString(const std::string& text) {
  auto uri = parseUri(text);
  if (!uri) throw std::runtime_error("Invalid URI: " + text);
  return *uri;
}

Uri withNormalPath(const Uri& uri) {
  if (uri.path.empty() || uri.path.front() != '/') return uri;
  // The path alone, behind an authority of its own: the library writes hosts
  // in a form of its own (IPv6 addresses in full), and only the path may change.
  constexpr std::string_view kAuthority = "http://h";
  const std::string text = std::string(kAuthority) + uri.path;
  UriHandle parsed = parseWithLibrary(text);
  if (!parsed || uriNormalizeSyntaxExA(parsed.get(), URI_NORMALIZE_PATH) != URI_SUCCESS) {
    throw std::runtime_error("Invalid URI path: " + uri.path);
  }
  const std::string normal = libraryText(*parsed);
  if (normal.compare(0, kAuthority.size(), kAuthority) != 0) {
    throw std::runtime_error("Invalid URI path: " + uri.path);
  }
  Uri out = uri;
  out.path = normal.substr(kAuthority.size());
  return out;
}

Uri resolveUri(const Uri& base, const Uri& ref) {
  std::string base_text = base.toString();
  std::string ref_text = ref.toString();
  UriHandle base_uri = parseWithLibrary(base_text);
  UriHandle ref_uri = parseWithLibrary(ref_text);
  if (!base_uri || !ref_uri) throw std::runtime_error("Invalid URI: " + ref_text);
  UriUriA resolved{};
  if (uriAddBaseUriExA(&resolved, ref_uri.get(), base_uri.get(), URI_RESOLVE_STRICTLY) !=
      URI_SUCCESS) {
    uriFreeUriMembersA(&resolved);
    throw std::runtime_error("Cannot resolve " + ref_text + " against " + base_text);
  }
  std::string out = libraryText(resolved);
  uriFreeUriMembersA(&resolved);
  return split(out);
}

}  // namespace brassvane
