#include "server/page_request_handler.h"

#include <optional>
#include <utility>
#include <variant>

#include "bridge/entry_points.h"
#include "bridge/page_notice.h"
#include "client/game_api.h"
#include "core/console.h"
#include "core/query_params.h"
#include "core/text_log.h"
#include "gamedata/data_update.h"
#include "server/browser_request.h"
#include "server/local_pages.h"
#include "server/login_flow.h"
#include "server/page_response.h"
#include "server/request_context.h"
#include "server/shutdown_secret.h"
#include "state/server_mirror.h"
#include "state/state_variables.h"

namespace brassvane::server {

namespace {

// Starts the fetch and at once calls the wait it returns, so this blocks until the page is
// processed. A failed fetch therefore arrives as an error page, not as an exception from the wait.
ProcessedPage loadPage(const RefType& ref, const Uri& requested, const OptParams& fields) {
  return refProcessPage(ref)(ref, requested, fields)();
}

// A local page asked for while the state cannot be read: the game server's page
// for that path, never the local page and without the form-token check.
Response cantReadStateAnswer(const RefType& ref, const Uri& requested, const OptParams& fields) {
  consoleLine(
      "Error: Can't read state! Don't log in for the first time in a day while in a fight or "
      "choice noncombat, and don't log in while in valhalla!");
  ProcessedPage page = loadPage(ref, requested, fields);
  if (page.isErrorPage) return makeHtmlResponse(std::move(page.text), {});
  // The path tested is where the fetch ended, not what was asked for, so a request redirected into
  // a fight or choice gets the notice too.
  if (page.finalUri.path == "/fight.php" || page.finalUri.path == "/choice.php") {
    return makeHtmlResponse(bridge::addErrorNotice("Error: brassvane can't read state!", page.text),
                            {});
  }
  return makePageResponse(ref, requested, page.finalUri, {}, fields, page.text);
}

Response pagePipeline(const RefType& incoming, const RefType& ref, const Uri& requested,
                      const OptParams& fields, const Params& parameters) {
  const std::string shown = requested.printed();
  const bool can_read = canReadState(ref);
  if (can_read && requested.path == "/logout.php") state::storeStateOnServer(ref);

  ProcessedPage page;
  // A body kept as it came is not a script's to make again: intercept.lua sees
  // no form fields for it, and would send the page without it.
  if (automationEnabled(ref) && !fields.rawBody) {
    auto intercepted = logTimeInterval(ref, "intercepting: " + shown, [&] {
      return bridge::runInterceptScript(ref, requested, parameters, fields ? "POST" : "GET");
    });
    if (auto* error = std::get_if<bridge::ScriptError>(&intercepted)) {
      std::string notice = scriptFailureText("intercept.lua", *error);
      consoleLine(notice);
      return makeHtmlResponse(bridge::addErrorNotice(notice, "{ No page loaded. }"), {});
    }
    auto& result = std::get<bridge::InterceptedPage>(intercepted);
    page = ProcessedPage{false, std::move(result.text), std::move(result.retrievedUri)};
  } else {
    page = logTimeInterval(ref, "run getpage for: " + shown,
                           [&] { return loadPage(ref, requested, fields); });
    if (page.isErrorPage) return makeHtmlResponse(std::move(page.text), {});
  }

  std::optional<RefType> second;
  if (!can_read || page.finalUri.path == "/afterlife.php") {
    second = logTimeInterval(incoming, "make ref-2 for: " + shown,
                             [&] { return makeRequestRef(incoming); });
  }
  const RefType& final_ref = second ? *second : ref;

  if (automationEnabled(final_ref)) {
    auto automated = logTimeInterval(final_ref, "automating: " + shown, [&] {
      return bridge::runAutomateScript(final_ref, requested, page.finalUri, page.text, parameters);
    });
    if (auto* error = std::get_if<bridge::ScriptError>(&automated)) {
      std::string notice = scriptFailureText("automate.lua", *error);
      consoleLine(notice);
      return makeHtmlResponse(bridge::addErrorNotice(notice, page.text), {});
    }
    page.text = std::move(std::get<std::string>(automated));
  }

  return logTimeInterval(final_ref, "run handle request for: " + shown, [&] {
    return makePageResponse(final_ref, requested, page.finalUri, {}, fields, page.text);
  });
}

Response dispatch(const RefType& incoming, const RefType& ref, const Uri& requested,
                  const OptParams& fields) {
  const Params parameters = combinedParameters(requested, fields);
  if (const LocalPage* local = findLocalPage(requested.path)) {
    if (!canReadState(ref)) return cantReadStateAnswer(ref, requested, fields);
    return requirePwd(ref, parameters, [&] {
      return local->action(LocalPageRequest{ref, requested, fields, parameters});
    });
  }
  // Without a body "/login.php" is an ordinary page; with one it is a login,
  // whether or not the state of the old cookie could be read, and whatever the
  // body's type: forwarded as it came, it would carry the password in the clear.
  if (requested.path == "/login.php" && fields) {
    LoginForm form = loginFormOf(fields);
    if (!form.failure.empty()) {
      // Nothing is posted: without its fields the form cannot go the right way.
      const std::string text = "Error: the login form cannot be read: " + form.failure + ".";
      consoleLine(text);
      return refusedResponse(400, text);
    }
    return handleLogin(LoginRequest{incoming, requested, form.fields, ref});
  }
  return pagePipeline(incoming, ref, requested, fields, parameters);
}

}  // namespace

bool automationEnabled(const RefType& ref) {
  // Tested first so that the setting is not looked up in state that cannot be read; automation
  // then counts as off. Otherwise only the exact value "no" turns it off.
  if (!canReadState(ref)) return false;
  return state::getState(ref, "character", "run automation scripts") != "no";
}

Params combinedParameters(const Uri& requested, const OptParams& fields) {
  // Duplicates are kept in order. For "/x.php?a=1" with a form field a=2, the result is a=1, a=2,
  // and a lookup of the first value finds 1.
  Params out = uriQueryParams(requested).value_or(Params{});
  if (fields) out.insert(out.end(), fields->begin(), fields->end());
  return out;
}

std::string scriptFailureText(const std::string& script, const bridge::ScriptError& error) {
  return script + " error: " + error.message + "\n" + error.traceback;
}

Response requirePwd(const RefType& ref, const Params& parameters, const PageAction& page) {
  client::ApiInfo info = client::getApiInfo(ref);
  // The form token guards pages that act for the player: compared without
  // telling through timing how much of a guess matched.
  const std::string* pwd = firstParamValue(parameters, "pwd");
  // The null test must come first, as a request may have no such field. The page callback runs
  // only after a match, so a refused request has none of its effects.
  if (pwd && secretMatches(*pwd, info.pwd())) return page();
  return makeHtmlResponse("Invalid pwd field", {});
}

Response handleRequest(const Uri& requested, const OptParams& fields, const RefType& incoming) {
  // In the page worker the data-file check starts once the page's answer has
  // gone out, so that its thread's wake-up and file reads do not compete with
  // making the page.
  startAfterAnswer(incoming, "data update", [] { gamedata::updateDataFiles(); });
  const std::string shown = requested.printed();
  // Timed under the incoming context, because the request's own context does not exist until this
  // call returns.
  RefType ref = logTimeInterval(incoming, "make ref for: " + shown,
                                [&] { return makeRequestRef(incoming); });
  return logTimeInterval(ref, "run handler for: " + shown,
                         [&] { return dispatch(incoming, ref, requested, fields); });
}

}  // namespace brassvane::server
