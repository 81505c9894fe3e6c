/*
 * Fills buffers with random bytes from OpenSSL, starts over with the kernel's getrandom when
 * OpenSSL reports a failure, and aborts the process when both fail, so a return means that the
 * whole buffer was written.
 */
#include "base/random.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include <sys/random.h>

#include <openssl/rand.h>

#include "base/log.h"

namespace nimbrel {
namespace {

bool fill_from_kernel(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // A signal can cut a large request short, so the loop asks again for the rest.
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

bool fill_from_openssl(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // RAND_bytes takes its length as an int, hence the chunks.
    const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) return false;
    done += chunk;
  }
  return true;
}

}  // namespace

void fill_random(std::span<std::uint8_t> out) {
  if (fill_from_openssl(out) || fill_from_kernel(out)) return;
  log_line("crypto", "no secure random source is available");
  std::abort();
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  fill_random(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
  return out;
}

}  // namespace nimbrel
