#include "core/errors.h"

#include "core/printed_form.h"

namespace brassvane {

namespace {

std::string userErrorText(const std::string& message) { return "user error (" + message + ")"; }

}  // namespace

// shown_ reads message_, which works because message_ is declared, and so initialized, first.
InternalError::InternalError(std::string message)
    : message_(std::move(message)), shown_("InternalError " + printedText(message_)) {}

UserError::UserError(const std::string& message)
    : std::runtime_error(userErrorText(message)), message_(message) {}

// The base class is initialized before the members, so the message is complete before requested
// and received are moved from.
UrlMismatchException::UrlMismatchException(std::string requested, Uri received)
    : ConnectionException("Error loading URL: " + requested + ", received: " + received.printed()),
      requested_(std::move(requested)),
      received_(std::move(received)) {}

NotLoggedInException::NotLoggedInException() : ConnectionException("Not logged in") {}

ApiPageException::ApiPageException(std::string page_text)
    : ConnectionException("Error loading API, page returned: " + page_text),
      page_text_(std::move(page_text)) {}

HttpRequestException::HttpRequestException(Uri uri, std::exception_ptr cause)
    : ConnectionException("Network connection error while loading " + uri.path +
                          " (exception: " + shownFailure(cause) + ")"),
      uri_(std::move(uri)),
      cause_(std::move(cause)) {}

std::string shownFailure(const std::exception_ptr& failure) {
  if (!failure) return "unknown failure";
  try {
    std::rethrow_exception(failure);
  } catch (const UserError& e) {
    // what() stops at a zero byte; the message keeps every byte.
    return userErrorText(e.message());
  } catch (const ConnectionException& e) {
    return e.shown();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace brassvane
