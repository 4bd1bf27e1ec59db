// Pipelined requests per second over one connection manager at depths 1, 8 and
// 80 against the scripted game server of the tests, over plain TCP and over TLS
// (an "https:" game server), and the time for a page plus its status request
// when the server takes 20 ms to answer each request.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/connection_manager.h"
#include "client/response_reader.h"
#include "client/session_request.h"
#include "support/pipeline_server.h"
#include "support/test_tls.h"

namespace {

using namespace brassvane;
using namespace brassvane::client;
using brassvane::testing::ScriptedReply;
using brassvane::testing::ScriptedRequest;
using brassvane::testing::ScriptedServer;

// Requests go to a connection manager and its scripted server in two ways. The first benchmark
// puts a batch straight onto the manager's channel and then collects each reply from its own slot.
// The second calls httpreq with a hand-filled RefType holding the same kind of channel, takes the
// page, then waits for the status slot. In both, the server exists before the manager that is
// given its address, and the channel is stopped after the loop while the server object is still
// alive.
void BM_PipelinedRequests(benchmark::State& state) {
  const int depth = static_cast<int>(state.range(0));
  const bool tls = state.range(1) != 0;
  const std::string page(2048, 'x');
  const std::string reply = ScriptedServer::response(200, page);
  // The handler captures the reply text by reference, so that string must stay declared before the
  // server and thus be destroyed after it.
  ScriptedServer server([&](const ScriptedRequest&) { return ScriptedReply{reply}; }, 0,
                        tls ? brassvane::testing::trustedLocalhostContext() : nullptr);
  auto channel = startConnectionManager(server.url("/"));
  Uri uri = uriFromString(server.url("/main.php"));
  HttpRequest request = buildRequest("bench", std::nullopt, uri, std::nullopt, true).second;
  for (auto _ : state) {
    std::vector<std::shared_ptr<ReplySlot>> replies;
    replies.reserve(depth);
    // The whole batch is put before the first get, so up to depth requests are outstanding
    // together. Getting inside this loop would turn every depth into 1.
    for (int i = 0; i < depth; ++i) {
      replies.push_back(std::make_shared<ReplySlot>());
      channel->put(ConnRequest{uri, request, replies.back(), RefType{}});
    }
    for (auto& reply : replies) benchmark::DoNotOptimize(reply->get().body.size());
  }
  // An iteration is one batch, so 10 iterations at depth 80 count as 800 requests.
  state.SetItemsProcessed(state.iterations() * depth);
  channel->stop();
}
// Wall-clock time is needed because this thread mostly blocks on replies; its CPU time would leave
// the waiting out and inflate the rate.
BENCHMARK(BM_PipelinedRequests)
    ->ArgNames({"depth", "tls"})
    ->ArgsProduct({{1, 8, 80}, {0, 1}})
    ->UseRealTime();

// The status getter of the API layer, reduced to its request.
StatusRead benchStatusGetter(const RefType& ref, const std::string& label) {
  return statusSlotReader(ref, label, [](const RefType& r) {
    return httpreq(r, uriFromString("/api.php?what=status"), std::nullopt, false).page().text;
  });
}

void BM_PageWithStatus(benchmark::State& state) {
  ScriptedServer server([](const ScriptedRequest&) {
    ScriptedReply reply{ScriptedServer::response(200, "{\"status\":1}"),
                        std::chrono::milliseconds(20)};
    reply.delayFromArrival = true;
    return reply;
  });
  auto channel = startConnectionManager(server.url("/"));
  RefType ref;
  ref.logStuff.requestLogChannel = std::make_shared<LogChannel>();
  ref.logStuff.mainLogChannel = std::make_shared<LogChannel>();
  ref.logStuff.mainLogChannel->close();  // Timing lines are dropped.
  ref.globalStuff = std::make_shared<GlobalRefStuff>();
  ProcessingRefStuff processing;
  processing.statusGetter = benchStatusGetter;
  ref.processingStuff = processing;
  OtherRefStuff other;
  other.connection = ConnectionType{"PHPSESSID=bench", "bench", uriFromString(server.url("/")), channel};
  other.sessionData = std::make_shared<SessionDataType>();
  ref.otherStuff = other;
  for (auto _ : state) {
    RequestWaits waits = httpreq(ref, uriFromString("/main.php"), std::nullopt, true);
    benchmark::DoNotOptimize(waits.page().text.size());
    std::shared_ptr<StatusSlot> slot = waits.status();
    // Waiting here keeps the status request inside the iteration that started it.
    slot->waitFetchFinished();
    benchmark::DoNotOptimize(slot->read());
  }
  channel->stop();
}
BENCHMARK(BM_PageWithStatus)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
