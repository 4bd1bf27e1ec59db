/*
 * Both readers go through one checked fetch and differ only in whether form fields are passed, so
 * GET and POST pages fail in the same ways.
 */
#include "state/fetched_page.h"

#include "core/console.h"
#include "core/errors.h"

namespace brassvane::state {

namespace {

std::string checkedText(const RefType& ref, const std::string& path, const OptParams& fields) {
  Uri uri = uriFromString(path);
  PageResult page = refFetchPage(ref)(ref, uri, fields).page();
  // Tested first, so asking for "/login.php" itself returns its text instead of raising
  // NotLoggedInException.
  if (page.finalUri.path == uri.path) return page.text;
  if (page.finalUri.path == "/login.php" || page.finalUri.path == "/maint.php") {
    throw NotLoggedInException();
  }
  consoleLine("got uri: " + page.finalUri.toString() + " when raw-getting " + path);
  throw UrlMismatchException(path, page.finalUri);
}

}  // namespace

std::string fetchedPageText(const RefType& ref, const std::string& path) {
  return checkedText(ref, path, std::nullopt);
}

std::string postedPageText(const RefType& ref, const std::string& path, const Params& fields) {
  return checkedText(ref, path, fields);
}

}  // namespace brassvane::state
