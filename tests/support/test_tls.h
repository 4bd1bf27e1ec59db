// Certificates for TLS tests, made at run time: a test certificate authority and
// a server certificate for "localhost" signed by it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "client/tls_stream.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace brassvane::testing {

class TestPki {
 public:
  // `server_name`: the one DNS name in the server certificate.
  explicit TestPki(const std::string& server_name = "localhost");
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The CA certificate in PEM form, for a file that SSL_CERT_FILE names.
  std::string caPem() const;
  void writeCaFile(const std::string& path) const;
  // A server context with the server certificate and key (the caller owns one
  // reference; FakeServer takes its own).
  SSL_CTX* serverContext() const { return server_ctx_; }

 private:
  EVP_PKEY* ca_key_ = nullptr;
  X509* ca_cert_ = nullptr;
  EVP_PKEY* server_key_ = nullptr;
  X509* server_cert_ = nullptr;
  SSL_CTX* server_ctx_ = nullptr;
};

// Makes a test CA trusted (SSL_CERT_FILE) for the life of the test binary and
// gives the server context of its certificate for "localhost".
SSL_CTX* trustedLocalhostContext();

// The server side of a TLS session over an accepted socket, with `ctx`'s
// certificate; fails when the client gives up the handshake or `limit` passes,
// and then leaves the socket with the caller.
std::unique_ptr<client::TlsConn> acceptTlsSession(client::Fd& socket, SSL_CTX* ctx,
                                                  std::chrono::milliseconds limit);

}  // namespace brassvane::testing
