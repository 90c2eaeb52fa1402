#include "HookClock.h"
#include "LockProbe.h"
#include "ScriptedComms.h"
#include "uProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string_view>
#include <thread>
#include <vector>

namespace {

const std::string Reply = "S= 12345\r\nV= 2.04\r\nM= HB1\r\nC= 19200\r\nD= 96E7\r\nB= 0\r\n";
const TDeviceStatus Full{"12345", "2.04", "HB1", "19200", "96E7", "0"};

struct ReaderFixture : ::testing::Test {
  TManualClock Clock{1'000'000};  // 1 s after the clock's origin
  TScriptedPlatform Platform{Clock};
  TScriptedLine& Script = Platform.Line;
  TCommPort Port{Platform};
  TDeviceProtocol Protocol{Port, Clock};

  void SetUp() override {
    Port.SetPortNumber(1);
    Port.SetBaudRate(19200);
    ASSERT_TRUE(Port.Open());
  }
  uint64_t StartMs = 1000;
  uint64_t ElapsedMs() { return Clock.NowMicros() / 1000 - StartMs; }
  void At(uint64_t ms, std::string bytes) { Script.At(StartMs + ms, std::move(bytes)); }
};

// What a test asks of the watched line: a look at every driver call, and
// noise (framing errors) reported by every error check within a stretch
// of time, each check taking some time of its own.
struct TLineWatch {
  std::function<void(std::string_view call)> OnCall;
  uint64_t NoiseFromMicros = 0, NoiseUntilMicros = 0;
  uint64_t CheckMicros = 0;
  bool InDriver = false;  // a driver call is running (it may ask the time itself)
};

// The scripted line's device with a watcher in front of it.
class TWatchedDevice final : public TDeviceRelay {
  template <typename F>
  auto Call(std::string_view name, F&& forward) {
    if (W.OnCall) W.OnCall(name);
    W.InDriver = true;
    auto result = forward();
    W.InDriver = false;
    return result;
  }

public:
  TWatchedDevice(std::unique_ptr<TCommDevice> inner, TLineWatch& watch, THookClock& clock)
      : TDeviceRelay(std::move(inner)), W(watch), FClock(clock) {}
  bool Setup(uint32_t in, uint32_t out) override {
    return Call("Setup", [&] { return Inner().Setup(in, out); });
  }
  bool SetTimeouts(const TCommTimeouts& t) override {
    return Call("SetTimeouts", [&] { return Inner().SetTimeouts(t); });
  }
  bool GetState(TCommState& s) override {
    return Call("GetState", [&] { return Inner().GetState(s); });
  }
  bool SetState(const TCommState& s) override {
    return Call("SetState", [&] { return Inner().SetState(s); });
  }
  bool Escape(TEscape f) override {
    return Call("Escape", [&] { return Inner().Escape(f); });
  }
  bool Purge(uint32_t flags) override {
    return Call("Purge", [&] { return Inner().Purge(flags); });
  }
  bool ClearError(uint32_t& errors, TComStat& stat) override {
    return Call("ClearError", [&] {
      const bool ok = Inner().ClearError(errors, stat);
      const uint64_t now = FClock.NowMicros();
      if (now >= W.NoiseFromMicros && now < W.NoiseUntilMicros) errors |= CommBits::CeFrame;
      FClock.Advance(W.CheckMicros);
      return ok;
    });
  }
  bool GetModemStatus(uint32_t& status) override {
    return Call("GetModemStatus", [&] { return Inner().GetModemStatus(status); });
  }
  TIoStatus Write(const uint8_t* b, uint32_t n, uint32_t& written, TCommEvent& done) override {
    return Call("Write", [&] { return Inner().Write(b, n, written, done); });
  }
  TIoStatus Read(uint8_t* b, uint32_t n, uint32_t& read, TCommEvent& done) override {
    return Call("Read", [&] { return Inner().Read(b, n, read, done); });
  }
  bool Close() override {
    return Call("Close", [&] { return Inner().Close(); });
  }
  void WaitForInput(uint32_t ms) override {
    Call("WaitForInput", [&] {
      Inner().WaitForInput(ms);
      return true;
    });
  }

private:
  TLineWatch& W;
  THookClock& FClock;
};

// The reader on a watched line.
struct WatchedReader : ::testing::Test {
  THookClock Clock{1'000'000};
  TScriptedPlatform Scripted{Clock};
  TScriptedLine& Script = Scripted.Line;
  TLineWatch Watch;
  TRelayPlatform Platform{Scripted, [this](std::unique_ptr<TCommDevice> device) -> std::unique_ptr<TCommDevice> {
                            return std::make_unique<TWatchedDevice>(std::move(device), Watch, Clock);
                          }};
  std::unique_ptr<TCommPort> Port = std::make_unique<TCommPort>(Platform);
  TDeviceProtocol Protocol{*Port, Clock};

  void SetUp() override {
    Port->SetPortNumber(1);
    Port->SetBaudRate(19200);
    ASSERT_TRUE(Port->Open());
  }
  void TearDown() override {
    Clock.OnTime = nullptr;
    Watch.OnCall = nullptr;
  }
  void At(uint64_t ms, std::string bytes) { Script.At(1000 + ms, std::move(bytes)); }
  uint64_t ElapsedMs() const { return const_cast<THookClock&>(Clock).NowMicros() / 1000 - 1000; }
};

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

}  // namespace

TEST_F(ReaderFixture, RepliesAreReadIntoTheDeviceStatus) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::string>> chunks;  // (ms after the start, bytes)
    TDeviceStatus status;
    bool complete;
  };
  const std::string longValue(300, 'x');
  const Case cases[] = {
      {"complete", {{3, Reply}}, Full, true},
      {"in chunks under 100 ms apart",
       {{3, "S= 123"}, {90, "45\r\nV= 2.04\r"}, {180, "\nM= HB1\r\nC= 19200\r\n"}, {279, "D= 96E7\r\nB= 0\r\n"}},
       Full,
       true},
      {"no B line",
       {{3, "S= 12345\r\nV= 2.04\r\nM= HB1\r\nC= 19200\r\nD= 96E7\r\n"}},
       {"12345", "2.04", "HB1", "19200", "96E7", ""},
       false},
      {"CR alone ends a line", {{3, "S= 12345\rV= 2.04\rM= HB1\rC= 19200\rD= 96E7\rB= 0\r"}}, Full, true},
      {"LF alone joins lines",
       {{3, "S= 12345\nV= 2.04\r\nM= HB1\r\nC= 19200\r\nD= 96E7\r\nB= 0\r\n"}},
       {"12345V= 2.04", "", "HB1", "19200", "96E7", "0"},
       false},
      {"one or no character after = gives empty",
       {{3, Reply + "S=1\r\nV=\r\n"}},
       {"", "", "HB1", "19200", "96E7", "0"},
       false},
      {"lower-case and unknown letters are ignored",
       {{3, "s= lower\r\nQ= 9\r\n==x\r\nS\r\n" + Reply + "x= 1\r\n"}},
       Full,
       true},
      {"a later line overwrites", {{3, Reply + "D= 19N8\r\n"}}, {"12345", "2.04", "HB1", "19200", "19N8", "0"}, true},
      {"an over-long line is cut to 255 characters",
       {{3, "S= " + longValue + "\r\n" + Reply.substr(10)}},
       {longValue.substr(0, 252), "2.04", "HB1", "19200", "96E7", "0"},
       true},
      // A full chunk whose CRs far outnumber its LFs loses nothing.
      {"a chunk of many CRs",
       {{3, (Repeat("\r", 200) + Reply).substr(0, 240)}, {10, (Repeat("\r", 200) + Reply).substr(240)}},
       Full,
       true},
      {"Windows-1252 bytes pass through",
       {{3, "S= \xA9\x80\xFF\r\nV= 2\r\nM= H\r\nC= 1\r\nD= 19N8\r\nB= \x01\r\n"}},
       {"\xA9\x80\xFF", "2", "H", "1", "19N8", "\x01"},
       true},
      {"silent", {}, {}, false},
  };
  for (const Case& c : cases) {
    TManualClock clock{StartMs * 1000};
    TScriptedPlatform platform{clock};
    TCommPort port{platform};
    port.SetPortNumber(1);
    ASSERT_TRUE(port.Open());
    TDeviceProtocol protocol{port, clock};
    protocol.FStatus = Full;  // left over from an earlier reply
    for (const auto& [ms, bytes] : c.chunks) platform.Line.At(StartMs + ms, bytes);

    EXPECT_EQ(protocol.ReadReply(), c.complete) << c.name;
    EXPECT_EQ(protocol.FStatus, c.status) << c.name;
    EXPECT_TRUE(platform.Line.Pending.empty()) << c.name;
  }
}

TEST_F(ReaderFixture, TheWaitEndsAHundredMillisecondsAfterTheLatestChunkOrAfterTwoSecondsOfSilence) {
  EXPECT_FALSE(Protocol.ReadReply());
  EXPECT_EQ(ElapsedMs(), 2000u);

  StartMs = Clock.NowMicros() / 1000;
  At(1999, Reply);  // just inside the first wait
  EXPECT_TRUE(Protocol.ReadReply());
  EXPECT_EQ(ElapsedMs(), 1999u + 100u);

  // A steady talker with gaps under 100 ms keeps the wait going.
  StartMs = Clock.NowMicros() / 1000;
  for (int i = 0; i < 30; ++i) At(10 + 99 * i, "Z= filler\r\n");
  At(10 + 99 * 30, Reply);
  EXPECT_TRUE(Protocol.ReadReply());
  EXPECT_EQ(ElapsedMs(), 10u + 99 * 30 + 100);
}

TEST_F(ReaderFixture, OnAClosedPortTheWaitRunsItsCourseAsleep) {
  Port.Close();
  EXPECT_FALSE(Protocol.ReadReply());
  EXPECT_EQ(ElapsedMs(), 2000u);
}

TEST_F(ReaderFixture, APauseWithinAReplyEndsItAndTheRestStartsTheNextOne) {
  At(3, "S= 12345\r\nV= 2.04\r\nM= HB1\r\n");
  At(3 + 100, "C= 19200\r\nD= 96E7\r\nB= 0\r\n");
  EXPECT_FALSE(Protocol.ReadReply());
  EXPECT_EQ(Protocol.FStatus, (TDeviceStatus{"12345", "2.04", "HB1", "", "", ""}));
  EXPECT_FALSE(Protocol.ReadReply());
  EXPECT_EQ(Protocol.FStatus, (TDeviceStatus{"", "", "", "19200", "96E7", "0"}));
}

TEST_F(ReaderFixture, ADeviceThatNeverPausesIsCutOffAtTheBounds) {
  // Time bound: a line every 50 ms for a minute.
  for (int i = 0; i < 1200; ++i) At(5 + 50 * i, i == 0 ? Reply : "Z= more\r\n");
  EXPECT_TRUE(Protocol.ReadReply());
  EXPECT_GE(ElapsedMs(), TDeviceProtocol::MaxReplyMs);
  EXPECT_LT(ElapsedMs(), TDeviceProtocol::MaxReplyMs + 100);

  // Size bound: full chunks every millisecond.
  Script.Pending.clear();
  Script.Input.clear();
  StartMs = Clock.NowMicros() / 1000;
  At(1, Reply);
  for (int i = 2; i < 2000; ++i) At(i, std::string(240, 'z'));
  EXPECT_TRUE(Protocol.ReadReply());
  EXPECT_LT(ElapsedMs(), 400u);
}

TEST_F(ReaderFixture, SendTextWritesExactlyTheBytes) {
  Protocol.SendText("KVOT");
  Protocol.SendText("R");
  Protocol.SendText(std::string("\xA9\0x", 3));
  EXPECT_EQ(Script.Output, std::string("KVOTR\xA9\0x", 8));
}

TEST(DeadlineClock, ExpiresOnceReachedAlsoAcrossTheWrap) {
  struct Case {
    uint64_t startMs;
    uint32_t timeout;
    uint64_t advanceMs;
    bool expired;
  };
  const uint64_t wrap = uint64_t{1} << 32;
  const Case cases[] = {
      {1000, 100, 99, false},
      {1000, 100, 100, true},
      {wrap - 50, 100, 99, false},  // deadline lies past the wrap
      {wrap - 50, 100, 100, true},
      {wrap - 1, 2000, 2001, true},
      {1000, 0, 0, true},
      // Far past: counts as passed until the window of a quarter range.
      {1000, 0, 0x3FFFFFFE, true},
      {1000, 0, 0x3FFFFFFF, false},
  };
  for (const Case& c : cases) {
    TManualClock clock{c.startMs * 1000};
    TScriptedPlatform platform{clock};
    TCommPort port{platform};
    TDeviceProtocol protocol{port, clock};
    protocol.SetTimeout(c.timeout);
    EXPECT_EQ(protocol.FDeadline, static_cast<uint32_t>(c.startMs + c.timeout));
    clock.Advance(c.advanceMs * 1000);
    EXPECT_EQ(protocol.Expired(), c.expired) << c.startMs << " + " << c.advanceMs;
  }
}

TEST(ExtractLine, RemovesTheLineAndTheLineEndsAfterIt) {
  struct Case {
    std::string text, line, rest;
  };
  const Case cases[] = {
      {"S= 1\r\nV= 2", "S= 1", "V= 2"},
      {"S= 1\r\r\n\n\rV= 2\r\n", "S= 1", "V= 2\r\n"},
      {"\r\nS= 1", "", "S= 1"},
      {"no end", "no end", ""},
      {"", "", ""},
  };
  for (Case c : cases) {
    EXPECT_EQ(ExtractLine(c.text), c.line);
    EXPECT_EQ(c.text, c.rest);
  }
}

TEST_F(WatchedReader, ThePortIsLockedAroundEachReadAndOnlyThere) {
  At(30, Reply.substr(0, 20));
  At(80, Reply.substr(20));
  int reads = 0, freeChecks = 0;
  bool heldOutside = false;  // reported once
  const auto checkFree = [&](const char* where) {
    if (heldOutside) return;
    ++freeChecks;
    heldOutside = !OtherThreadGetsTheLock(*Port);
    EXPECT_FALSE(heldOutside) << "the lock is held " << where;
  };
  Watch.OnCall = [&](std::string_view call) {
    if (call == "Read") {
      ++reads;
      EXPECT_FALSE(OtherThreadGetsTheLock(*Port)) << "read " << reads << " without the lock";
    } else if (call == "WaitForInput") {
      checkFree("while waiting for input");
    }
  };
  // The reader's own looks at the clock lie between reads.
  Clock.OnTime = [&] {
    if (!Watch.InDriver) checkFree("outside a read");
  };
  EXPECT_TRUE(Protocol.ReadReply());
  Clock.OnTime = nullptr;
  Watch.OnCall = nullptr;
  EXPECT_EQ(reads, 2);
  EXPECT_GT(freeChecks, 4);
  checkFree("after the reply");
}

TEST_F(WatchedReader, AReadStoppedByNoiseStillRestartsTheQuietPeriod) {
  // The reply comes just before the first-byte wait runs out, with noise
  // on the line: every read is stopped until the noise has passed, 12 ms
  // later (each queue check takes a millisecond). Each stopped read counts
  // as activity, so the wait goes on and the reply is read in the end.
  At(1995, Reply);
  Watch.NoiseFromMicros = (1000 + 1995) * 1000;
  Watch.NoiseUntilMicros = (1000 + 2007) * 1000;
  Watch.CheckMicros = 1000;
  EXPECT_TRUE(Protocol.ReadReply());
  EXPECT_EQ(Protocol.FStatus, Full);
  EXPECT_GE(ElapsedMs(), 2007u + 100u);
  EXPECT_LT(ElapsedMs(), 2007u + 100u + 20u);
}

TEST_F(WatchedReader, BytesThatCameWhileTheReaderWasAwayBelongToTheReply) {
  // The reading thread is not scheduled for a while, once, on its way back
  // from a wait: the device goes on sending meanwhile, and its bytes sit in
  // the queue when the reader comes back past its deadline. The quiet
  // period is the device's silence, so they are read, and the wait goes on.
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, std::string>> chunks;  // (ms after the query, bytes)
    int stallAtWait;                                       // which wait the reader is stopped after
    uint64_t stallMs;
  };
  const Case cases[] = {
      {"in the middle of the reply",
       {{15, Reply.substr(0, 20)}, {40, Reply.substr(20, 20)}, {65, Reply.substr(40)}},
       2,
       150},
      {"before the first byte", {{1990, Reply}}, 1, 2100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script.Pending.clear();
    Script.Input.clear();
    const uint64_t start = Clock.NowMicros() / 1000;
    for (const auto& [ms, bytes] : c.chunks) Script.At(start + ms, bytes);
    int waits = 0;
    Watch.OnCall = [&](std::string_view call) {
      if (call == "WaitForInput" && ++waits == c.stallAtWait) Clock.Advance(c.stallMs * 1000);
    };
    EXPECT_TRUE(Protocol.ReadReply());
    Watch.OnCall = nullptr;
    EXPECT_EQ(Protocol.FStatus, Full);
    EXPECT_EQ(Protocol.LastComplete(), Full);
  }
}

TEST_F(ReaderFixture, ALineCutShortFillsNoFieldAndTheLastCompleteStatusIsKept) {
  At(3, Reply);
  ASSERT_TRUE(Protocol.ReadReply());
  // The device goes silent in the middle of its last line: "B= 12" came
  // only as far as "B= 1", which is not the device's value.
  StartMs = Clock.NowMicros() / 1000;
  At(3, "S= 99999\r\nV= 2.04\r\nM= XON/XOFF\r\nC= 19200\r\nD= 96E7\r\nB= 1");
  EXPECT_FALSE(Protocol.ReadReply());
  EXPECT_EQ(Protocol.FStatus, (TDeviceStatus{"99999", "2.04", "XON/XOFF", "19200", "96E7", ""}));
  EXPECT_EQ(Protocol.LastComplete(), Full);
  EXPECT_EQ(Protocol.ReplyText().substr(Protocol.ReplyText().size() - 4), "B= 1") << "the text keeps what came";
}
