// What the program makes of one browser request before it is queued: the
// forwarded request URI, the queue it goes to, the game-server User-Agent, the
// game server's address, the form fields and the request context.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/records.h"

namespace brassvane::server {

// The game's web server when BRASSVANE_SERVER is not set.
inline constexpr const char* kDefaultServerBaseUrl = "http://www.qelmarch.com/";

// The received URI as text with any run of leading slashes cut to one, parsed
// again; a text that is no URI reference fails. It is then the path (and query)
// the game server is sent: an absolute target loses its scheme and authority
// (this program's own), a path without a leading slash gets one, the path is in
// normal form (withNormalPath), and a leading run of slashes left by removed dot
// segments is cut to one.
Uri forwardedRequestUri(const Uri& received);

// The shutdown key belongs to this program alone: the URI without its
// "secretkey" query pairs (their names decoded), and the fields without theirs.
Uri withoutSecretKey(const Uri& uri);
OptParams withoutSecretKey(OptParams fields);

// Whether the forwarded path is the server path "/brassvane-test" or
// "/brassvane-shutdown" given (with or without one trailing "/").
bool isServerPath(const std::string& path, const std::string& server_path);

// Whether the game may run its login page for the forwarded path: the path is
// "/login.php", or becomes it for a web server that reads an escaped slash
// ("%2F") as a slash and then merges runs of slashes and removes dot segments,
// as nginx does ("/%2Flogin.php", "/x/..%2Flogin.php"). The login guard decides
// on this, the login flow on the exact path.
bool mayReachLoginPage(const std::string& forwarded_path);

// "/favicon.ico", "/newchatmessages.php" and "/submitnewchat.php" (exact path).
bool isChatPath(const std::string& path);

// clientIdentification + " (linux)" [+ " " + the browser's], with the Safari
// workaround suffix when the text says Safari and not Chrome.
std::string gameServerUserAgent(const std::optional<std::string>& browser_user_agent);

// BRASSVANE_SERVER (an empty value counts as set), else the default; read anew.
std::string serverBaseUrlText();
// The base URL, or "proxy://" + BRASSVANE_USE_PROXY_SERVER + "/" when that is set.
std::string connectionAddress(const std::string& server_base_url_text);

// Whether a body of this Content-Type is read as a form: none, or one that
// names a urlencoded form (its media type, without regard to case and
// parameters).
bool isFormContentType(const std::optional<std::string>& content_type);

// Absent for an empty body, whatever the method says; a form decoded into its
// fields; any other body kept as it came, to be forwarded unchanged.
OptParams formFieldsOf(const std::string& body, const std::optional<std::string>& content_type);

// The fields of a login post, whatever the type of its body, since the login
// flow must know the whole form to post it over TLS: a form as read already; a
// multipart/form-data body by its parts (name -> content; a file part is a field
// too); any other body read as a form, as every body once was. Without the
// "secretkey" pairs. A multipart body that cannot be read gives no fields but why:
// a guess at its fields could send a password over plain HTTP.
struct LoginForm {
  OptParams fields;
  std::string failure;  // Empty when the fields were read.
};
LoginForm loginFormOf(const OptParams& fields);

struct ContextParts {
  std::shared_ptr<LogChannel> mainLogChannel;
  std::shared_ptr<LogChannel> discardChannel;
  std::shared_ptr<LockableCell<std::vector<std::string>>> logListVar;
  std::shared_ptr<GlobalRefStuff> globalStuff;
};

// The context of a queued request: chat requests log to the discard channel and
// use the session's chat connection, the others the main channel and the page
// connection. State not loaded, no processing functions yet.
RefType makeRequestContext(const ContextParts& parts, const ServerSessionType& session,
                           bool chat, const std::optional<std::string>& cookie,
                           std::string user_agent, Uri server_base_uri);

}  // namespace brassvane::server
