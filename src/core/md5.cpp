/*
 * Hashes the text in one OpenSSL call and spells each digest byte as two hex digits.
 */
#include "core/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace brassvane {

std::string md5HexString(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr) != 1) {
    // Only a crypto library without MD5 gets here.
    throw std::runtime_error("md5HexString: MD5 digest unavailable");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    // The high half goes first: byte 0x3a gives "3" and then "a", so 16 bytes become 32 digits.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

}  // namespace brassvane
