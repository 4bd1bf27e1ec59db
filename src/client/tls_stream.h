// The TLS stream (tlsConnFunctions): a TLS session over a socket with a write
// queue and a read buffer. One thread may read while another writes, as on the
// plain stream: the two share the session under a lock held only around each
// TLS call, and the socket is waited on outside it.
#pragma once

#include <atomic>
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
  // The session; used only under TlsConn's lock.
  SslPtr sslContext;
  // Blocks queued by connPut and not yet sent, oldest first. Writing thread only.
  std::vector<std::string> sslPendingWrites;
  // Bytes received; those from sslReadPos on are not yet handed to a caller.
  // Reading thread only.
  std::string sslReadBuffer;
  size_t sslReadPos = 0;
};

class TlsConn final : public DuplexConn {
 public:
  // `ssl` has completed its handshake over `socket`, which is non-blocking.
  // Either side of a session: the test servers use it too. On an outgoing
  // socket every read and write fails at once while outgoing connections are
  // cut (cutOutgoingConnections).
  TlsConn(Fd socket, SslPtr ssl, std::chrono::milliseconds idle,
          Direction direction = Direction::kIncoming);
  ~TlsConn() override;
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  // A failed read keeps the read buffer as it was before the read.
  std::string connGet(long long count) override;
  std::string connGetLine() override;
  std::string connGetLineAtMost(size_t max_bytes) override;
  void connPut(std::string_view text) override;
  // One send of all queued blocks in order (nothing to send: no TLS record).
  // A failed flush keeps the queue.
  void connFlush() override;
  // Always fails: a TLS answer is never read to the end of the stream.
  std::string connGetContents() override;

  void shutdown() override;
  // Sends the close alert and closes the socket; later operations fail.
  void close() override;
  int socket() const override { return fd_.get(); }
  void awaitAnswersPromptly() override;
  // Whatever part of a TLS record the session has taken counts as not taken:
  // the rest offered again is the same bytes from the same place, as OpenSSL
  // requires of a write it asked to retry.
  size_t connTryWrite(std::string_view bytes) override;

 private:
  // The next piece of application data; fails (never an empty piece for ever)
  // when the peer has ended the session.
  std::string receive();
  void send(std::string_view bytes);

  std::mutex ssl_mu_;  // Held only around each call into the TLS session.
  SslConn conn_;
  Fd fd_;
  std::atomic<bool> shut_{false};
  std::atomic<bool> prompt_{false};
  std::chrono::milliseconds idle_;
  Direction direction_;
};

// A TLS client session over a connected outgoing socket: TLS 1.2 at least, the library's
// default ciphers, server name indication, and the chain and host name checked
// against the system trust store (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
// A failed check fails here, before anything of a request is sent, with a text
// that says "certificate verify failed" and why.
std::unique_ptr<TlsConn> startTlsClient(Fd socket, const std::string& host,
                                        const Timeouts& timeouts);

}  // namespace brassvane::client
