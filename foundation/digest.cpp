/*
 * Computes SHA-256 and MD5 through OpenSSL's EVP interface and returns lowercase hex. Both routes,
 * the Hasher fed in pieces and the one-shot functions, run the same begin, update, finish cycle on
 * algorithms fetched once per process; a Hasher owns its context, while one-shot calls reuse one
 * kept per thread. A failing digest call becomes a std::runtime_error, and a context that cannot
 * be allocated a std::bad_alloc.
 */
#include "foundation/digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace kivrel::digest {

namespace {

// Fetched once: OpenSSL 3 looks an algorithm up in its provider store, under a lock, on every
// init given EVP_sha256() and the like, which costs more than hashing a short message.
const EVP_MD* fetched(Hasher::Kind kind) {
  // The pointers are kept until the process ends, and a failed fetch stays null, so each later
  // request for that kind throws as well.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  const EVP_MD* md = kind == Hasher::Kind::kSha256 ? sha256 : md5;
  if (!md) throw std::runtime_error("the digest is not available");
  return md;
}

struct CtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One context per thread and kind for the one-shot digests below.
EVP_MD_CTX* thread_context(Hasher::Kind kind) {
  thread_local std::unique_ptr<EVP_MD_CTX, CtxDeleter> contexts[2];
  auto& c = contexts[kind == Hasher::Kind::kSha256 ? 0 : 1];
  if (!c) {
    c.reset(EVP_MD_CTX_new());
    if (!c) throw std::bad_alloc();
  }
  return c.get();
}

// Init drops whatever an earlier digest left in the context, so a reused one starts empty even
// after a failure.
void begin(EVP_MD_CTX* ctx, const EVP_MD* md) {
  if (EVP_DigestInit_ex2(ctx, md, nullptr) != 1) throw std::runtime_error("digest init failed");
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // n becomes 32 for SHA-256 and 16 for MD5, giving 64 or 32 hex characters.
  if (EVP_DigestFinal_ex(ctx, out, &n) != 1) throw std::runtime_error("digest failed");
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), n));
}

std::string one_shot(Hasher::Kind kind, std::string_view bytes) {
  EVP_MD_CTX* ctx = thread_context(kind);
  begin(ctx, fetched(kind));
  if (EVP_DigestUpdate(ctx, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("digest update failed");
  return finish(ctx);
}

}  // namespace

struct Hasher::Impl {
  EVP_MD_CTX* ctx = nullptr;
  const EVP_MD* md = nullptr;
};

Hasher::Hasher(Kind kind) : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx) throw std::bad_alloc();
  impl_->md = fetched(kind);
  begin(impl_->ctx, impl_->md);
}

Hasher::~Hasher() {
  EVP_MD_CTX_free(impl_->ctx);
}

void Hasher::update(std::string_view bytes) {
  if (EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("digest update failed");
}

std::string Hasher::hex() {
  std::string out = finish(impl_->ctx);
  // A finalised context takes no more data until it is initialised again.
  begin(impl_->ctx, impl_->md);
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  return one_shot(Hasher::Kind::kSha256, bytes);
}

std::string md5_hex(std::string_view bytes) {
  return one_shot(Hasher::Kind::kMd5, bytes);
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Unsigned, since a negative char would give a negative index below; 0xAF splits into 10 and
    // 15, giving "af".
    const auto b = static_cast<unsigned char>(bytes[i]);
    s[2 * i] = kHex[b >> 4];
    s[2 * i + 1] = kHex[b & 15];
  }
  return s;
}

}  // namespace kivrel::digest
