#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kivrel {

// Base of the two failures decrypt() can raise; callers that do not care which catch this.
class SecretsStoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The input is too short to be a blob, or the cipher failed for a reason other than the tag.
// In the second case the underlying failure is attached as a nested exception.
class SecretsStoreDecryptionError : public SecretsStoreError {
 public:
  using SecretsStoreError::SecretsStoreError;
};

// The authentication tag did not verify: the blob was changed, or was made on another machine,
// by another user or under another secret name (these cannot be told apart).
class SecretsStoreIntegrityError : public SecretsStoreError {
 public:
  using SecretsStoreError::SecretsStoreError;
};

// The parts the machine fingerprint is made of; nullopt stands for "could not be read".
struct FingerprintParts {
  std::optional<std::string> machine_id;
  std::optional<std::string> user_name;
  std::string host_name;
};

// Reads the fingerprint parts of this machine and user: the machine id file, USERNAME (else
// USER) and the host name.
FingerprintParts read_fingerprint_parts();

// The 64-digit lowercase hex SHA-256 of the parts joined by the separator, placeholders standing
// in for parts that could not be read.
std::string compute_machine_fingerprint(const FingerprintParts& parts);

// Encrypts byte strings under a named secret with AES-256-GCM, keyed from the machine and user
// fingerprint. Blobs are nonce (12) | ciphertext | tag (16). Safe to share between threads.
class LocalSecretsStore {
 public:
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;
  static constexpr std::size_t kOverhead = kNonceSize + kTagSize;

  LocalSecretsStore() = default;
  // A store bound to a given fingerprint instead of this machine's (tests, tools).
  explicit LocalSecretsStore(std::string fingerprint);

  LocalSecretsStore(const LocalSecretsStore&) = delete;
  LocalSecretsStore& operator=(const LocalSecretsStore&) = delete;

  std::string encrypt(std::string_view name, std::string_view data);

  // Encrypts without a second buffer: buffer holds kNonceSize bytes of any value followed by
  // the plaintext, and becomes the blob (the tag is appended). For data of hundreds of MB.
  void encrypt_in_place(std::string_view name, std::string& buffer);

  // Encrypts a blob in parts, for data produced and written a piece at a time: the blob is
  // nonce(), then the output of update() over each part in order, then the tag of finish().
  class Sealer {
   public:
    Sealer(LocalSecretsStore& store, std::string_view name);
    ~Sealer();
    Sealer(const Sealer&) = delete;
    Sealer& operator=(const Sealer&) = delete;
    const unsigned char* nonce() const;
    void update(const char* in, std::size_t n, char* out);  // out may be in itself
    void finish(unsigned char* tag);                        // kTagSize bytes

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

  // Decrypts a blob in parts, for data read a piece at a time: made with the blob's nonce, then
  // update() over the ciphertext in order, then finish() with the blob's tag. Nothing update()
  // wrote may be trusted before finish() has returned. Raises what decrypt() raises.
  class Opener {
   public:
    Opener(LocalSecretsStore& store, std::string_view name, const unsigned char* nonce);
    ~Opener();
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;
    void update(const char* in, std::size_t n, char* out);  // out may be in itself
    void finish(const unsigned char* tag);                  // kTagSize bytes

   private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };

  // Raises SecretsStoreDecryptionError or SecretsStoreIntegrityError.
  std::string decrypt(std::string_view name, std::string_view data);

  // As decrypt(), writing the data.size() - kOverhead plaintext bytes to out; lets callers
  // decrypt into a buffer of their own, or in place with out == data.data() + kNonceSize (out
  // must not overlap the input otherwise). Out is left unspecified when this raises.
  void decrypt_into(std::string_view name, std::string_view data, char* out);

  // Computed on first use and kept for the life of the store; never fails.
  const std::string& get_machine_fingerprint();

 private:
  std::once_flag fingerprint_once_;
  std::string fingerprint_;
};

}  // namespace kivrel
