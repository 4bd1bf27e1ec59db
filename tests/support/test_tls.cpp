#include "support/test_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fcntl.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace brassvane::testing {

namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) throw std::runtime_error("TestPki: key generation failed");
  return key;
}

// What a test certificate states. Its extensions are written in OpenSSL's
// configuration syntax and read by the library.
struct CertificateDescription {
  long serial;
  std::string commonName;
  std::vector<std::pair<int, std::string>> extensions;  // NID and value
};

// A certificate for `key` as `description` says, valid from an hour ago for a
// day and signed with `signer_key`. Without an `issuer` it names itself as
// issuer, so the extensions that refer to the issuer refer to the certificate
// itself.
X509* issueCertificate(const CertificateDescription& description, EVP_PKEY* key, X509* issuer,
                       EVP_PKEY* signer_key) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!cert) throw std::runtime_error("TestPki: no certificate");
  X509* c = cert.get();
  X509_NAME* subject = X509_get_subject_name(c);
  const auto* name = reinterpret_cast<const unsigned char*>(description.commonName.c_str());
  bool made = X509_set_version(c, 2) == 1 &&
              ASN1_INTEGER_set(X509_get_serialNumber(c), description.serial) == 1 &&
              X509_gmtime_adj(X509_getm_notBefore(c), -3600) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600) != nullptr &&
              X509_set_pubkey(c, key) == 1 &&
              X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, name, -1, -1, 0) == 1 &&
              X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : subject) == 1;
  if (!made) throw std::runtime_error("TestPki: certificate fields of " + description.commonName);
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer ? issuer : c, c, nullptr, nullptr, 0);
  for (const auto& [nid, value] : description.extensions) {
    std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()), X509_EXTENSION_free);
    if (!extension || X509_add_ext(c, extension.get(), -1) != 1) {
      throw std::runtime_error("TestPki: extension " + value + " of " + description.commonName);
    }
  }
  if (!X509_sign(c, signer_key, EVP_sha256())) {
    throw std::runtime_error("TestPki: signing " + description.commonName);
  }
  return cert.release();
}

// Members are destroyed in reverse order: the variable is restored before the directory with the
// file it names is removed.
struct TrustedTestCa {
  TestPki pki;
  TempDir dir;
  std::unique_ptr<ScopedEnv> env;
  TrustedTestCa() {
    pki.writeCaFile(dir.file("ca.pem"));
    env = std::make_unique<ScopedEnv>("SSL_CERT_FILE", dir.file("ca.pem").c_str());
  }
};

}  // namespace

SSL_CTX* trustedLocalhostContext() {
  // Built on the first call, which must come before a client loads its default CA paths. The
  // context stays owned by this object.
  static TrustedTestCa ca;
  return ca.pki.serverContext();
}

std::unique_ptr<client::TlsConn> acceptTlsSession(client::Fd& socket, SSL_CTX* ctx,
                                                  std::chrono::milliseconds limit) {
  // Non-blocking mode makes SSL_accept return when it would wait, so the waits below can be
  // limited. The limit holds for each wait, not for the whole handshake.
  int flags = ::fcntl(socket.get(), F_GETFL, 0);
  ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK);
  client::SslPtr ssl(SSL_new(ctx));
  // SSL_set_fd does not hand over the descriptor: freeing the session on a failure leaves the
  // socket open for the caller.
  if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1) {
    throw std::runtime_error("acceptTlsSession: setup");
  }
  // A client that ends its sending side still gets the answers it is owed, as
  // from a plain server: its end of stream closes only the reading half.
  SSL_set_options(ssl.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  for (;;) {
    int rc = SSL_accept(ssl.get());
    if (rc == 1) break;
    switch (SSL_get_error(ssl.get(), rc)) {
      case SSL_ERROR_WANT_READ:
        client::waitReadable(socket.get(), limit, "TLS accept");
        break;
      case SSL_ERROR_WANT_WRITE:
        client::waitWritable(socket.get(), limit, "TLS accept");
        break;
      default:
        throw std::runtime_error("acceptTlsSession: handshake failed");
    }
  }
  return std::make_unique<client::TlsConn>(std::move(socket), std::move(ssl), limit);
}

TestPki::TestPki(const std::string& server_name) {
  ca_key_ = newKey();
  const CertificateDescription ca = {1,
                                     "Brassvane Test CA",
                                     {{NID_basic_constraints, "critical,CA:TRUE"},
                                      {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                      {NID_subject_key_identifier, "hash"}}};
  ca_cert_ = issueCertificate(ca, ca_key_, nullptr, ca_key_);
  server_key_ = newKey();
  const CertificateDescription server = {2,
                                         server_name,
                                         {{NID_basic_constraints, "critical,CA:FALSE"},
                                          {NID_ext_key_usage, "serverAuth"},
                                          {NID_subject_alt_name, "DNS:" + server_name},
                                          {NID_authority_key_identifier, "keyid:always"}}};
  server_cert_ = issueCertificate(server, server_key_, ca_cert_, ca_key_);
  server_ctx_ = SSL_CTX_new(TLS_server_method());
  if (!server_ctx_ || SSL_CTX_use_certificate(server_ctx_, server_cert_) != 1 ||
      SSL_CTX_use_PrivateKey(server_ctx_, server_key_) != 1) {
    throw std::runtime_error("TestPki: server context");
  }
}

TestPki::~TestPki() {
  SSL_CTX_free(server_ctx_);
  X509_free(server_cert_);
  EVP_PKEY_free(server_key_);
  X509_free(ca_cert_);
  EVP_PKEY_free(ca_key_);
}

std::string TestPki::caPem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, ca_cert_);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // The memory belongs to the BIO and has no terminating zero, so it is copied by length before
  // the BIO is freed.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  return pem;
}

void TestPki::writeCaFile(const std::string& path) const {
  std::ofstream out(path, std::ios::binary);
  out << caPem();
}

}  // namespace brassvane::testing
