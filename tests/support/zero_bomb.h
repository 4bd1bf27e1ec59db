// A small bzip2 file that unpacks to a great many zero bytes, for the guards
// that keep an unpacked copy from filling the disk.
#pragma once

#include <bzlib.h>

#include <stdexcept>
#include <string>

namespace brassvane::testing {

// bzip2 streams one after the other, each of 45 MB of zero bytes (about 80
// bytes each): `streams` of them unpack to streams * 45 MB.
inline std::string zeroBomb(int streams) {
  const std::string zeros(45u << 20, '\0');
  std::string stream(4096, '\0');
  unsigned int size = static_cast<unsigned int>(stream.size());
  if (BZ2_bzBuffToBuffCompress(stream.data(), &size, const_cast<char*>(zeros.data()),
                               static_cast<unsigned int>(zeros.size()), 9, 0, 0) != BZ_OK) {
    throw std::runtime_error("zeroBomb: compression failed");
  }
  stream.resize(size);
  std::string bomb;
  for (int i = 0; i < streams; ++i) bomb += stream;
  return bomb;
}

}  // namespace brassvane::testing
