/*
 * Encrypts named secrets with AES-256-GCM under keys that are derived, not stored: the machine
 * fingerprint and the secret's name go through HKDF each time. A blob is nonce, then ciphertext of
 * the plaintext's length, then tag. encrypt and decrypt handle whole buffers; Sealer and Opener do
 * the same in pieces, constructed first, then any number of update calls in data order, then
 * finish for the tag. Decrypting paths pass store errors on and wrap other failures as decryption
 * errors, whereas encrypting paths let OpenSSL failures out as they are.
 */
#include "storage/secrets_store.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

namespace kivrel {

namespace {

// Constants of the key scheme: blobs written with one set are unreadable under another, so
// none of these may ever change.
constexpr std::string_view kDerivationLabel = "kivrel-hkdf-aes-v1";
// Stops the build when an edit changes the label's length, and with it the derived keys.
static_assert(kDerivationLabel.size() == 18);
constexpr std::string_view kFingerprintSeparator = "|";
constexpr std::string_view kMachinePlaceholder = "unknown-machine";
static_assert(kMachinePlaceholder.size() == 15);
constexpr std::string_view kUserPlaceholder = "unknown-user";
static_assert(kUserPlaceholder.size() == 12);

constexpr const char* kMachineIdFiles[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// EVP update calls take int lengths; larger buffers go through in pieces of this size.
constexpr std::size_t kChunk = std::size_t{1} << 30;

using Key = std::array<unsigned char, 32>;

// Not a SecretsStoreError, which is how the decrypting code tells it apart and wraps it with the
// secret's name.
struct OpenSslFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reports the oldest queued OpenSSL error and clears the rest, so a later failure does not quote a
// stale one.
[[noreturn]] void fail(const char* what) {
  std::string text = what;
  if (unsigned long code = ERR_get_error(); code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  throw OpenSslFailure(text);
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct KdfDeleter {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
};
struct KdfCtxDeleter {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

std::string trimmed(std::string s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Derives the 32-byte key for one secret: the fingerprint is the HKDF key material and label plus
// name the info. A blob therefore opens only with the same fingerprint and the same name; for the
// name mail the info is the 22 bytes kivrel-hkdf-aes-v1mail.
Key derive_key(std::string_view fingerprint, std::string_view name) {
  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) fail("HKDF unavailable");
  std::unique_ptr<EVP_KDF_CTX, KdfCtxDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) fail("HKDF context");
  std::string info(kDerivationLabel);
  info += name;
  char digest[] = "SHA256";
  // The parameters only point at digest, info and fingerprint, which must outlive the derive call.
  // Size 0 has OpenSSL measure the digest name itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(fingerprint.data()),
                                        fingerprint.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  Key key;
  if (EVP_KDF_derive(ctx.get(), key.data(), key.size(), params) != 1) fail("HKDF derive");
  return key;
}

// Runs the cipher over in, writing the same number of bytes to out.
void update_chunked(EVP_CIPHER_CTX* ctx, const unsigned char* in, std::size_t n,
                    unsigned char* out) {
  while (n > 0) {
    // A buffer of 2.5 GiB takes three calls, of 1, 1 and 0.5 GiB; an empty one takes none.
    int len = static_cast<int>(std::min(n, kChunk));
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, len) != 1 || written != len)
      fail("AES-GCM update");
    in += len;
    out += len;
    n -= static_cast<std::size_t>(len);
  }
}

[[noreturn]] void throw_too_short(std::size_t size) {
  throw SecretsStoreDecryptionError("Encrypted data too short to be valid (" +
                                    std::to_string(size) + " bytes)");
}

}  // namespace

// Collects the raw inputs of the fingerprint. A missing machine id or user name stays unset here,
// and compute_machine_fingerprint puts the placeholder in.
FingerprintParts read_fingerprint_parts() {
  FingerprintParts parts;
  for (const char* file : kMachineIdFiles) {
    std::ifstream in(file);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string id = trimmed(ss.str());
    if (!id.empty()) {
      parts.machine_id = id;
      break;
    }
  }
  // A variable that is set but empty still counts: with USERNAME empty, USER is not consulted and
  // no placeholder is used.
  if (const char* u = std::getenv("USERNAME")) {
    parts.user_name = u;
  } else if (const char* u2 = std::getenv("USER")) {
    parts.user_name = u2;
  }
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host - 1) == 0) parts.host_name = host;
  return parts;
}

// With both optional parts unset and the host name box, the hashed text is
// unknown-machine|unknown-user|box, giving 64 lowercase hex digits. A change in any part changes
// the derived keys, and earlier blobs no longer decrypt.
std::string compute_machine_fingerprint(const FingerprintParts& parts) {
  std::string joined(parts.machine_id ? std::string_view(*parts.machine_id) : kMachinePlaceholder);
  joined += kFingerprintSeparator;
  joined += parts.user_name ? std::string_view(*parts.user_name) : kUserPlaceholder;
  joined += kFingerprintSeparator;
  joined += parts.host_name;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(joined.data(), joined.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
    fail("SHA-256");  // only when the library itself is broken
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

// Uses up the once flag, so get_machine_fingerprint returns the given text and never reads the
// machine.
LocalSecretsStore::LocalSecretsStore(std::string fingerprint) {
  std::call_once(fingerprint_once_, [&] { fingerprint_ = std::move(fingerprint); });
}

// Concurrent first callers wait for one computation. If it throws, the flag stays unset and the
// next call tries again.
const std::string& LocalSecretsStore::get_machine_fingerprint() {
  std::call_once(fingerprint_once_,
                 [this] { fingerprint_ = compute_machine_fingerprint(read_fingerprint_parts()); });
  return fingerprint_;
}

std::string LocalSecretsStore::encrypt(std::string_view name, std::string_view data) {
  std::string blob;
  blob.reserve(data.size() + kOverhead);
  blob.append(kNonceSize, '\0');
  blob.append(data);
  encrypt_in_place(name, blob);
  return blob;
}

// Expects kNonceSize free bytes followed by the plaintext, and leaves nonce, ciphertext and tag in
// the same buffer. A failure after the append leaves it changed.
void LocalSecretsStore::encrypt_in_place(std::string_view name, std::string& buffer) {
  if (buffer.size() < kNonceSize) throw std::invalid_argument("encrypt_in_place: no nonce room");
  const Key key = derive_key(get_machine_fingerprint(), name);
  const std::size_t n = buffer.size() - kNonceSize;
  buffer.append(kTagSize, '\0');
  // Taken after the append, which may move the buffer.
  auto* out = reinterpret_cast<unsigned char*>(buffer.data());
  if (RAND_bytes(out, kNonceSize) != 1) fail("random nonce");

  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("cipher context");
  // The cipher is set first, then key and nonce. No nonce length is given, so OpenSSL reads GCM's
  // default of 12 bytes.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out) != 1) {
    fail("AES-GCM init");
  }
  // In place: GCM allows the output to be the input itself.
  update_chunked(ctx.get(), out + kNonceSize, n, out + kNonceSize);
  int final_len = 0;
  // Writes no bytes in GCM, but the tag can be read only after it.
  if (EVP_EncryptFinal_ex(ctx.get(), out + kNonceSize + n, &final_len) != 1) {
    fail("AES-GCM final");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out + kNonceSize + n) != 1) {
    fail("AES-GCM tag");
  }
}

struct LocalSecretsStore::Sealer::Impl {
  // A type of the file's own namespace would give this class of the header internal parts.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free};
  // Kept for the caller, who must store it: an Opener needs the same nonce.
  unsigned char nonce[kNonceSize];
};

LocalSecretsStore::Sealer::Sealer(LocalSecretsStore& store, std::string_view name)
    : impl_(std::make_unique<Impl>()) {
  const Key key = derive_key(store.get_machine_fingerprint(), name);
  if (!impl_->ctx) fail("cipher context");
  if (RAND_bytes(impl_->nonce, kNonceSize) != 1) fail("random nonce");
  if (EVP_EncryptInit_ex(impl_->ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_EncryptInit_ex(impl_->ctx.get(), nullptr, nullptr, key.data(), impl_->nonce) != 1) {
    fail("AES-GCM init");
  }
}

// Defined where Impl is complete, as its unique_ptr needs in order to delete it.
LocalSecretsStore::Sealer::~Sealer() = default;

const unsigned char* LocalSecretsStore::Sealer::nonce() const {
  return impl_->nonce;
}

// Pieces may have any size; GCM carries its position over, so the joined output equals that of one
// call.
void LocalSecretsStore::Sealer::update(const char* in, std::size_t n, char* out) {
  update_chunked(impl_->ctx.get(), reinterpret_cast<const unsigned char*>(in), n,
                 reinterpret_cast<unsigned char*>(out));
}

void LocalSecretsStore::Sealer::finish(unsigned char* tag) {
  int final_len = 0;
  if (EVP_EncryptFinal_ex(impl_->ctx.get(), tag, &final_len) != 1) fail("AES-GCM final");
  if (EVP_CIPHER_CTX_ctrl(impl_->ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    fail("AES-GCM tag");
  }
}

namespace {

std::string quoted_name(std::string_view name) {
  std::string quoted(1, '\'');
  quoted.append(name).push_back('\'');
  return quoted;
}

[[noreturn]] void throw_not_authentic(const std::string& quoted) {
  ERR_clear_error();
  throw SecretsStoreIntegrityError(
      "AES-GCM authentication failed for secret " + quoted +
      ". The data may have been tampered with, or was encrypted on a different machine or "
      "user account.");
}

// Runs step, raising what it raises as decrypt() does: the store's own errors as they are,
// any other failure as a decryption error naming the secret.
template <typename Step>
void as_decryption(const std::string& quoted, Step&& step) {
  try {
    step();
  } catch (const SecretsStoreError&) {
    // An integrity error must keep its type; the handler below would turn it into a decryption
    // error.
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(
        SecretsStoreDecryptionError("Decryption failed for secret " + quoted + ": " + e.what()));
  }
}

}  // namespace

struct LocalSecretsStore::Opener::Impl {
  // As the Sealer's: no type of the file's own namespace.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx{EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free};
  std::string quoted;
};

LocalSecretsStore::Opener::Opener(LocalSecretsStore& store, std::string_view name,
                                  const unsigned char* nonce)
    : impl_(std::make_unique<Impl>()) {
  impl_->quoted = quoted_name(name);
  as_decryption(impl_->quoted, [&] {
    const Key key = derive_key(store.get_machine_fingerprint(), name);
    if (!impl_->ctx) fail("cipher context");
    if (EVP_DecryptInit_ex(impl_->ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex(impl_->ctx.get(), nullptr, nullptr, key.data(), nonce) != 1) {
      fail("AES-GCM init");
    }
  });
}

LocalSecretsStore::Opener::~Opener() = default;

// The plaintext written here is not yet authenticated; it must not be used before finish returns
// normally.
void LocalSecretsStore::Opener::update(const char* in, std::size_t n, char* out) {
  as_decryption(impl_->quoted, [&] {
    update_chunked(impl_->ctx.get(), reinterpret_cast<const unsigned char*>(in), n,
                   reinterpret_cast<unsigned char*>(out));
  });
}

void LocalSecretsStore::Opener::finish(const unsigned char* tag) {
  as_decryption(impl_->quoted, [&] {
    unsigned char expected[kTagSize];
    // The control call takes a non-const pointer, so it gets a copy.
    std::memcpy(expected, tag, kTagSize);
    if (EVP_CIPHER_CTX_ctrl(impl_->ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, expected) != 1) {
      fail("AES-GCM tag");
    }
    unsigned char last[16];
    int final_len = 0;
    // The tag is compared here; GCM writes nothing to last.
    if (EVP_DecryptFinal_ex(impl_->ctx.get(), last, &final_len) != 1) {
      throw_not_authentic(impl_->quoted);
    }
  });
}

std::string LocalSecretsStore::decrypt(std::string_view name, std::string_view data) {
  // Checked before the subtraction below, which would otherwise wrap around to a huge size.
  if (data.size() < kOverhead) {
    throw_too_short(data.size());
  }
  std::string plain(data.size() - kOverhead, '\0');
  decrypt_into(name, data, plain.data());
  return plain;
}

// out must hold data.size() - kOverhead bytes. They are written before the tag is checked, so
// after an exception their content must be discarded.
void LocalSecretsStore::decrypt_into(std::string_view name, std::string_view data, char* out) {
  if (data.size() < kOverhead) {
    throw_too_short(data.size());
  }
  std::string quoted(1, '\'');
  quoted.append(name).push_back('\'');
  try {
    const Key key = derive_key(get_machine_fingerprint(), name);
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    const std::size_t n = data.size() - kOverhead;
    auto* tag = const_cast<unsigned char*>(in + kNonceSize + n);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) fail("cipher context");
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), in) != 1) {
      fail("AES-GCM init");
    }
    update_chunked(ctx.get(), in + kNonceSize, n, reinterpret_cast<unsigned char*>(out));
    // The tag must be set before the final call, which compares it with the one computed over the
    // ciphertext.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1) {
      fail("AES-GCM tag");
    }
    unsigned char last[16];
    int final_len = 0;
    if (EVP_DecryptFinal_ex(ctx.get(), last, &final_len) != 1) {
      ERR_clear_error();
      throw SecretsStoreIntegrityError(
          "AES-GCM authentication failed for secret " + quoted +
          ". The data may have been tampered with, or was encrypted on a different machine or "
          "user account.");
    }
  } catch (const SecretsStoreError&) {
    throw;
  } catch (const std::exception& e) {
    std::throw_with_nested(
        SecretsStoreDecryptionError("Decryption failed for secret " + quoted + ": " + e.what()));
  }
}

}  // namespace kivrel
