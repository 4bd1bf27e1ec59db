/*
 * Builds a short-lived certificate chain in memory and runs the accepting half of a TLS handshake
 * with it. TestPki makes a CA, signs a server certificate with the CA's key and loads certificate
 * and key into one SSL_CTX, from which acceptTlsSession creates a session for each socket. A
 * verifying client must trust the CA, so trustedLocalhostContext writes it to a PEM file and
 * points SSL_CERT_FILE there before it hands out the context.
 */
#include "support/test_tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fcntl.h>

#include <fstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace brassvane::testing {

namespace {

EVP_PKEY* newKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (!key) throw std::runtime_error("TestPki: key generation failed");
  return key;
}

// The context supplies the certificates from which values such as "hash" and "keyid" are computed,
// so the subject's public key must be set first. X509_add_ext stores a copy, hence the free.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error("TestPki: bad extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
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
  // The CA: self-signed, allowed to sign.
  {
    X509* cert = X509_new();
    // Versions count from 0, so 2 means X.509 v3, which extensions require.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from an hour ago until 24 hours from now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, ca_key_);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Brassvane Test CA"), -1,
                               -1, 0);
    X509_set_issuer_name(cert, name);
    addExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
    addExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert, cert, NID_subject_key_identifier, "hash");
    // The signature covers all the fields set above, so it has to come last.
    if (!X509_sign(cert, ca_key_, EVP_sha256())) throw std::runtime_error("TestPki: CA signing");
    ca_cert_ = cert;
  }
  server_key_ = newKey();
  {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 2);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, server_key_);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(server_name.c_str()), -1,
                               -1, 0);
    // Must equal the CA's subject name, by which a client finds the issuer.
    X509_set_issuer_name(cert, X509_get_subject_name(ca_cert_));
    addExtension(cert, ca_cert_, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert, ca_cert_, NID_ext_key_usage, "serverAuth");
    // Clients match the host name against this entry; for the default name it is "DNS:localhost".
    addExtension(cert, ca_cert_, NID_subject_alt_name, ("DNS:" + server_name).c_str());
    // Copies the CA's subject key identifier, so the CA certificate must already carry that
    // extension.
    addExtension(cert, ca_cert_, NID_authority_key_identifier, "keyid:always");
    if (!X509_sign(cert, ca_key_, EVP_sha256())) throw std::runtime_error("TestPki: signing");
    server_cert_ = cert;
  }
  server_ctx_ = SSL_CTX_new(TLS_server_method());
  // The context takes its own references to certificate and key, so the destructor frees those
  // separately.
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
