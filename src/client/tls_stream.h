// The TLS stream (tlsConnFunctions): a TLS client session with a write queue and
// a read buffer, behind one lock that every operation holds for its whole run.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/conn_stream.h"
#include "client/socket.h"

typedef struct ssl_st SSL;

namespace brassvane::client {

struct SslFree {
  void operator()(SSL* ssl) const;
};
using SslPtr = std::unique_ptr<SSL, SslFree>;

struct SslConn {
  SslPtr sslContext;
  // Blocks queued by connPut and not yet sent, oldest first.
  std::vector<std::string> sslPendingWrites;
  // Bytes received and not yet handed to a caller.
  std::string sslReadBuffer;
};

class TlsConn final : public ConnFunctionsBundle {
 public:
  // `ssl` has completed its handshake over `socket`.
  TlsConn(Fd socket, SslPtr ssl, std::chrono::milliseconds idle);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  std::string connGet(long long count) override;
  std::string connGetLine() override;
  std::string connGetLineAtMost(size_t max_bytes) override;
  void connPut(std::string_view text) override;
  // One send of all queued blocks in order (nothing to send: no TLS record).
  void connFlush() override;
  // Always fails: a TLS answer is never read to the end of the stream.
  std::string connGetContents() override;

  // Sends the close alert and closes the socket; later operations fail.
  void close();

 private:
  // The next piece of application data; fails (never an empty piece for ever)
  // when the peer has ended the session.
  std::string receive(SSL* ssl);
  void send(SSL* ssl, std::string_view bytes);

  std::mutex mu_;  // The connection's lock: held for the whole of each operation.
  SslConn conn_;   // Guarded by mu_. A failed operation leaves it as it was.
  Fd fd_;          // Guarded by mu_.
  std::chrono::milliseconds idle_;
};

// A TLS client session over a connected socket: TLS 1.2 at least, the library's
// default ciphers, server name indication, and the chain and host name checked
// against the system trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
// A failed check fails here, before anything of a request is sent.
std::unique_ptr<TlsConn> startTlsClient(Fd socket, const std::string& host,
                                        const Timeouts& timeouts);

}  // namespace brassvane::client
