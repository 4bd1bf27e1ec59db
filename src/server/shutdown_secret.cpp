/*
 * Draws random bytes from the kernel and spells them as hex text, and checks a presented key
 * against such a text.
 */
#include "server/shutdown_secret.h"

#include <openssl/crypto.h>
#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace brassvane::server {

std::string makeShutdownSecret() {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked, so each pass continues at the offset reached; a
  // signal only causes a retry.
  while (got < sizeof bytes) {
    ssize_t rc = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<size_t>(rc);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    // High half first: 0xA7 gives "a7".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// An empty secret matches nothing, not even an empty key.
bool secretMatches(std::string_view key, std::string_view secret) {
  // The length of the secret is no secret; only the contents are compared in
  // constant time.
  if (key.size() != secret.size() || secret.empty()) return false;
  return CRYPTO_memcmp(key.data(), secret.data(), secret.size()) == 0;
}

}  // namespace brassvane::server
