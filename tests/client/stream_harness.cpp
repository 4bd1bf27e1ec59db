#include "stream_harness.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "client/tls_stream.h"
#include "support/eventually.h"
#include "support/test_tls.h"

namespace brassvane::client::testing {

using namespace std::chrono_literals;

namespace {

// Polls, with a deadline, until the reader's socket holds no unread byte or the
// reader has finished.
void waitDrained(int reader_fd, const std::atomic<bool>& done) {
  brassvane::testing::eventually([&] {
    int unread = 0;
    return done || ::ioctl(reader_fd, FIONREAD, &unread) != 0 || unread == 0;
  });
}

}  // namespace

SSL_CTX* testServerContext() { return brassvane::testing::trustedLocalhostContext(); }

Delivery deliver(StreamKind kind, const std::vector<std::string>& pieces,
                 const std::function<std::string(ConnFunctionsBundle&)>& read) {
  ::signal(SIGPIPE, SIG_IGN);  // The reader may stop before the sender is done.
  SSL_CTX* server_ctx = kind == StreamKind::kTls ? testServerContext() : nullptr;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    ADD_FAILURE() << "socketpair";
    return {};
  }
  const int reader_fd = sv[0];
  Fd peer(sv[1]);
  std::atomic<bool> done{false};
  Delivery delivery;
  std::string written;
  std::jthread sender([&] {
    if (kind == StreamKind::kPlain) {
      for (const std::string& piece : pieces) {
        waitDrained(reader_fd, done);
        ::send(peer.get(), piece.data(), piece.size(), MSG_NOSIGNAL);
      }
      ::shutdown(peer.get(), SHUT_WR);
      brassvane::testing::eventually([&] { return done.load(); });
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
        written.append(buf, static_cast<size_t>(n));
      }
      return;
    }
    SSL* ssl = SSL_new(server_ctx);
    SSL_set_fd(ssl, peer.get());
    if (SSL_accept(ssl) == 1) {
      for (const std::string& piece : pieces) {
        SSL_write(ssl, piece.data(), static_cast<int>(piece.size()));
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::shutdown(peer.get(), SHUT_WR);
  });
  ::testing::internal::CaptureStdout();
  if (kind == StreamKind::kPlain) {
    PlainConn conn(Fd(reader_fd), 10s);
    delivery.outcome = describeRaised([&] { return read(conn); });
    delivery.console = ::testing::internal::GetCapturedStdout();
    // The sender polls the reader's socket: stop it before the socket closes.
    done = true;
    sender.join();
  } else {
    delivery.outcome = describeRaised([&]() -> std::string {
      std::unique_ptr<TlsConn> conn =
          startTlsClient(Fd(reader_fd), "localhost", Timeouts{10s, 10s});
      return read(*conn);
    });
    delivery.console = ::testing::internal::GetCapturedStdout();
    done = true;
    sender.join();
  }
  delivery.written = written;
  return delivery;
}

std::string describe(const ConnResult<HttpResponse>& result) {
  if (const auto* failure = std::get_if<ConnError>(&result)) return "failure " + failure->printed();
  const HttpResponse& r = std::get<HttpResponse>(result);
  std::string out = statusDigits(r.code) + " " + r.reason + "\n";
  for (const Header& h : r.headers) out += h.name + ": " + h.value + "\n";
  return out + "\n" + r.body;
}

std::string describeRaised(const std::function<std::string()>& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return std::string("raised ") + e.what();
  }
}

}  // namespace brassvane::client::testing
