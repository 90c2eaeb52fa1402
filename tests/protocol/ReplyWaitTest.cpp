// The reply wait against a line that misbehaves while the reader sleeps:
// errors gathered in a reply's quiet tail, and a clock that moves on
// between two looks at it.

#include "ScriptedComms.h"
#include "uProtocol.h"
#include "uSimPlatform.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// Passes every call through to a real device and gathers one framing error
// once the line has been quiet for a set time after the latest byte read.
class TNoisyDevice final : public TDeviceRelay {
public:
  TNoisyDevice(std::unique_ptr<TCommDevice> inner, TClock& clock, uint64_t quietMicros)
      : TDeviceRelay(std::move(inner)), FClock(clock), FQuietMicros(quietMicros) {}

  bool ClearError(uint32_t& errors, TComStat& stat) override {
    const bool ok = Inner().ClearError(errors, stat);
    if (!FGathered && FLastByteAt && FClock.NowMicros() >= *FLastByteAt + FQuietMicros) {
      errors |= CommBits::CeFrame;
      FGathered = true;
    }
    return ok;
  }
  TIoStatus Read(uint8_t* b, uint32_t n, uint32_t& read, TCommEvent& e) override {
    const TIoStatus status = Inner().Read(b, n, read, e);
    if (read > 0) FLastByteAt = FClock.NowMicros();
    return status;
  }

private:
  TClock& FClock;
  uint64_t FQuietMicros;
  std::optional<uint64_t> FLastByteAt;
  bool FGathered = false;
};

// A manual clock that jumps forward once, at a chosen look.
class TJumpClock final : public TClock {
public:
  TJumpClock(uint64_t start, int jumpAtRead, uint64_t jumpMicros)
      : FNow(start), FJumpAt(jumpAtRead), FJump(jumpMicros) {}
  uint64_t NowMicros() override {
    if (++FReads == FJumpAt) FNow += FJump;
    return FNow;
  }
  void SleepMicros(uint64_t micros) override { FNow += micros; }

private:
  uint64_t FNow;
  int FReads = 0;
  int FJumpAt;
  uint64_t FJump;
};

}  // namespace

TEST(ReplyWait, ALineErrorInAReplysQuietTailDoesNotStopTheNextCommand) {
  TManualClock clock{5'000'000};
  TSimPlatform sims{clock};
  auto sim = std::make_shared<TCorvatchSim>(clock);
  sims.Attach(1, sim);
  // The error comes 40 ms after the reply's last byte, inside the 100 ms
  // that the reader waits for more.
  TRelayPlatform platform{sims, [&clock](std::unique_ptr<TCommDevice> device) -> std::unique_ptr<TCommDevice> {
                            return std::make_unique<TNoisyDevice>(std::move(device), clock, 40'000);
                          }};
  TCommPort port{platform};
  port.SetPortNumber(1);
  port.SetBaudRate(19200);
  ASSERT_TRUE(port.Open());
  TDeviceProtocol protocol{port, clock};

  protocol.SendText("KVOT");
  ASSERT_TRUE(protocol.ReadReply());
  sim->ClearLog();
  // The device is already at these settings: one command, one reply.
  const uint64_t before = clock.NowMicros();
  EXPECT_TRUE(protocol.ApplySettings(0, 0, 1, 0, 0));
  ASSERT_EQ(sim->Commands().size(), 1u);
  EXPECT_EQ(sim->Commands()[0].Text, "HB1");
  EXPECT_LT(clock.NowMicros() - before, 500'000u);
}

TEST(ReplyWait, AClockThatMovesOnBetweenTwoLooksNeverStretchesTheWait) {
  // A reply at 3 ms, then its 100 ms quiet tail; the clock jumps 150 ms,
  // past the deadline, at one of the wait's looks at it. Wherever the jump
  // falls, the wait ends by the deadline moved by no more than the jump
  // (a wait computed from a passed deadline would run 2 s more).
  const uint64_t startMs = 1000, replyMs = 3, jumpMs = 150;
  for (int jumpAt = 1; jumpAt <= 20; ++jumpAt) {
    TJumpClock clock{startMs * 1000, jumpAt, jumpMs * 1000};
    TScriptedPlatform platform{clock};
    TCommPort port{platform};
    port.SetPortNumber(1);
    ASSERT_TRUE(port.Open());
    TDeviceProtocol protocol{port, clock};
    platform.Line.At(startMs + replyMs, "S= 1\r\n");
    protocol.ReadReply();
    EXPECT_LE(clock.NowMicros() / 1000 - startMs, replyMs + TDeviceProtocol::QuietTimeoutMs + jumpMs)
        << "jump at look " << jumpAt;
  }
}
