// The program's exception types: InternalError, the four game-request failures,
// and UserError, a failure with a message of the program's own.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

#include "core/uri.h"

namespace brassvane {

// A failure inside the program. Shown as "InternalError " and the message in
// printed text form.
class InternalError : public std::exception {
 public:
  explicit InternalError(std::string message);
  const std::string& message() const { return message_; }
  const char* what() const noexcept override { return shown_.c_str(); }

 private:
  std::string message_;
  std::string shown_;
};

// An input/output failure with a message of the program's own; shown as
// "user error (" + message + ")".
class UserError : public std::runtime_error {
 public:
  explicit UserError(const std::string& message);
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Failures of game-server requests.
class ConnectionException : public std::exception {
 public:
  const char* what() const noexcept override { return shown_.c_str(); }
  // The shown text with every byte, a zero byte included.
  const std::string& shown() const { return shown_; }

 protected:
  explicit ConnectionException(std::string shown) : shown_(std::move(shown)) {}

 private:
  std::string shown_;
};

class UrlMismatchException : public ConnectionException {
 public:
  UrlMismatchException(std::string requested, Uri received);
  const std::string& requested() const { return requested_; }
  const Uri& received() const { return received_; }

 private:
  std::string requested_;
  Uri received_;
};

class NotLoggedInException : public ConnectionException {
 public:
  NotLoggedInException();
};

class ApiPageException : public ConnectionException {
 public:
  explicit ApiPageException(std::string page_text);
  const std::string& pageText() const { return page_text_; }

 private:
  std::string page_text_;
};

class HttpRequestException : public ConnectionException {
 public:
  HttpRequestException(Uri uri, std::exception_ptr cause);
  const Uri& uri() const { return uri_; }
  const std::exception_ptr& cause() const { return cause_; }

 private:
  Uri uri_;
  std::exception_ptr cause_;
};

// The shown text of any failure: of the program's own failures all their bytes,
// what() of any other std::exception, a fixed text otherwise.
std::string shownFailure(const std::exception_ptr& failure);

}  // namespace brassvane
