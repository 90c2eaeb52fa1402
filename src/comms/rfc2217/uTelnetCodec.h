#pragma once
// The telnet side of a network serial port (RFC 854/855 framing, RFC 2217's
// com-port option), on bytes alone: received bytes go in, and the data, the
// server's com-port messages and the answers owed to the server come out.
// No socket is touched here, so every split of the stream can be tested.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace Telnet {
inline constexpr uint8_t Se = 240;
inline constexpr uint8_t Sb = 250;
inline constexpr uint8_t Will = 251;
inline constexpr uint8_t Wont = 252;
inline constexpr uint8_t Do = 253;
inline constexpr uint8_t Dont = 254;
inline constexpr uint8_t Iac = 255;

inline constexpr uint8_t OptBinary = 0;
inline constexpr uint8_t OptSuppressGoAhead = 3;
inline constexpr uint8_t OptComPort = 44;
}  // namespace Telnet

namespace ComPort {
// Commands from the client; the server answers each with its code + 100,
// carrying the value now in force.
inline constexpr uint8_t SetBaudRate = 1;
inline constexpr uint8_t SetDataSize = 2;
inline constexpr uint8_t SetParity = 3;
inline constexpr uint8_t SetStopSize = 4;
inline constexpr uint8_t SetControl = 5;
inline constexpr uint8_t NotifyLineState = 6;
inline constexpr uint8_t NotifyModemState = 7;
inline constexpr uint8_t SetLineStateMask = 10;
inline constexpr uint8_t SetModemStateMask = 11;
inline constexpr uint8_t PurgeData = 12;
inline constexpr uint8_t ServerOffset = 100;

// SET-PARITY values.
inline constexpr uint8_t ParityNone = 1;
inline constexpr uint8_t ParityOdd = 2;
inline constexpr uint8_t ParityEven = 3;
inline constexpr uint8_t ParityMark = 4;
inline constexpr uint8_t ParitySpace = 5;
// SET-STOPSIZE values.
inline constexpr uint8_t StopOne = 1;
inline constexpr uint8_t StopTwo = 2;
inline constexpr uint8_t StopOneAndHalf = 3;
// SET-CONTROL values.
inline constexpr uint8_t FlowNone = 1;
inline constexpr uint8_t FlowXonXoff = 2;
inline constexpr uint8_t FlowHardware = 3;
inline constexpr uint8_t DtrOn = 8;
inline constexpr uint8_t DtrOff = 9;
inline constexpr uint8_t RtsOn = 11;
inline constexpr uint8_t RtsOff = 12;
inline constexpr uint8_t FlowDcd = 17;
inline constexpr uint8_t FlowDtr = 18;
inline constexpr uint8_t FlowDsr = 19;
// NOTIFY-LINESTATE bits.
inline constexpr uint8_t LineOverrun = 0x02;
inline constexpr uint8_t LineParity = 0x04;
inline constexpr uint8_t LineFraming = 0x08;
inline constexpr uint8_t LineBreak = 0x10;
// NOTIFY-MODEMSTATE bits (the upper four are the lines, as in the modem
// status word; the lower four their changes).
inline constexpr uint8_t ModemCts = 0x10;
inline constexpr uint8_t ModemDsr = 0x20;
inline constexpr uint8_t ModemDeltaCts = 0x01;
inline constexpr uint8_t ModemDeltaDsr = 0x02;
// PURGE-DATA values.
inline constexpr uint8_t PurgeReceive = 1;
inline constexpr uint8_t PurgeTransmit = 2;
inline constexpr uint8_t PurgeBoth = 3;
}  // namespace ComPort

// One com-port subnegotiation from the server: its code and value bytes,
// and where it came in the data: after the first At bytes that the same
// Receive call gave out (a purge's answer splits data in two).
struct TComPortMessage {
  uint8_t Command = 0;
  std::string Value;
  size_t At = 0;
  bool operator==(const TComPortMessage&) const = default;
};

class TTelnetCodec {
public:
  enum class TOption { No, Asked, Yes };

  // What a client opens with: binary both ways, no go-ahead both ways, and
  // the com-port option offered.
  std::string Start();

  // Takes the next received bytes, split anywhere: data goes to data, the
  // answers owed to the server to reply, com-port messages to messages.
  void Receive(std::span<const uint8_t> bytes, std::string& data, std::string& reply,
               std::vector<TComPortMessage>& messages);

  // Data for the wire: every 0xFF doubled.
  static void EncodeData(std::span<const uint8_t> bytes, std::string& out);
  // A com-port command carrying value (0xFF doubled inside as well).
  static std::string ComPortCommand(uint8_t command, std::span<const uint8_t> value);
  static std::string ComPortCommand(uint8_t command, uint8_t value) { return ComPortCommand(command, {&value, 1}); }

  // Our side of an option (we WILL) and the server's (it WILLs).
  TOption Local(uint8_t option) const { return FLocal[option]; }
  TOption Remote(uint8_t option) const { return FRemote[option]; }
  bool ComPortAgreed() const { return FLocal[Telnet::OptComPort] == TOption::Yes; }
  // The server answered the com-port offer with DONT.
  bool ComPortRefused() const { return FComPortRefused; }

  // A subnegotiation is cut off at this length; the rest is dropped.
  static constexpr size_t MaxSubnegotiation = 64;

private:
  enum class TState { Data, Iac, Verb, SbOption, SbData, SbIac };

  void Negotiate(uint8_t verb, uint8_t option, std::string& reply);
  void EndSubnegotiation(size_t at, std::vector<TComPortMessage>& messages);

  TState FState = TState::Data;
  uint8_t FVerb = 0;
  uint8_t FSbOption = 0;
  std::string FSbValue;
  TOption FLocal[256] = {};
  TOption FRemote[256] = {};
  bool FComPortRefused = false;
};
