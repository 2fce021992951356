/*
 * Checks the store that encrypts a named secret under a key tied to a machine fingerprint. encrypt
 * returns a blob, and decrypt gives the data back only for the same name and fingerprint; other
 * cases end in one of two error types, whose exact messages are compared through error_text. Most
 * tests pass a fixed fingerprint so that they do not depend on the machine; the last ones check
 * how the real fingerprint is derived.
 */
#include "storage/secrets_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

using namespace std::string_literals;

namespace kivrel {
namespace {

// 64 characters, the length of a real fingerprint, which is a SHA-256 in hex.
const std::string kFingerprintA(64, 'a');
const std::string kFingerprintB(64, 'b');

// Takes two digits per byte, so "0a0b" gives the bytes 10 and 11. A single digit left at the end
// is ignored.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Returns the message only when the exception is of the type asked for. With another type or none,
// the text returned differs from the expected messages, so one comparison checks both type and
// wording.
template <typename Error>
std::string error_text(LocalSecretsStore& store, std::string_view name, const std::string& blob) {
  try {
    store.decrypt(name, blob);
  } catch (const Error& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong error type: ") + e.what();
  }
  return "no error";
}

const std::string kIntegrityMessage =
    "AES-GCM authentication failed for secret 'snapshot'. The data may have been tampered with, "
    "or was encrypted on a different machine or user account.";

TEST(SecretsStore, EncryptsFreshNonceEachTimeAndDecryptsBack) {
  LocalSecretsStore store(kFingerprintA);
  // The s suffix keeps the zero byte and what follows it; a plain literal would end there. The
  // data is 12 + 1000 = 1012 bytes long, so its blob must have 1040.
  const std::string data = "some \0 bytes"s.append(1000, 'x');
  const std::string a = store.encrypt("snapshot", data);
  const std::string b = store.encrypt("snapshot", data);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.size(), data.size() + 28);
  EXPECT_EQ(store.decrypt("snapshot", a), data);
  EXPECT_EQ(store.decrypt("snapshot", b), data);
}

TEST(SecretsStore, EmptyPlaintextIsTheShortestBlob) {
  LocalSecretsStore store(kFingerprintA);
  const std::string blob = store.encrypt("snapshot", "");
  ASSERT_EQ(blob.size(), 28u);
  EXPECT_EQ(store.decrypt("snapshot", blob), "");
  // One byte below the minimum is refused for its length, as a decryption error. The integrity
  // error is for blobs that are long enough but fail authentication.
  EXPECT_EQ(error_text<SecretsStoreDecryptionError>(store, "snapshot", blob.substr(0, 27)),
            "Encrypted data too short to be valid (27 bytes)");
  EXPECT_EQ(error_text<SecretsStoreDecryptionError>(store, "snapshot", ""),
            "Encrypted data too short to be valid (0 bytes)");
}

TEST(SecretsStore, EverySingleByteChangeFailsTheIntegrityCheck) {
  LocalSecretsStore store(kFingerprintA);
  const std::string blob = store.encrypt("snapshot", "payload to protect");
  // Flipping the lowest bit keeps the length, so the failure comes from authentication and not
  // from the length check. The 18 bytes of text make a blob of 46, and the loop covers each of its
  // positions.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string changed = blob;
    changed[i] = static_cast<char>(changed[i] ^ 0x01);
    EXPECT_EQ(error_text<SecretsStoreIntegrityError>(store, "snapshot", changed), kIntegrityMessage)
        << "byte " << i;
  }
}

TEST(SecretsStore, BlobIsBoundToNameAndFingerprint) {
  LocalSecretsStore store(kFingerprintA);
  const std::string blob = store.encrypt("snapshot", "payload");
  // The name differs by one letter while the fingerprint is the same, so this failure comes from
  // the name alone; the second store below then varies only the fingerprint.
  EXPECT_EQ(error_text<SecretsStoreIntegrityError>(store, "snapshots", blob),
            "AES-GCM authentication failed for secret 'snapshots'. The data may have been "
            "tampered with, or was encrypted on a different machine or user account.");
  LocalSecretsStore other(kFingerprintB);
  EXPECT_EQ(error_text<SecretsStoreIntegrityError>(other, "snapshot", blob), kIntegrityMessage);
}

// The key scheme's constants may never change: a blob written by an earlier build must still
// decrypt. This one was made independently of this code (RFC 5869 HKDF, no salt, and AES-GCM
// from another library) with fingerprint "a" * 64 under "snapshot".
TEST(SecretsStore, BlobOfEarlierBuildStillDecrypts) {
  LocalSecretsStore store(kFingerprintA);
  // Keep these bytes fixed. A blob made anew with encrypt would follow any change of the key
  // scheme, and the test could no longer notice that stored files have become unreadable.
  const std::string blob = from_hex(
      "0102030405060708090a0b0caf953e8e5676e7c7d0e30adcf815cc09ecbac4da98d5b2052d1c7694623eb70c");
  EXPECT_EQ(store.decrypt("snapshot", blob), "golden plaintext");
}

TEST(SecretsStore, FingerprintIsSha256OfTheJoinedParts) {
  // sha256("m-id|alice|host1") and sha256("unknown-machine|unknown-user|")
  EXPECT_EQ(compute_machine_fingerprint({"m-id", "alice", "host1"}),
            "39c299546ba755bcb957dc0d0ab1138b3228ad864e2074b4d553a511f6968f67");
  // The parts are joined by "|". Only a missing machine id or user gets a placeholder; the empty
  // host name goes in as it is, which leaves the final "|" with nothing behind it.
  const std::string placeholder = compute_machine_fingerprint({std::nullopt, std::nullopt, ""});
  EXPECT_EQ(placeholder, "7add1004aedcf1df20e271997dbf67e9174848601d838f915e6943457a2ccdf1");
  // A user name that is set but empty is not the placeholder.
  EXPECT_NE(compute_machine_fingerprint({std::nullopt, "", ""}), placeholder);
}

TEST(SecretsStore, MachineFingerprintIsStableAndFollowsTheUserName) {
  const char* saved = std::getenv("USERNAME");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv
  // changes the variable.
  const std::optional<std::string> saved_user =
      saved ? std::optional<std::string>(saved) : std::nullopt;

  setenv("USERNAME", "first-user", 1);
  LocalSecretsStore first;
  const std::string fp = first.get_machine_fingerprint();
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string blob = first.encrypt("snapshot", "bound to the user");

  setenv("USERNAME", "second-user", 1);
  // A changed environment must not alter the key of a store in use, or it could not read what it
  // had encrypted itself.
  EXPECT_EQ(first.get_machine_fingerprint(), fp) << "the store keeps its first fingerprint";
  LocalSecretsStore second;
  EXPECT_NE(second.get_machine_fingerprint(), fp);
  EXPECT_EQ(error_text<SecretsStoreIntegrityError>(second, "snapshot", blob), kIntegrityMessage);

  // The environment belongs to the whole process, so later tests would see the change. A variable
  // that was not set is removed rather than set to empty, since the two give different
  // fingerprints. The checks above are all EXPECTs, so a failed one still gets here.
  if (saved_user) {
    setenv("USERNAME", saved_user->c_str(), 1);
  } else {
    unsetenv("USERNAME");
  }
}

}  // namespace
}  // namespace kivrel
