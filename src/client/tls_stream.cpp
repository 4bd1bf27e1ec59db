#include "client/tls_stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "core/errors.h"

namespace brassvane::client {

void SslFree::operator()(SSL* ssl) const { SSL_free(ssl); }

namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

std::string openSslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS failure" : out;
}

enum class Want { kRead, kWrite };

// What the session waits for after a call that returned `rc`, or the failure,
// as a text naming `operation`. Called under the session lock, at once after
// the call (the error queue and errno belong to this thread).
Want sslWant(SSL* ssl, int rc, int saved_errno, const char* operation) {
  int err = SSL_get_error(ssl, rc);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return Want::kRead;
    case SSL_ERROR_WANT_WRITE:
      return Want::kWrite;
    case SSL_ERROR_ZERO_RETURN:
      throw IoError(std::string(operation) + ": connection closed by peer");
    case SSL_ERROR_SYSCALL:
      if (saved_errno == 0 || rc == 0) {
        throw IoError(std::string(operation) + ": connection closed by peer");
      }
      throw IoError(systemErrorText(operation, saved_errno));
    default:
      throw IoError(std::string(operation) + ": " + openSslErrors());
  }
}

// Waits on the socket, without the session lock, for what the session asked.
void waitSocket(Want want, int fd, std::chrono::milliseconds idle, const char* operation,
                Direction direction) {
  if (want == Want::kRead) {
    waitReadable(fd, idle, operation, direction);
  } else {
    waitWritable(fd, idle, operation, direction);
  }
}

void setNonBlocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    throw IoError(systemErrorText("fcntl", errno));
  }
}

}  // namespace

TlsConn::TlsConn(Fd socket, SslPtr ssl, std::chrono::milliseconds idle, Direction direction)
    : fd_(std::move(socket)), idle_(idle), direction_(direction) {
  conn_.sslContext = std::move(ssl);
  // A write that could not finish at once may go on from another buffer
  // holding the same bytes (the rest of a write handed to another thread).
  SSL_set_mode(conn_.sslContext.get(), SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsConn::~TlsConn() { close(); }

void TlsConn::awaitAnswersPromptly() {
  prompt_ = true;
  requestQuickAck(fd_.get());
}

void TlsConn::shutdown() {
  if (!shut_.exchange(true) && fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

void TlsConn::close() {
  std::lock_guard lock(ssl_mu_);
  if (conn_.sslContext && fd_.valid() && !shut_) {
    ERR_clear_error();
    // One close alert; the peer's answer to it is not awaited.
    SSL_shutdown(conn_.sslContext.get());
    ERR_clear_error();
  }
  fd_.reset();
}

std::string TlsConn::receive() {
  if (!fd_.valid()) throw IoError("TLS receive: connection closed");
  char buf[16 * 1024];
  for (;;) {
    // Before every read, not only in the waits: a peer that keeps sending
    // would otherwise never let the read wait.
    if (direction_ == Direction::kOutgoing) checkOutgoingAllowed();
    Want want;
    {
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      errno = 0;
      int n = SSL_read(conn_.sslContext.get(), buf, sizeof buf);
      if (n > 0) return std::string(buf, static_cast<size_t>(n));
      want = sslWant(conn_.sslContext.get(), n, errno, "TLS receive");
    }
    if (want == Want::kRead && prompt_) {
      requestQuickAck(fd_.get());
      if (readableWithinSpin(fd_.get())) continue;
    }
    waitSocket(want, fd_.get(), idle_, "TLS receive", direction_);
  }
}

void TlsConn::send(std::string_view bytes) {
  if (!fd_.valid()) throw IoError("TLS send: connection closed");
  while (!bytes.empty()) {
    if (direction_ == Direction::kOutgoing) checkOutgoingAllowed();
    // The same bytes are offered again after a wait, as OpenSSL requires.
    int len = static_cast<int>(std::min<size_t>(bytes.size(), INT_MAX / 2));
    Want want;
    {
      std::lock_guard lock(ssl_mu_);
      ERR_clear_error();
      errno = 0;
      int n = SSL_write(conn_.sslContext.get(), bytes.data(), len);
      if (n > 0) {
        bytes.remove_prefix(static_cast<size_t>(n));
        continue;
      }
      want = sslWant(conn_.sslContext.get(), n, errno, "TLS send");
    }
    waitSocket(want, fd_.get(), idle_, "TLS send", direction_);
  }
}

size_t TlsConn::connTryWrite(std::string_view bytes) {
  if (!fd_.valid()) throw IoError("TLS send: connection closed");
  // Nothing more goes out once the cut has begun: a request written now would
  // reach the game with nobody left to read its answer.
  if (direction_ == Direction::kOutgoing) checkOutgoingAllowed();
  size_t taken = 0;
  while (taken < bytes.size()) {
    int len = static_cast<int>(std::min<size_t>(bytes.size() - taken, INT_MAX / 2));
    std::lock_guard lock(ssl_mu_);
    ERR_clear_error();
    errno = 0;
    int n = SSL_write(conn_.sslContext.get(), bytes.data() + taken, len);
    if (n <= 0) {
      // A failure raises; a session that has to wait takes no more now.
      sslWant(conn_.sslContext.get(), n, errno, "TLS send");
      break;
    }
    taken += static_cast<size_t>(n);
  }
  return taken;
}

void TlsConn::connPut(std::string_view text) { conn_.sslPendingWrites.emplace_back(text); }

void TlsConn::connFlush() {
  std::string all;
  for (const std::string& block : conn_.sslPendingWrites) all += block;
  // An empty flush sends no record: TLS has no empty application write.
  send(all);
  conn_.sslPendingWrites.clear();
}

std::string TlsConn::connGetLine() { return connGetLineAtMost(SIZE_MAX); }

std::string TlsConn::connGetLineAtMost(size_t max_bytes) {
  // Bytes are taken from the buffer only once the whole line is in, so that a
  // failed read leaves every unread byte unread; each byte is searched once.
  std::string& buffer = conn_.sslReadBuffer;
  size_t& pos = conn_.sslReadPos;
  size_t scanned = pos;
  for (;;) {
    size_t nl = buffer.find('\n', scanned);
    if (nl != std::string::npos) {
      if (nl + 1 - pos > max_bytes) failLineTooLong(max_bytes);
      std::string line = buffer.substr(pos, nl + 1 - pos);
      pos = nl + 1;
      return line;
    }
    if (buffer.size() - pos >= max_bytes) failLineTooLong(max_bytes);
    if (pos > 0) {
      buffer.erase(0, pos);
      pos = 0;
    }
    scanned = buffer.size();
    buffer += receive();
  }
}

std::string TlsConn::connGet(long long count) {
  if (count < 0) throw IoError("connGet: negative count " + std::to_string(count));
  const size_t want = static_cast<size_t>(count);
  std::string& buffer = conn_.sslReadBuffer;
  size_t& pos = conn_.sslReadPos;
  const size_t ready = buffer.size() - pos;
  if (ready >= want) {
    std::string out = buffer.substr(pos, want);
    pos += want;
    return out;
  }
  std::string out;
  out.reserve(std::min(want, kMaxReadReserve));
  out.append(buffer, pos, ready);
  // The buffer is replaced only once all bytes are in: a failed read leaves it
  // as it was.
  std::string rest;
  while (out.size() < want) {
    std::string more = receive();
    size_t take = std::min(want - out.size(), more.size());
    out.append(more, 0, take);
    if (take < more.size()) rest.assign(more, take);
  }
  buffer = std::move(rest);
  pos = 0;
  return out;
}

std::string TlsConn::connGetContents() {
  throw UserError("SslConn:connGetContents should not be called");
}

std::unique_ptr<TlsConn> startTlsClient(Fd socket, const std::string& host,
                                        const Timeouts& timeouts) {
  setNonBlocking(socket.get());
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) throw IoError("TLS setup: " + openSslErrors());
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    throw IoError("TLS setup: " + openSslErrors());
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // Without renegotiation a write never waits for data from the peer, which the
  // reading thread of a kept-open connection would take first.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SslPtr ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), socket.get()) != 1) {
    throw IoError("TLS setup: " + openSslErrors());
  }
  in6_addr ip6{};
  in_addr ip4{};
  bool numeric = inet_pton(AF_INET, host.c_str(), &ip4) == 1 ||
                 inet_pton(AF_INET6, host.c_str(), &ip6) == 1;
  if (numeric) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), host.c_str()) != 1) {
      throw IoError("TLS setup: " + openSslErrors());
    }
  } else {
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), host.c_str()) != 1) {
      throw IoError("TLS setup: " + openSslErrors());
    }
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int rc = SSL_connect(ssl.get());
    int saved_errno = errno;
    if (rc == 1) break;
    long verify = SSL_get_verify_result(ssl.get());
    if (verify != X509_V_OK) {
      throw IoError("TLS handshake with " + host + ": certificate verify failed: " +
                    X509_verify_cert_error_string(verify));
    }
    try {
      Want want = sslWant(ssl.get(), rc, saved_errno, "TLS handshake");
      waitSocket(want, socket.get(), timeouts.connect, "TLS handshake", Direction::kOutgoing);
    } catch (const ShutdownCut&) {
      throw;  // The shutdown's own text, as on every other cut connection.
    } catch (const IoError& e) {
      throw IoError(std::string(e.what()) + " (with " + host + ")");
    }
  }
  return std::make_unique<TlsConn>(std::move(socket), std::move(ssl), timeouts.idle,
                                   Direction::kOutgoing);
}

}  // namespace brassvane::client
