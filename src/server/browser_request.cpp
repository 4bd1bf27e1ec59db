#include "server/browser_request.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "core/ascii_case.h"
#include "core/multipart_form.h"
#include "core/platform.h"
#include "core/query_params.h"
#include "core/settings.h"

namespace brassvane::server {

namespace {

constexpr const char* kSecretKeyName = "secretkey";

// How many slashes to cut from the front of `text` to leave at most one of a
// leading run: a reference that begins with two reads them as an authority.
size_t doubledLeadingSlashes(std::string_view text) {
  size_t n = 0;
  while (text.size() - n >= 2 && text[n] == '/' && text[n + 1] == '/') ++n;
  return n;
}

}  // namespace

Uri forwardedRequestUri(const Uri& received) {
  const std::string text = received.toString();
  Uri uri = uriFromString(text.substr(doubledLeadingSlashes(text)));
  // Made the path the game is sent, so that the own paths, the login guard and
  // the forwarding all decide on it. A target in absolute form names this
  // program (the Host check refuses any other authority), so only its path and
  // query go on; the game resolves a path without its leading slash against its
  // site root, and removes dot segments.
  if (uri.host) {
    uri.scheme.reset();
    uri.userInfo.reset();
    uri.host.reset();
    uri.port.reset();
  }
  if (!uri.isAbsolute() && !uri.path.starts_with('/')) uri.path.insert(0, "/");
  uri = withNormalPath(uri);
  // "/a/..//b" leaves a run of slashes in front.
  uri.path.erase(0, doubledLeadingSlashes(uri.path));
  return uri;
}

Uri withoutSecretKey(const Uri& uri) {
  if (!uri.query) return uri;
  std::vector<std::string_view> kept;
  bool dropped = false;
  for (const RawFormItem& item : rawFormItems(*uri.query)) {
    if (item.name == kSecretKeyName) {
      dropped = true;
    } else {
      kept.push_back(item.text);
    }
  }
  if (!dropped) return uri;
  Uri out = uri;
  if (kept.empty()) {
    // "?secretkey=1" ends with no query at all, not an empty one; "?a=1&secretkey=1" keeps "a=1".
    out.query.reset();
  } else {
    out.query = joinFormItems(kept);
  }
  return out;
}

OptParams withoutSecretKey(OptParams fields) {
  // Absent fields stay absent, but a list that held nothing else stays present and empty.
  if (fields) std::erase_if(*fields, [](const auto& field) { return field.first == kSecretKeyName; });
  return fields;
}

bool isServerPath(const std::string& path, const std::string& server_path) {
  return path == server_path || path == server_path + "/";
}

bool mayReachLoginPage(const std::string& forwarded_path) {
  if (!forwarded_path.starts_with('/')) return false;
  // The escapes left in a forwarded path are upper case (withNormalPath), but
  // either case is read.
  std::string path;
  for (size_t i = 0; i < forwarded_path.size(); ++i) {
    if (forwarded_path.compare(i, 3, "%2F") == 0 || forwarded_path.compare(i, 3, "%2f") == 0) {
      path.push_back('/');
      i += 2;
    } else {
      path.push_back(forwarded_path[i]);
    }
  }
  std::vector<std::string_view> segments;
  bool ends_with_slash = false;
  for (size_t start = 1; start <= path.size();) {
    size_t end = std::min(path.find('/', start), path.size());
    const std::string_view segment = std::string_view(path).substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      ends_with_slash = true;
    } else if (segment.empty() || segment == ".") {
      ends_with_slash = true;
    } else {
      segments.push_back(segment);
      ends_with_slash = false;
    }
    start = end + 1;
  }
  return segments.size() == 1 && segments[0] == "login.php" && !ends_with_slash;
}

bool isChatPath(const std::string& path) {
  return path == "/favicon.ico" || path == "/newchatmessages.php" ||
         path == "/submitnewchat.php";
}

std::string gameServerUserAgent(const std::optional<std::string>& browser_user_agent) {
  std::string ua = clientIdentification + " (" + platformName() + ")";
  if (browser_user_agent) ua += " " + *browser_user_agent;
  // Chrome's own User-Agent also names Safari, hence the second test.
  if (ua.find("Safari") != std::string::npos && ua.find("Chrome") == std::string::npos) {
    ua += " NginxSafariBugWorkaround/1.0 (Faking Chrome/version)";
  }
  return ua;
}

std::string serverBaseUrlText() {
  return getEnvironmentValue("BRASSVANE_SERVER").value_or(kDefaultServerBaseUrl);
}

std::string connectionAddress(const std::string& server_base_url_text) {
  if (auto proxy = getEnvironmentValue("BRASSVANE_USE_PROXY_SERVER")) {
    return "proxy://" + *proxy + "/";
  }
  return server_base_url_text;
}

bool isFormContentType(const std::optional<std::string>& content_type) {
  // A body without a type is read as a form, as browsers type every other body.
  if (!content_type) return true;
  std::string_view type(*content_type);
  type = type.substr(0, type.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return equalsIgnoringCase(type, "application/x-www-form-urlencoded");
}

OptParams formFieldsOf(const std::string& body, const std::optional<std::string>& content_type) {
  if (body.empty()) return std::nullopt;
  if (!isFormContentType(content_type)) return OptParams::raw(RawBody{*content_type, body});
  return decodeFormText(body);
}

LoginForm loginFormOf(const OptParams& fields) {
  if (!fields.rawBody) return LoginForm{fields, ""};
  const RawBody& body = *fields.rawBody;
  if (!isMultipartFormType(body.contentType)) {
    return LoginForm{withoutSecretKey(decodeFormText(body.bytes)), ""};
  }
  MultipartRead read = readMultipartForm(body.bytes, body.contentType);
  if (!read.failure.empty()) return LoginForm{std::nullopt, std::move(read.failure)};
  Params pairs;
  pairs.reserve(read.parts.size());
  for (MultipartPart& part : read.parts) {
    pairs.emplace_back(std::move(part.name), body.bytes.substr(part.contentStart, part.contentSize));
  }
  return LoginForm{withoutSecretKey(std::move(pairs)), ""};
}

RefType makeRequestContext(const ContextParts& parts, const ServerSessionType& session,
                           bool chat, const std::optional<std::string>& cookie,
                           std::string user_agent, Uri server_base_uri) {
  RefType ref;
  // Chat changes only the request log; mainLogChannel stays the main one.
  ref.logStuff.requestLogChannel = chat ? parts.discardChannel : parts.mainLogChannel;
  ref.logStuff.mainLogChannel = parts.mainLogChannel;
  ref.logStuff.logListVar = parts.logListVar;
  OtherRefStuff other;
  other.connection.cookie = cookie;
  other.connection.userAgent = std::move(user_agent);
  other.connection.serverBaseUri = std::move(server_base_uri);
  other.connection.connectionHandle = chat ? session.chatConnection : session.pageConnection;
  other.sessionData = session.sessionData;
  ref.otherStuff = std::move(other);
  ref.stateLoaded = false;
  ref.globalStuff = parts.globalStuff;
  return ref;
}

}  // namespace brassvane::server
