#pragma once
// A small terminal server for the tests: a thread on a loopback socket that
// plays the server side of the telnet com-port option as a script says,
// records what the client sent, and sends what the test asks for. Its own
// telnet parser is written apart from the client's on purpose.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class TScriptedServer {
public:
  struct TScript {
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
    // cannot be opened).
    std::string FailureText;
    std::string OnData;  // sent as data for each "KVOT" the client sends
  };
  using TCommand = std::pair<uint8_t, std::string>;  // code and value, as the client sent them

  explicit TScriptedServer(TScript script);
  ~TScriptedServer();
  TScriptedServer(const TScriptedServer&) = delete;
  TScriptedServer& operator=(const TScriptedServer&) = delete;

  uint16_t Port() const { return FPort; }
  std::string Mapping() const { return "rfc2217://127.0.0.1:" + std::to_string(FPort); }

  // Sent to the client once it is connected, in the order asked.
  void SendRaw(std::string bytes);
  void SendData(const std::string& data);  // 0xFF doubled
  void Notify(uint8_t serverCode, uint8_t value);
  // Ends the connection: an orderly close, or a reset.
  void Drop(bool reset);
  // Stops or starts taking what the client sends, in order with the rest.
  void PauseReading(bool paused);

  std::vector<TCommand> Commands();
  std::string Data();
  // Byte sequences no telnet peer may send (a command inside a doubled
  // 0xFF or a subnegotiation, an IAC before a byte that is no command),
  // as the server's parser found them.
  int Violations();
  // Waits up to 5 s for what the client sent to satisfy done; false if it
  // did not.
  bool WaitFor(const std::function<bool(const std::vector<TCommand>&, const std::string&)>& done);

private:
  struct TAction {
    enum { Send, Close, Reset, Pause, Resume } Kind;
    std::string Bytes;
  };
  void Run();
  void Serve(int fd);
  void Parse(int fd, const uint8_t* bytes, size_t n);
  void Post(TAction action);

  TScript FScript;
  uint16_t FPort = 0;
  int FListen = -1;
  int FWake[2] = {-1, -1};
  std::thread FThread;
  std::mutex FMutex;
  std::condition_variable FChanged;
  std::deque<TAction> FActions;
  std::vector<TCommand> FCommands;
  std::string FData;
  int FViolations = 0;
  size_t FQueriesFrom = 0;  // where the next "KVOT" is looked for in FData
  bool FStop = false;
  bool FPaused = false;

  // The parser's state (server thread only).
  enum class TState { Data, Iac, Verb, SbOption, SbData, SbIac } FState = TState::Data;
  uint8_t FVerb = 0;
  std::string FSb;
};

// The com-port commands of one code, in the order sent.
std::vector<std::string> ValuesOf(const std::vector<TScriptedServer::TCommand>& commands, uint8_t code);

// `piece` `times` over, for the floods a test has the server send.
inline std::string Repeat(const std::string& piece, size_t times) {
  std::string s;
  s.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) s += piece;
  return s;
}
