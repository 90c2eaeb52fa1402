// Arbitrary bytes from a terminal server, cut into chunks of varying size
// as successive reads would take them, through the telnet codec's receive
// path. Besides the sanitizers' checks it aborts when the codec's data,
// com-port messages, owed answers or option states differ from a second
// reading of the stream written here on its own: a scanner over the whole
// input with look-ahead, sharing no code (and not the state machine's
// shape) with the codec, so a slip at a chunk boundary or in the escape
// rules cannot hide behind the same slip in its check. What comes out is
// also held to the input's size, so no stream makes the codec grow.

#include "FuzzChunks.h"
#include "uTelnetCodec.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The telnet bytes, spelled out again rather than taken from the codec.
constexpr uint8_t kIac = 0xFF, kSb = 0xFA, kSe = 0xF0, kWill = 0xFB, kWont = 0xFC, kDo = 0xFD, kDont = 0xFE;
constexpr uint8_t kBinary = 0, kNoGoAhead = 3, kComPort = 44;
// A subnegotiation's value (its command byte included) is kept up to this
// many bytes; the rest is dropped.
constexpr size_t kSubnegotiationCut = 64;

// The bytes after the first, cut as successive reads would take them: the
// first byte seeds the run of chunk sizes and sets how large they tend to
// be (1 to 128 bytes). Its low bit says whether the client opened with its
// own offers first, as the port does, or the server speaks first.
std::vector<std::span<const uint8_t>> Chunks(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  return FuzzChunks(data, size, 1 + (data[0] >> 1) % 128u);
}

struct TMessage {
  uint8_t Command;
  std::string Value;
  size_t At;  // data bytes delivered before it, counted from the start
  bool operator==(const TMessage&) const = default;
};

// The stream read as a whole. Data is every byte outside a command, IAC IAC
// being one 0xFF. IAC WILL/WONT/DO/DONT takes the next byte as its option.
// IAC SB takes the next byte as its option, then a value up to IAC SE (IAC
// IAC inside being one 0xFF); an IAC followed by anything else also ends
// it, and that IAC then starts the next command. Any other IAC x is
// skipped. A sequence the input stops in the middle of yields nothing.
struct TReading {
  std::string Data;
  std::vector<std::pair<uint8_t, uint8_t>> Negotiations;  // verb, option
  std::vector<TMessage> Messages;                         // com-port subnegotiations with a value
};

TReading ReadWhole(std::span<const uint8_t> in) {
  TReading r;
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    if (in[i] != kIac) {
      r.Data.push_back(static_cast<char>(in[i++]));
      continue;
    }
    if (i + 1 >= n) break;
    const uint8_t verb = in[i + 1];
    if (verb == kIac) {
      r.Data.push_back(static_cast<char>(kIac));
      i += 2;
    } else if (verb >= kWill && verb <= kDont) {
      if (i + 2 >= n) break;
      r.Negotiations.emplace_back(verb, in[i + 2]);
      i += 3;
    } else if (verb == kSb) {
      if (i + 2 >= n) break;
      const uint8_t option = in[i + 2];
      std::string value;
      const auto keep = [&value](uint8_t b) {
        if (value.size() < kSubnegotiationCut) value.push_back(static_cast<char>(b));
      };
      size_t j = i + 3;
      size_t next = 0;  // where reading goes on once the subnegotiation is over; 0: it never ended
      while (j < n) {
        if (in[j] != kIac) {
          keep(in[j++]);
        } else if (j + 1 >= n) {
          break;
        } else if (in[j + 1] == kIac) {
          keep(kIac);
          j += 2;
        } else {
          next = in[j + 1] == kSe ? j + 2 : j;
          break;
        }
      }
      if (next == 0) break;
      if (option == kComPort && !value.empty()) {
        r.Messages.push_back({static_cast<uint8_t>(value[0]), value.substr(1), r.Data.size()});
      }
      i = next;
    } else {
      i += 2;
    }
  }
  return r;
}

// The client's side of option negotiation, as the codec documents it: it
// wants binary and no go-ahead both ways and offers the com-port option;
// it refuses everything else; it answers a request only when the request
// changes the option's state, so two sides asking at once settle.
enum class TState { No, Asked, Yes };

struct TOptions {
  std::array<TState, 256> Ours{}, Theirs{};
  bool ComPortRefused = false;
  std::string Answers;

  void Opened() {
    for (const uint8_t o : {kBinary, kNoGoAhead}) Ours[o] = Theirs[o] = TState::Asked;
    Ours[kComPort] = TState::Asked;
  }

  void Answer(uint8_t verb, uint8_t option) {
    Answers.push_back(static_cast<char>(kIac));
    Answers.push_back(static_cast<char>(verb));
    Answers.push_back(static_cast<char>(option));
  }

  void Request(uint8_t verb, uint8_t option) {
    if (verb == kDo) {
      const bool offered = option == kBinary || option == kNoGoAhead || option == kComPort;
      if (!offered) return Answer(kWont, option);
      if (Ours[option] == TState::No) Answer(kWill, option);
      Ours[option] = TState::Yes;
    } else if (verb == kWill) {
      const bool wanted = option == kBinary || option == kNoGoAhead;
      if (!wanted) return Answer(kDont, option);
      if (Theirs[option] == TState::No) Answer(kDo, option);
      Theirs[option] = TState::Yes;
    } else if (verb == kDont) {
      if (Ours[option] == TState::Yes) Answer(kWont, option);
      if (option == kComPort && Ours[option] != TState::No) ComPortRefused = true;
      Ours[option] = TState::No;
    } else {
      if (Theirs[option] == TState::Yes) Answer(kDont, option);
      Theirs[option] = TState::No;
    }
  }
};

TState Of(TTelnetCodec::TOption option) {
  switch (option) {
    case TTelnetCodec::TOption::Asked: return TState::Asked;
    case TTelnetCodec::TOption::Yes: return TState::Yes;
    default: return TState::No;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool opened = (data[0] & 1) != 0;
  const std::vector<std::span<const uint8_t>> chunks = Chunks(data, size);

  TTelnetCodec codec;
  if (opened) codec.Start();
  std::string got;
  std::string answers;
  std::vector<TMessage> messages;
  for (const std::span<const uint8_t> chunk : chunks) {
    std::string part;
    std::string reply;
    std::vector<TComPortMessage> received;
    codec.Receive(chunk, part, reply, received);
    // One call gives out no more than it was given: at most a data byte
    // per byte, a three-byte answer per completed request, and one message
    // per completed subnegotiation, each placed within this call's data.
    Check(part.size() <= chunk.size());
    Check(reply.size() <= 3 * chunk.size());
    Check(received.size() <= chunk.size());
    size_t before = 0;
    for (const TComPortMessage& m : received) {
      Check(m.At >= before && m.At <= part.size());
      Check(m.Value.size() < kSubnegotiationCut);
      before = m.At;
      messages.push_back({m.Command, m.Value, got.size() + m.At});
    }
    got += part;
    answers += reply;
  }

  const TReading expected = ReadWhole({data + 1, size - 1});
  Check(got == expected.Data);
  Check(messages == expected.Messages);

  TOptions options;
  if (opened) options.Opened();
  for (const auto& [verb, option] : expected.Negotiations) options.Request(verb, option);
  Check(answers == options.Answers);
  Check(codec.ComPortRefused() == options.ComPortRefused);
  for (int o = 0; o < 256; ++o) {
    Check(Of(codec.Local(static_cast<uint8_t>(o))) == options.Ours[static_cast<size_t>(o)]);
    Check(Of(codec.Remote(static_cast<uint8_t>(o))) == options.Theirs[static_cast<size_t>(o)]);
  }
  Check(codec.ComPortAgreed() == (options.Ours[kComPort] == TState::Yes));
  return 0;
}
