// TCP sockets of the program: socket creation, IPv4 host lookup, connecting
// with a time limit, and the cut of every outgoing connection at a shutdown.
#pragma once

#include <chrono>
#include <string>

#include "core/file_handle.h"
#include "core/io_error.h"

namespace brassvane::client {

// How long an outgoing connection may wait: for the connection to be made, and
// for the next byte of an answer (or for room to write) once it is open.
struct Timeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds idle{std::chrono::seconds(120)};
};

// A failure of a socket or a TLS session is an IoError too: its text names the
// operation and the cause.
using brassvane::Fd;
using brassvane::IoError;

// Whose connection a socket is: a browser's to the program, or one of the
// program's own out to the network (the game server, the data-file sources,
// the upload service, the outgoing proxy). Only outgoing ones are cut.
enum class Direction { kIncoming, kOutgoing };

// The failure of an outgoing connection cut by a shutdown: "Brassvane is
// shutting down.". An IoError like any other network failure, so that it takes
// the same way to its requester and to the console.
class ShutdownCut : public IoError {
 public:
  ShutdownCut();
};

// Begins the shutdown's cut, so that a stop never waits for the game: every wait
// on an outgoing socket (connecting, a TLS handshake, an answer, room to write)
// fails with ShutdownCut at once, and so does every later connect, read or write
// on one, until allowOutgoingConnections. Browser connections go on.
void cutOutgoingConnections();
// Ends the cut, once nothing of the stopped server uses the network any more
// (the process may run another server).
void allowOutgoingConnections();
// Whether outgoing connections are cut now; checkOutgoingAllowed fails with
// ShutdownCut while they are.
bool outgoingConnectionsCut();
void checkOutgoingAllowed();

// A new IPv4 TCP socket with keep-alive on. The listening socket of the proxy
// server and every outgoing socket are made here.
Fd newTcpSocket();

// The IPv4 address of `host` in network byte order: the host itself when it is a
// numeric address, else the first address of the lookup. Fails with UserError
// "openTCPConnection: host lookup failure for " / "no addresses in host entry for "
// followed by the host in double quotes.
unsigned int lookupIPv4(const std::string& host);

// A connected, non-blocking TCP socket to host:port, an outgoing one; fails
// after `timeout`, and at once while outgoing connections are cut.
Fd connectTcp(const std::string& host, int port, std::chrono::milliseconds timeout);

// Waits until `fd` is readable (or writable); fails with IoError naming
// `operation` when nothing happens for `timeout` (negative: wait for ever), and
// for an outgoing socket with ShutdownCut once outgoing connections are cut.
void waitReadable(int fd, std::chrono::milliseconds timeout, const char* operation,
                  Direction direction = Direction::kIncoming);
void waitWritable(int fd, std::chrono::milliseconds timeout, const char* operation,
                  Direction direction = Direction::kIncoming);
// Polls `fd` without sleeping for a brief spin; whether it became readable (or
// failed, which the next read reports).
bool readableWithinSpin(int fd);

// Asks the kernel to acknowledge the next segments at once (TCP_QUICKACK); only
// a hint: a socket that refuses it still works, with the usual delays.
void requestQuickAck(int fd);

// Text of an errno value with the operation in front: "connect: Connection refused".
std::string systemErrorText(const char* operation, int err);

}  // namespace brassvane::client
