#include "server/login_flow.h"

#include <memory>
#include <optional>
#include <string>

#include "client/game_api.h"
#include "client/login_post.h"
#include "core/console.h"
#include "core/errors.h"
#include "core/printed_form.h"
#include "core/query_params.h"
#include "core/session_id.h"
#include "server/page_response.h"
#include "server/request_context.h"
#include "server/run_log_compression.h"
#include "state/api_info.h"
#include "state/server_mirror.h"

namespace brassvane::server {

namespace {

// A copy of the incoming context that speaks for the new cookie, on the same
// session data (and so the same connection and status slots).
RefType loginContext(const LoginRequest& request, const std::string& cookie) {
  RefType login = request.incoming;
  ConnectionType connection = refConnection(request.ref);
  connection.cookie = cookie;
  login.otherStuff = OtherRefStuff{std::move(connection), request.ref.otherStuff->sessionData};
  return login;
}

// The answer that sends the browser on: one "Location" only, since browsers
// refuse an answer with two, and always one, since without it the browser
// stays on an empty page.
Response loginRedirect(const PageResult& reply) {
  HeaderPairs headers = reply.headers;
  if (!firstParamValue(headers, "Location")) headers.emplace_back("Location", "game.php");
  return makeRedirectResponse(reply.text, headers);
}

// Everything after the cookie came back; a failure is the caller's to report.
Response loadNewCharacter(const LoginRequest& request, const PageResult& reply,
                          const std::string& cookie) {
  RefType login = loginContext(request, cookie);
  // A status slot filled before the login belongs to the character that was
  // logged in before on this browser session: the login must read, load and
  // compress the new character's, so it starts from an empty slot.
  refSessionData(login).statusCacheVar.set(std::make_shared<StatusSlot>(std::nullopt));
  RefType ref = makeRequestRef(login);
  consoleLine("login.php getting state");
  client::ApiInfo info = client::getApiInfo(ref);
  const std::string name = info.name();
  const long long ascension = state::smallNumber(info.ascension(), "ascension");
  std::optional<std::string> session = sessionIdHash(refConnection(ref).cookie);
  consoleLine("New login: (" + (session ? "Just " + printedText(*session) : "Nothing") + "," +
              refConnection(ref).serverBaseUri.toString() + "," + printedText(name) + "," +
              std::to_string(ascension) + ")");
  consoleLine("Logging in as " + name + " (ascension " + std::to_string(ascension) + ")");
  std::optional<std::string> loaded = state::loadStateFromServer(ref);
  consoleLine("  loaded settings: " + loaded.value_or("nothing"));
  startPipelineThread(ref, "log compression",
                      [name, ascension, settings = compressionSettingsFor(ref)] {
                        compressOldLogs(name, ascension, settings);
                      });
  consoleLine("login.php redirect");
  return loginRedirect(reply);
}

}  // namespace

Response handleLogin(const LoginRequest& request) {
  const ConnectionType& connection = refConnection(request.ref);
  const Params& form = *request.fields;
  const bool plain = client::loginUsesPlainHttp(form);
  consoleLine(plain ? "Logging in..." : "Logging in over https...");
  const auto post = plain ? client::postLogin : client::postHttpsLogin;
  PageResult reply =
      post(request.requested, form, request.ref, connection.userAgent, connection.serverBaseUri);
  consoleLine("Login fetch " + printedText(request.requested.path) + ", gave " +
              printedText(reply.finalUri.path));

  const std::string* cookie = firstParamValue(reply.headers, "Set-Cookie");
  consoleLine(std::string("new_cookie: ") + (cookie ? "a session cookie came back" : "Nothing"));
  if (!cookie) {
    consoleLine("Error: No cookie from logging in!");
    return makePageResponse(request.ref, request.requested, reply.finalUri, reply.headers,
                            request.fields, reply.text);
  }
  try {
    return loadNewCharacter(request, reply, *cookie);
  } catch (...) {
    consoleLine(
        "Error: Failed to read state. This can happen if you try to log in for the first time "
        "in a day while in combat, in a choice adventure or in valhalla.");
    consoleLine("Login error: " + shownFailure(std::current_exception()));
    return loginRedirect(reply);
  }
}

}  // namespace brassvane::server
