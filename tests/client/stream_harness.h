// Helpers of the client tests: answer bytes delivered to a plain or a TLS stream
// in chosen pieces, and a short text of any outcome for table comparisons.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "client/conn_stream.h"
#include "client/http_message.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace brassvane::client::testing {

enum class StreamKind { kPlain, kTls };

struct Delivery {
  std::string outcome;  // What `read` returned or raised.
  std::string console;  // What it printed on standard output.
  std::string written;  // Bytes the reading side wrote to its peer (plain only).
};

// Delivers `pieces` one after another to a fresh stream of `kind`: each piece is
// sent only after the reader has taken everything sent before it (on TLS each
// piece is one record). Then the sending side ends the stream. `read` runs on
// the stream in the calling thread.
Delivery deliver(StreamKind kind, const std::vector<std::string>& pieces,
                 const std::function<std::string(ConnFunctionsBundle&)>& read);

// "200 OK\nName: value\n...\n\nbody", "failure ErrorParse \"...\"", or for a
// raised failure "raised " + what().
std::string describe(const ConnResult<HttpResponse>& result);
std::string describeRaised(const std::function<std::string()>& run);

// Makes the test CA trusted (SSL_CERT_FILE) for the life of the test binary and
// gives the server context for "localhost".
SSL_CTX* testServerContext();

}  // namespace brassvane::client::testing
