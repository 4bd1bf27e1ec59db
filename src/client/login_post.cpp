#include "client/login_post.h"

#include "client/direct_requests.h"
#include "core/console.h"

namespace brassvane::client {

namespace {

PageResult keepCookieAndLocation(PageResult page) {
  HeaderPairs kept;
  for (auto& header : page.headers) {
    if (header.first == "Set-Cookie" || header.first == "Location") kept.push_back(std::move(header));
  }
  page.headers = std::move(kept);
  return page;
}

}  // namespace

bool loginUsesPlainHttp(const Params& fields) {
  for (const auto& [name, value] : fields) {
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
  PageResult page =
      postHttpsForm(login_uri, fields, RequestIdentity{std::nullopt, user_agent, server_base});
  consoleLine("response: " + page.finalUri.printed());
  return keepCookieAndLocation(std::move(page));
}

}  // namespace brassvane::client
