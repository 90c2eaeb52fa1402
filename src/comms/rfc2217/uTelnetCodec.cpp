/*
 * Translates between the telnet byte stream and the data, option negotiation and com-port messages
 * carried in it. Start marks the options it requests as Asked, so that when Receive passes the
 * server's answers to Negotiate they settle the option without another reply. Receive is a state
 * machine fed byte by byte; its state is kept between calls, so a sequence may be split anywhere
 * across two reads. Nothing is sent from here: the caller gets the bytes and must send them.
 */
#include "uTelnetCodec.h"

using namespace Telnet;

namespace {
bool WeOffer(uint8_t option) { return option == OptBinary || option == OptSuppressGoAhead || option == OptComPort; }
// The com-port option is missing here because only our side offers it: a server's own WILL for it
// is answered with DONT.
bool WeAccept(uint8_t option) { return option == OptBinary || option == OptSuppressGoAhead; }

void Command(std::string& out, uint8_t verb, uint8_t option) {
  out.push_back(static_cast<char>(Iac));
  out.push_back(static_cast<char>(verb));
  out.push_back(static_cast<char>(option));
}
}  // namespace

std::string TTelnetCodec::Start() {
  std::string out;
  for (const uint8_t option : {OptBinary, OptSuppressGoAhead}) {
    FLocal[option] = TOption::Asked;
    FRemote[option] = TOption::Asked;
    Command(out, Will, option);
    Command(out, Do, option);
  }
  FLocal[OptComPort] = TOption::Asked;
  Command(out, Will, OptComPort);
  return out;
}

void TTelnetCodec::EncodeData(std::span<const uint8_t> bytes, std::string& out) {
  for (const uint8_t b : bytes) {
    out.push_back(static_cast<char>(b));
    // An undoubled 0xFF would be read as the start of a command: 41 FF 42 goes out as 41 FF FF 42.
    if (b == Iac) out.push_back(static_cast<char>(Iac));
  }
}

std::string TTelnetCodec::ComPortCommand(uint8_t command, std::span<const uint8_t> value) {
  std::string out{static_cast<char>(Iac), static_cast<char>(Sb), static_cast<char>(OptComPort),
                  static_cast<char>(command)};
  // Only the value is doubled, so a four-byte value of 255 ends in FF FF; the command byte must
  // not itself be 0xFF.
  EncodeData(value, out);
  out.push_back(static_cast<char>(Iac));
  out.push_back(static_cast<char>(Se));
  return out;
}

// Answers each request once, and only when it changes something, so two
// sides that both ask at once settle without a loop; what we do not
// support is refused.
void TTelnetCodec::Negotiate(uint8_t verb, uint8_t option, std::string& reply) {
  // DO and DONT concern our side of an option, WILL and WONT the server's; each side has its own
  // state.
  const bool local = verb == Do || verb == Dont;
  TOption& state = local ? FLocal[option] : FRemote[option];
  const bool supported = local ? WeOffer(option) : WeAccept(option);
  const uint8_t yes = local ? Will : Do;
  const uint8_t no = local ? Wont : Dont;
  if (verb == Do || verb == Will) {
    if (!supported) {
      Command(reply, no, option);
      return;
    }
    if (state == TOption::No) Command(reply, yes, option);
    state = TOption::Yes;
    return;
  }
  // DONT or WONT: the option is off, whatever it was.
  if (state == TOption::Yes) Command(reply, no, option);
  // Tested before the state is overwritten: a DONT counts as a refusal after Asked or Yes, but not
  // when the option was already off.
  if (local && option == OptComPort && state != TOption::No) FComPortRefused = true;
  state = TOption::No;
}

void TTelnetCodec::EndSubnegotiation(size_t at, std::vector<TComPortMessage>& messages) {
  if (FSbOption == OptComPort && !FSbValue.empty()) {
    messages.push_back({static_cast<uint8_t>(FSbValue[0]), FSbValue.substr(1), at});
  }
  FSbValue.clear();
  FState = TState::Data;
}

void TTelnetCodec::Receive(std::span<const uint8_t> bytes, std::string& data, std::string& reply,
                           std::vector<TComPortMessage>& messages) {
  // The caller's string may already hold bytes, so message positions count from here.
  const size_t dataStart = data.size();
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t b = bytes[i];
    switch (FState) {
      case TState::Data:
        if (b == Iac) {
          FState = TState::Iac;
        } else {
          data.push_back(static_cast<char>(b));
        }
        break;
      case TState::Iac:
        FState = TState::Data;
        if (b == Iac) {
          data.push_back(static_cast<char>(Iac));
        } else if (b >= Will && b <= Dont) {
          FVerb = b;
          FState = TState::Verb;
        } else if (b == Sb) {
          FState = TState::SbOption;
        }
        // Any other command (no-op, go-ahead, a stray end of
        // subnegotiation) carries nothing for a serial port.
        break;
      case TState::Verb:
        Negotiate(FVerb, b, reply);
        FState = TState::Data;
        break;
      case TState::SbOption:
        FSbOption = b;
        FSbValue.clear();
        FState = TState::SbData;
        break;
      case TState::SbData:
        if (b == Iac) {
          FState = TState::SbIac;
        } else if (FSbValue.size() < MaxSubnegotiation) {
          // Bytes past the bound are dropped but the sequence is still followed to its end, so the
          // message arrives cut short and the stream stays in step.
          FSbValue.push_back(static_cast<char>(b));
        }
        break;
      case TState::SbIac:
        if (b == Iac) {
          if (FSbValue.size() < MaxSubnegotiation) FSbValue.push_back(static_cast<char>(Iac));
          FState = TState::SbData;
        } else {
          // SE ends it; a server that forgot the SE has started another
          // command, which is taken as such.
          EndSubnegotiation(data.size() - dataStart, messages);
          if (b != Se) {
            // Set after EndSubnegotiation, which resets the state to Data. Stepping back rereads
            // this byte as a command; at index 0 the unsigned wrap is undone by the loop's
            // increment.
            FState = TState::Iac;
            --i;
          }
        }
        break;
    }
  }
}
