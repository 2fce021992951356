/*
 * Makes the random session token and checks a presented one against it.
 */
#include "api/frame/session_token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>
#include <stdexcept>

namespace kivrel::api {

std::string make_session_token() {
  std::array<unsigned char, 32> bytes{};
  // A failed draw throws, so no token is ever built from the zeroed array.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("secure random source unavailable for the session token");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    // High half first: byte 0xa7 becomes "a7".
    token.push_back(kHex[b >> 4]);
    token.push_back(kHex[b & 0x0f]);
  }
  // A plain clearing of a dying array could be optimised away; this call is not.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

bool token_matches(std::string_view presented, std::string_view expected) {
  // An empty expected token matches nothing, not even an empty one. Equal sizes are also what the
  // comparison below relies on to stay within both texts.
  if (expected.empty() || presented.size() != expected.size()) return false;
  return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

}  // namespace kivrel::api
