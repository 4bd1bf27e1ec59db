/*
 * Tells from a peek at the socket whether a request head without a body has arrived in full, by
 * finding the blank line that ends the head and then searching the head for the two headers that
 * announce a body.
 */
#include "server/request_peek.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <string_view>

namespace brassvane::server {

namespace {

// Only the characters of text are lowered, so lower_word must already be in lower case.
bool containsNoCase(std::string_view text, std::string_view lower_word) {
  auto it = std::search(text.begin(), text.end(), lower_word.begin(), lower_word.end(),
                        [](char a, char b) {
                          return std::tolower(static_cast<unsigned char>(a)) == b;
                        });
  return it != text.end();
}

}  // namespace

bool wholeRequestWaiting(int fd, std::vector<char>& buffer) {
  if (buffer.empty()) return false;
  // An idle socket gives -1 at once instead of blocking, and 0 means the browser has closed its
  // side; neither holds a request.
  ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  std::string_view bytes(buffer.data(), static_cast<size_t>(n));
  size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  std::string_view head = bytes.substr(0, end);
  // The words count anywhere in the head, even inside the address, which can only turn a true into
  // a false.
  return !containsNoCase(head, "content-length") && !containsNoCase(head, "transfer-encoding");
}

}  // namespace brassvane::server
