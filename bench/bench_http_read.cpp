// Answer reading throughput over the plain stream: Content-Length and chunked
// bodies of 50 KB and 5 MB, answers arriving back to back as on a kept-open
// connection; and a 200 KB page sent in pieces of one TCP segment or 16 KB, so
// that the reader mostly waits and takes each piece as it comes.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "client/conn_stream.h"
#include "client/response_reader.h"

namespace {

using namespace brassvane::client;

std::string answerBytes(size_t body_size, size_t chunk_size) {
  std::string body(body_size, 'x');
  for (size_t i = 0; i < body.size(); i += 97) body[i] = static_cast<char>(i);
  if (chunk_size == 0) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
           std::to_string(body_size) + "\r\n\r\n" + body;
  }
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size_line[32];
  for (size_t pos = 0; pos < body.size(); pos += chunk_size) {
    size_t n = std::min(chunk_size, body.size() - pos);
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    out += size_line;
    out.append(body, pos, n);
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

// range(0): body size; range(1): chunk size, 0 for Content-Length; range(2):
// bytes per send, 0 for the whole answer at once.
void BM_ReadAnswer(benchmark::State& state) {
  ::signal(SIGPIPE, SIG_IGN);
  const size_t body_size = static_cast<size_t>(state.range(0));
  const std::string answer = answerBytes(body_size, static_cast<size_t>(state.range(1)));
  const size_t piece = state.range(2) > 0 ? static_cast<size_t>(state.range(2)) : answer.size();
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  Fd writer_fd(sv[1]);
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    while (!stop) {
      std::string_view rest = answer;
      while (!rest.empty()) {
        ssize_t n = ::send(writer_fd.get(), rest.data(), std::min(rest.size(), piece), MSG_NOSIGNAL);
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    }
  });
  PlainConn conn{Fd(sv[0])};
  HttpRequest request;
  request.uri = brassvane::uriFromString("http://game.example/page.php");
  for (auto _ : state) {
    auto result = switchResponse(conn, readResponseHead(conn), request);
    auto* response = std::get_if<HttpResponse>(&result);
    if (!response || response->body.size() != body_size) {
      state.SkipWithError("answer not read");
      break;
    }
    benchmark::DoNotOptimize(response->body.data());
  }
  stop = true;
  conn.shutdown();  // The writer's next send fails and it ends.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(answer.size()));
}

BENCHMARK(BM_ReadAnswer)
    ->ArgNames({"body", "chunk", "piece"})
    ->ArgsProduct({{50 * 1024, 5 * 1024 * 1024}, {0, 1024, 64 * 1024}, {0}})
    ->ArgsProduct({{200 * 1024}, {0, 8 * 1024}, {1460, 16 * 1024}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
