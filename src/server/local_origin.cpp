#include "server/local_origin.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

namespace brassvane::server {

namespace {

std::string lowerCase(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A browser sends "Origin: null" on a same-origin form post from a page whose
// referrer policy is "no-referrer". Sec-Fetch-Site, which no page can set, tells
// that post apart from one out of a sandboxed frame or another site's page.
bool fetchedFromThisSite(const client::HttpRequest& request) {
  bool seen = false;
  for (const client::Header& h : request.headers) {
    if (lowerCase(h.name) != "sec-fetch-site") continue;
    const std::string value = lowerCase(h.value);
    if (value != "same-origin" && value != "none") return false;
    seen = true;
  }
  return seen;
}

}  // namespace

bool isLocalAuthority(std::string_view authority, int port) {
  const std::string text = lowerCase(authority);
  static const std::array<std::string_view, 3> kNames = {"localhost", "127.0.0.1", "[::1]"};
  const std::string port_suffix = ":" + std::to_string(port);
  return std::any_of(kNames.begin(), kNames.end(), [&](std::string_view name) {
    return text == name || text == std::string(name) + port_suffix;
  });
}

bool hostAllowed(const client::HttpRequest& request, int port) {
  const client::Header* host = nullptr;
  for (const client::Header& h : request.headers) {
    if (h.name != "Host") continue;
    if (host) return false;  // Two Host headers: which one a peer believes is unknown.
    host = &h;
  }
  if (!host || !isLocalAuthority(host->value, port)) return false;
  // Only an absolute target names a server; "//x" is a path with its slashes
  // doubled, as forwarding reads it.
  if (request.uri.isAbsolute() && request.uri.host) {
    // An IPv6 host keeps its brackets, as in a Host header.
    std::string authority = *request.uri.host;
    if (request.uri.port) authority += ":" + *request.uri.port;
    return isLocalAuthority(authority, port);
  }
  return true;
}

bool originAllowed(const client::HttpRequest& request, int port) {
  for (const client::Header& h : request.headers) {
    if (lowerCase(h.name) != "origin") continue;
    constexpr std::string_view kScheme = "http://";
    const std::string value = lowerCase(h.value);
    if (value == "null") {
      if (!fetchedFromThisSite(request)) return false;
      continue;
    }
    if (value.compare(0, kScheme.size(), kScheme) != 0) return false;
    if (!isLocalAuthority(std::string_view(value).substr(kScheme.size()), port)) return false;
  }
  return true;
}

}  // namespace brassvane::server
