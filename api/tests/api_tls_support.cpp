/*
 * Makes short-lived certificates with OpenSSL and serves a version.json over HTTPS with them, so
 * that update checks can run against a real TLS server. make_test_certificates writes a CA
 * certificate, a server certificate signed by it and the server's key; the stub loads the last
 * two, and a client has to trust the first. The test sets the next answer from its own thread
 * while the server thread reads it, so both take the mutex. An answer is either a fixed body or a
 * slow stream of a chosen size.
 */
#include "api_tls_support.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace kivrel::api::testing {

namespace {

// Lets unique_ptr own the OpenSSL objects, so they are freed when check() throws halfway through.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "EVP_EC_gen");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Links the extension to its certificate and issuer. The value hash is computed from the
  // certificate's public key, so the key must be set before extensions are added.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // The certificate takes a copy, so the extension made here is still ours to free. The -1 appends
  // it after those already present.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Signed by `issuer` with `issuer_key`; self-signed when issuer is null.
Cert new_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  // The field counts from zero, so 2 means version 3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clears the top bit so that the serial fits in 16 bytes as a positive number; 0xff becomes
  // 0x7f. With the bit set, the encoding would need a leading zero byte.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Valid from an hour ago, which tolerates a small clock difference, until a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // A self-signed certificate is its own issuer. Its subject must already be filled in, because
  // the next line copies that name into the issuer field.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    // Clients match the address they connect to against this list, and a numeric address needs an
    // IP entry; the common name is not enough.
    add_ext(cert.get(), signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Comes last because the signature covers all the fields set above. X509_sign returns the
  // signature's length, and 0 on failure.
  check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
  FILE* f = std::fopen(path.c_str(), "wb");
  check(f != nullptr, "fopen");
  // Writes the certificate when there is one and otherwise the key, without a passphrase. The
  // result is kept until the file is closed, so a failed write does not leave it open.
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  check(ok, "PEM write");
}

}  // namespace

TestCertificates make_test_certificates(const std::filesystem::path& dir, const std::string& name) {
  // The CA's key is not written out and is gone when this function returns, so nothing more can be
  // signed in its name.
  const Key ca_key = new_key();
  const Cert ca = new_cert(ca_key.get(), name + " Test CA", nullptr, nullptr, true);
  const Key key = new_key();
  const Cert leaf = new_cert(key.get(), "127.0.0.1", ca.get(), ca_key.get(), false);
  TestCertificates out{dir / (name + "-ca.pem"), dir / (name + "-server.pem"),
                       dir / (name + "-server.key")};
  write_pem(out.ca_cert, ca.get(), nullptr);
  write_pem(out.server_cert, leaf.get(), nullptr);
  write_pem(out.server_key, nullptr, key.get());
  return out;
}

UpdateServerStub::UpdateServerStub(const TestCertificates& certs, std::string prefix,
                                   std::string host)
    : server_(std::make_unique<httplib::SSLServer>(certs.server_cert.c_str(),
                                                   certs.server_key.c_str())),
      host_(std::move(host)) {
  if (!server_->is_valid()) throw std::runtime_error("test HTTPS server could not load its keys");
  std::signal(SIGPIPE, SIG_IGN);  // a client that leaves mid-answer must not end the tests
  server_->Get(prefix + "/version.json",
               [this](const httplib::Request& req, httplib::Response& res) {
                 // Held while the answer is chosen and the request recorded. A streamed body is
                 // sent after this handler returns, so the lock is free by then and the test can
                 // go on using the stub.
                 std::lock_guard lock(mutex_);
                 ++requests_;
                 last_ = Seen{req.path, req.params, req.headers};
                 res.status = status_;
                 if (stream_) {
                   serve_stream(res, *stream_);
                 } else {
                   res.set_content(body_, "application/json");
                 }
               });
  // Binds before the thread starts, so the port is known and base_url() is usable as soon as the
  // constructor returns.
  port_ = server_->bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("test HTTPS server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

UpdateServerStub::~UpdateServerStub() {
  // listen_after_bind returns only once the server is stopped, so joining first would wait
  // forever.
  server_->stop();
  thread_.join();
}

void UpdateServerStub::answer(int status, std::string body) {
  std::lock_guard lock(mutex_);
  status_ = status;
  body_ = std::move(body);
  // Drops an earlier stream, which would otherwise take precedence over the new body.
  stream_.reset();
}

void UpdateServerStub::answer_stream(std::size_t bytes, bool declared, std::size_t chunk,
                                     std::chrono::milliseconds pause) {
  std::lock_guard lock(mutex_);
  status_ = 200;
  stream_ = Stream{bytes, declared, chunk, pause};
}

void UpdateServerStub::serve_stream(httplib::Response& res, const Stream& s) {
  streaming_ = true;
  // Takes the settings by value, because this function outlives the handler and answer() may clear
  // the stored stream in the meantime.
  const auto provide = [this, s](size_t offset, httplib::DataSink& sink) {
    // An opening brace and then only spaces, so the body starts like JSON but is never complete.
    // With 10 bytes in chunks of 4 the pieces are 4, 4 and 2 long. The chunk size must be at least
    // 1, since one is subtracted from it.
    const std::string piece = offset == 0 ? "{" + std::string(s.chunk - 1, ' ')
                                          : std::string(std::min(s.chunk, s.bytes - offset), ' ');
    std::this_thread::sleep_for(s.pause);
    // A failed write means the client has gone; returning false ends the answer, and the piece is
    // not counted as streamed.
    if (!sink.write(piece.data(), piece.size())) {
      streaming_ = false;
      return false;
    }
    streamed_ += piece.size();
    if (offset + piece.size() >= s.bytes) {
      // A chunked answer has no length, so its end must be signalled; a declared one ends when its
      // byte count is reached.
      if (!s.declared) sink.done();
      streaming_ = false;
    }
    return true;
  };
  if (s.declared) {
    res.set_content_provider(s.bytes, "application/json",
                             [provide](size_t offset, size_t, httplib::DataSink& sink) {
                               return provide(offset, sink);
                             });
  } else {
    res.set_chunked_content_provider("application/json", provide);
  }
}

std::string UpdateServerStub::base_url() const {
  return "https://" + host_ + ":" + std::to_string(port_);
}

UpdateServerStub::Seen UpdateServerStub::last() const {
  std::lock_guard lock(mutex_);
  return last_;
}

}  // namespace kivrel::api::testing
