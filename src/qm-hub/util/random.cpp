#include "qm-hub/util/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "qm-hub/util/encoding.hpp"

namespace qm::hub {

namespace {

constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";

}  // namespace

std::string random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      std::fputs("the operating system's random generator works\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string random_code(std::size_t n) {
  std::string out;
  out.reserve(n);
  while (out.size() < n) {
    for (unsigned char b : random_bytes(2 * n)) {
      if (b >= 248) continue;  // keeps the draw uniform over the 31 characters
      out += kCodeAlphabet[b % 31];
      if (out.size() == n) break;
    }
  }
  return out;
}

std::string random_token(std::size_t n) { return base64url_encode(random_bytes(n)); }

std::string new_id(std::string_view prefix) {
  std::string id(prefix);
  id += '_';
  id += base32_lower(random_bytes(5));
  return id;
}

}  // namespace qm::hub
