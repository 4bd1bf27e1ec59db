#include "client/login_post.h"

#include "client/direct_requests.h"
#include "core/console.h"
#include "core/settings.h"

namespace brassvane::client {

namespace {

// Repeated "Set-Cookie" pairs all stay, in their order. The exact comparison relies on header
// names being held in their standard form.
PageResult keepCookieAndLocation(PageResult page) {
  HeaderPairs kept;
  for (auto& header : page.headers) {
    if (header.first == "Set-Cookie" || header.first == "Location") kept.push_back(std::move(header));
  }
  page.headers = std::move(kept);
  return page;
}

}  // namespace

Uri httpsLoginUri(const Uri& login_uri, const Uri& server_base) {
  Uri target = resolveUri(server_base, login_uri);
  if (schemeIs(target, "https")) return target;
  // The port of a plain base address is the plain server's: the TLS login goes to
  // the game host's TLS port instead.
  target.scheme = "https";
  target.port.reset();
  // Test-only, so that tests can reach a local TLS server.
  if (std::optional<long long> port = numberSetting(kTestHttpsLoginPortSetting)) {
    target.port = std::to_string(*port);
  }
  return target;
}

bool loginUsesPlainHttp(const Params& fields) {
  for (const auto& [name, value] : fields) {
    // The first "password" field decides; later ones of that name are not looked at.
    if (name == "password") return value.empty();
  }
  return false;
}

PageResult postLogin(const Uri& login_uri, const Params& fields, const RefType&,
                     const std::string& user_agent, const Uri& server_base) {
  consoleLine("posting login!");
  return keepCookieAndLocation(requestFollowingRedirect(
      login_uri, fields, RequestIdentity{std::nullopt, user_agent, server_base}));
}

PageResult postHttpsLogin(const Uri& login_uri, const Params& fields, const RefType&,
                          const std::string& user_agent, const Uri& server_base) {
  consoleLine("posting https login!");
  PageResult page = postHttpsForm(httpsLoginUri(login_uri, server_base), fields,
                                  RequestIdentity{std::nullopt, user_agent, server_base});
  consoleLine("response: " + page.finalUri.printed());
  return keepCookieAndLocation(std::move(page));
}

}  // namespace brassvane::client
