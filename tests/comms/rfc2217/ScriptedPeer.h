#pragma once
// The server's side of the telnet com-port option for the tests, without
// a socket: the script, its parser, and the bytes a server sends. The
// loopback server and the fake network both play it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// What a scripted terminal server does.
struct TServerScript {
  bool Negotiate = true;       // answer the telnet options at all
  bool RefuseComPort = false;  // answer the com-port offer with DONT
  bool RefuseBinary = false;   // refuse binary transmission both ways
  bool AnswerSettings = true;  // answer each com-port command with its value
  bool AnswerPurges = true;    // answer PURGE-DATA (when it answers settings)
  uint32_t AnswerBaud = 0;     // when set, the speed the server claims to keep
  // Other com-port commands answered with another value: code, value.
  std::vector<std::pair<uint8_t, std::string>> Keep;
  std::string BeforePurgeAnswer;  // data still on its way when a purge is answered
  // When set: on connecting, the server agrees to everything at once,
  // sends this text and resets the connection (ser2net when its device
  // cannot be opened), or closes it when FailureCloses (ser2net when
  // another connection holds its port: "Port already in use").
  std::string FailureText;
  bool FailureCloses = false;
  std::string OnData;  // sent as data for each "KVOT" the client sends
};

// The server's side of the telnet com-port option without a socket: it
// takes what the client sent, records its commands and data, and gives
// the answers the script calls for. Its own telnet parser is written apart
// from the client's on purpose. Safe to ask from any thread.
class TScriptedPeer {
public:
  using TScript = TServerScript;
  using TCommand = std::pair<uint8_t, std::string>;  // code and value, as the client sent them

  explicit TScriptedPeer(TScript script) : FScript(std::move(script)) {}
  const TScript& Script() const { return FScript; }

  // A new connection: the parser starts afresh.
  void Restart();
  // Takes bytes the client sent; the answers to send back.
  std::string Take(const uint8_t* bytes, size_t n);
  // What a failing server (FailureText) sends once the client has spoken.
  std::string FailureOpening() const;

  std::vector<TCommand> Commands();
  std::string Data();
  // Byte sequences no telnet peer may send (a command inside a doubled
  // 0xFF or a subnegotiation, an IAC before a byte that is no command),
  // as the parser found them.
  int Violations();
  // How many bytes the client has sent in all.
  size_t Heard();
  // Waits up to 5 s for what the client sent to satisfy done; false if it
  // did not.
  bool WaitFor(const std::function<bool(const std::vector<TCommand>&, const std::string&)>& done);
  // Waits up to 5 s for a client to send anything: it is connected, and
  // waits for the server.
  bool WaitForClient();

private:
  TScript FScript;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::vector<TCommand> FCommands;
  std::string FData;
  int FViolations = 0;
  size_t FHeard = 0;
  size_t FQueriesFrom = 0;  // where the next "KVOT" is looked for in FData

  // The parser's state (the taker's thread only).
  enum class TState { Data, Iac, Verb, SbOption, SbData, SbIac } FState = TState::Data;
  uint8_t FVerb = 0;
  std::string FSb;
};

// Telnet's bytes as the server sends them: data with 0xFF doubled, and a
// com-port message (a server code, 100 and up) with its value.
std::string TelnetData(const std::string& data);
std::string ComPortMessage(uint8_t serverCode, const std::string& value);

// The com-port commands of one code, in the order sent.
std::vector<std::string> ValuesOf(const std::vector<TScriptedPeer::TCommand>& commands, uint8_t code);

// `piece` `times` over, for the floods a test has the server send.
inline std::string Repeat(const std::string& piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}
