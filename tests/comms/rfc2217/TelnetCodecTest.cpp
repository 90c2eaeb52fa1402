// The telnet codec on bytes: every stream is fed whole, cut in two at each
// byte boundary, and byte by byte, and must come out the same each way.

#include "uTelnetCodec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

std::string B(std::initializer_list<int> values) {
  std::string s;
  for (const int v : values) s.push_back(static_cast<char>(v));
  return s;
}

constexpr int Iac = 255, Dont = 254, Do = 253, Wont = 252, Will = 251, Sb = 250, Se = 240;

struct TOut {
  std::string Data;
  std::string Reply;
  std::vector<TComPortMessage> Messages;  // At counted from the start of the stream's data
  bool Agreed = false;
  bool Refused = false;
  bool operator==(const TOut&) const = default;
};

void PrintTo(const TOut& out, std::ostream* os) {
  const auto hex = [os](const std::string& s) {
    for (const char c : s) *os << std::hex << (static_cast<int>(c) & 0xFF) << ' ';
  };
  *os << "data ";
  hex(out.Data);
  *os << "| reply ";
  hex(out.Reply);
  *os << "| " << out.Messages.size() << " messages";
  for (const auto& m : out.Messages) {
    *os << " {" << std::dec << int{m.Command} << " at " << m.At << ": ";
    hex(m.Value);
    *os << "}";
  }
  *os << std::dec << " | agreed " << out.Agreed << " refused " << out.Refused;
}

// Feeds stream in pieces ending at each cut, after the client's opening
// when start is set.
TOut Feed(const std::string& stream, const std::vector<size_t>& cuts, bool start) {
  TTelnetCodec codec;
  if (start) codec.Start();
  TOut out;
  size_t from = 0;
  for (size_t cut : cuts) {
    std::vector<TComPortMessage> messages;
    const size_t before = out.Data.size();
    codec.Receive({reinterpret_cast<const uint8_t*>(stream.data()) + from, cut - from}, out.Data, out.Reply, messages);
    for (auto& m : messages) {
      m.At += before;
      out.Messages.push_back(m);
    }
    from = cut;
  }
  out.Agreed = codec.ComPortAgreed();
  out.Refused = codec.ComPortRefused();
  return out;
}

// Every way of cutting stream that the test tries.
std::vector<std::vector<size_t>> Cuttings(size_t size) {
  std::vector<std::vector<size_t>> all{{size}};
  for (size_t i = 1; i < size; ++i) all.push_back({i, size});
  std::vector<size_t> each;
  for (size_t i = 1; i <= size; ++i) each.push_back(i);
  all.push_back(each);
  return all;
}

TEST(TelnetCodec, ReceivedStreamsAtEverySplit) {
  struct Case {
    const char* Name;
    bool Start;  // the client has sent its opening
    std::string Stream;
    TOut Expected;
  };
  const std::string longValue(63, 'a');
  const Case cases[] = {
      {"doubled 0xFF in data is one data byte",
       false,
       "A" + B({Iac, Iac}) + "B" + B({Iac, Iac}),
       {"A\xFF"
        "B\xFF",
        "",
        {},
        false,
        false}},
      // What one terminal server sends on connecting: it asks us to echo,
      // which a serial port must not; everything else was already asked for.
      {"server's opening after ours",
       true,
       B({Iac, Will, 3, Iac, Do, 3, Iac, Will, 1, Iac, Dont, 1, Iac, Do, 0, Iac, Will, 0, Iac, Do, 44}),
       {"", B({Iac, Dont, 1}), {}, true, false}},
      {"server asks first: each is agreed once",
       false,
       B({Iac, Do, 0, Iac, Will, 0, Iac, Do, 3, Iac, Will, 3, Iac, Do, 44, Iac, Do, 44}),
       {"", B({Iac, Will, 0, Iac, Do, 0, Iac, Will, 3, Iac, Do, 3, Iac, Will, 44}), {}, true, false}},
      {"unknown options are refused, refusals of them not answered",
       false,
       B({Iac, Do, 24, Iac, Will, 31, Iac, Wont, 5, Iac, Dont, 24, Iac, Do, 1}),
       {"", B({Iac, Wont, 24, Iac, Dont, 31, Iac, Wont, 1}), {}, false, false}},
      {"com-port option refused", true, B({Iac, Dont, 44}), {"", "", {}, false, true}},
      {"binary turned off after being agreed is acknowledged",
       true,
       B({Iac, Do, 0, Iac, Will, 0, Iac, Wont, 0, Iac, Dont, 0}),
       {"", B({Iac, Dont, 0, Iac, Wont, 0}), {}, false, false}},
      {"com-port messages between data, 0xFF undoubled",
       true,
       "ab" + B({Iac, Sb, 44, 101, 0, 1, Iac, Iac, 0, Iac, Se}) + "cd" + B({Iac, Sb, 44, 107, 0x30, Iac, Se}),
       {"abcd", "", {{101, B({0, 1, 0xFF, 0}), 2}, {107, B({0x30}), 4}}, false, false}},
      {"other subnegotiations and commands carry nothing",
       false,
       B({Iac, Sb, 24, 1, Iac, Se, Iac, 241, Iac, 249}) + "x",
       {"x", "", {}, false, false}},
      {"subnegotiation without its end is ended by the next command",
       false,
       B({Iac, Sb, 44, 107, 0x30, Iac, Will, 3}) + "y",
       {"y", B({Iac, Do, 3}), {{107, B({0x30}), 0}}, false, false}},
      {"overlong subnegotiation is cut",
       false,
       B({Iac, Sb, 44, 106}) + std::string(100, 'a') + B({Iac, Se}) + "z",
       {"z", "", {{106, longValue, 0}}, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    for (const auto& cuts : Cuttings(c.Stream.size())) {
      SCOPED_TRACE(::testing::PrintToString(cuts));
      EXPECT_EQ(Feed(c.Stream, cuts, c.Start), c.Expected);
    }
  }
}

TEST(TelnetCodec, DataAndCommandsGoOutWith0xFFDoubled) {
  struct Case {
    std::string Bytes;
    std::string Wire;
  };
  const Case cases[] = {
      {"", ""},
      {"KVOT", "KVOT"},
      {B({0xFF}), B({0xFF, 0xFF})},
      {B({'a', 0xFF, 0xFF, 0xFE}), B({'a', 0xFF, 0xFF, 0xFF, 0xFF, 0xFE})},
  };
  for (const Case& c : cases) {
    std::string wire;
    TTelnetCodec::EncodeData({reinterpret_cast<const uint8_t*>(c.Bytes.data()), c.Bytes.size()}, wire);
    EXPECT_EQ(wire, c.Wire);
  }
  const uint8_t baud[] = {0, 1, 0xFF, 0};
  EXPECT_EQ(TTelnetCodec::ComPortCommand(1, baud), B({Iac, Sb, 44, 1, 0, 1, Iac, Iac, 0, Iac, Se}));

  // Every byte value goes out and comes back whole, however it is cut.
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(255 - i));
  std::string wire;
  TTelnetCodec::EncodeData({reinterpret_cast<const uint8_t*>(all.data()), all.size()}, wire);
  EXPECT_EQ(wire.size(), 257u);
  for (const auto& cuts : Cuttings(wire.size())) EXPECT_EQ(Feed(wire, cuts, false).Data, all);

  // And the opening asks for binary and no go-ahead both ways, and offers
  // the com-port option.
  TTelnetCodec codec;
  EXPECT_EQ(codec.Start(), B({Iac, Will, 0, Iac, Do, 0, Iac, Will, 3, Iac, Do, 3, Iac, Will, 44}));
  EXPECT_EQ(codec.Local(44), TTelnetCodec::TOption::Asked);
}

}  // namespace
