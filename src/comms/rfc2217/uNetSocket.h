#pragma once
// The socket seam of the network serial port: reaching a terminal server
// (resolving its name and connecting, within a time and a stop check) and
// the few things done with the connection (wait, send, receive, close).
// Each system's sockets are one implementation; tests put a scripted
// server on a manual clock in their place. Nothing here blocks for longer
// than its call says.

#include "uRfc2217Address.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

// How one send or receive went.
struct TNetIo {
  enum class TKind {
    Moved,     // Count bytes went
    Nothing,   // nothing could go now; ask again after a wait
    Closed,    // the server closed the connection (a receive's end of stream, or a send past it)
    Reset,     // the server reset it
    DeadLink,  // the link stopped carrying anything (keepalive, unacknowledged data)
    Failed     // another error; Detail says it in the system's words
  };
  TKind Kind = TKind::Nothing;
  size_t Count = 0;
  std::string Detail;
  bool Lost() const { return Kind != TKind::Moved && Kind != TKind::Nothing; }
};

// What a wait found.
struct TNetReady {
  bool In = false;   // something to receive, or the connection's end
  bool Out = false;  // room to send, or an error that a send will report
};

// One connected TCP socket, never blocking.
class TNetSocket {
public:
  virtual ~TNetSocket() = default;
  // Waits at most `wait` for what is asked; returns early on a signal with
  // nothing ready (the caller looks again).
  virtual TNetReady Wait(bool in, bool out, std::chrono::microseconds wait) = 0;
  virtual TNetIo Send(const char* bytes, size_t size) = 0;
  virtual TNetIo Receive(char* buffer, size_t size) = 0;
  // Asks for what was just received to be acknowledged at once, where the
  // system would otherwise delay it (see the POSIX implementation).
  virtual void AcknowledgeNow() {}
  // Nothing more is sent or taken in; the socket stays until Close.
  virtual void Shutdown() = 0;
  virtual bool Close() = 0;
};

// What reaching a server ended with: a socket, or why not.
struct TNetConnect {
  enum class TFailure {
    None,
    Stopped,       // the stop check said so
    NameTimedOut,  // the name server gave no answer in time
    NameUnknown,   // the name does not resolve; Detail: the resolver's words
    Refused,       // nobody listens there
    TimedOut,      // no answer to the connection in time
    Other          // Detail: the system's words
  };
  TFailure Failure = TFailure::None;
  std::string Detail;
  std::unique_ptr<TNetSocket> Socket;

  static TNetConnect Failed(TFailure failure, std::string detail = {}) {
    TNetConnect result;
    result.Failure = failure;
    result.Detail = std::move(detail);
    return result;
  }
};

class TNetwork {
public:
  virtual ~TNetwork() = default;
  // Resolves address.Host and connects to the first of its addresses that
  // takes the connection, all within `within`, asking `stopped` every few
  // tens of milliseconds. The socket is tuned so that a link that stops
  // carrying anything is found dead after about `deadLink`, and small
  // writes go out at once.
  virtual TNetConnect Connect(const TRfc2217Address& address, std::chrono::milliseconds within,
                              std::chrono::seconds deadLink, const std::function<bool()>& stopped) = 0;
};
