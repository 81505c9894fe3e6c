#include "base/sha256.h"

#include <cstdlib>

#include <openssl/evp.h>

#include "base/log.h"

namespace nimbrel {

std::string sha256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1 ||
      length != 32) {
    // Only a broken crypto library gets here; a wrong digest must never be used.
    log_line("crypto", "SHA-256 is unavailable");
    std::abort();
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace nimbrel
