#pragma once

// SHA-256 and MD5 digests as lowercase hex, over OpenSSL's libcrypto.

#include <memory>
#include <string>
#include <string_view>

namespace kivrel::digest {

// A digest fed in pieces. Not copyable; one object per thread.
class Hasher {
 public:
  enum class Kind { kSha256, kMd5 };
  explicit Hasher(Kind kind);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  void update(std::string_view bytes);
  // The digest of everything fed so far, as lowercase hex; the hasher starts over afterwards.
  std::string hex();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view bytes);
std::string md5_hex(std::string_view bytes);

// Lowercase hex of raw bytes.
std::string to_hex(std::string_view bytes);

}  // namespace kivrel::digest
