// The budget of one whole exchange against the simulated device, on a
// manual clock: a device that never stops talking fails the exchange within
// the budget; a real device's work fits in it.

#include "SimDeviceFixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using ExchangeBudgetFixture = SimDeviceFixture<7'000'000>;

// Toward 300 baud, 7O from the device's 19200, 8N: the settings command,
// six "R" and five "F".
bool ProgramSlowest(TDeviceProtocol& protocol) { return protocol.ApplySettings(0, 0, 1, 6, 5); }

}  // namespace

TEST_F(ExchangeBudgetFixture, AnExchangeEndsWithinItsBudgetAndFailsWhenItRunsOut) {
  struct Case {
    const char* name;
    bool endless;
    std::function<bool(TDeviceProtocol&)> exchange;
    bool result;
    size_t commands;
  };
  const Case cases[] = {
      // The arrival: pause, query, and the settings when asked for.
      {"query, endless talker", true,
       [](TDeviceProtocol& p) {
         p.SendText("KVOT");
         return p.ReadReply();
       },
       false, 1},
      {"programming, endless talker", true, ProgramSlowest, false, 1},
      {"arrival with programming, real device", false,
       [](TDeviceProtocol& p) {
         p.SendText("KVOT");
         return p.ReadReply() && ProgramSlowest(p);
       },
       true, 13},
  };
  for (const Case& c : cases) {
    Sim->RateIndex = 0;
    Sim->ParityIndex = 0;
    Sim->Faults.Endless = c.endless;
    Port.PurgeRx();
    Sim->ClearLog();
    const uint64_t start = Clock.NowMicros();
    bool result = false;
    {
      const TDeviceExchange exchange(Protocol);
      result = c.exchange(Protocol);
    }
    EXPECT_EQ(result, c.result) << c.name;
    // Counted on the millisecond tick count: it may end within the tick after.
    EXPECT_LE(Clock.NowMicros() - start, (TDeviceProtocol::ExchangeBudgetMs + 1) * 1000u) << c.name;
    EXPECT_EQ(Sim->Commands().size(), c.commands) << c.name;
    // Let the talker fall silent and its filler drain before the next case.
    Sim->Faults.Endless = false;
    Clock.Advance(1'000'000);
  }
}

TEST_F(ExchangeBudgetFixture, TheBudgetHoldsOnlyWithinTheExchange) {
  Sim->Faults.Endless = true;
  {
    const TDeviceExchange exchange(Protocol);
    EXPECT_FALSE(ProgramSlowest(Protocol));
    // Spent: a further reply fails at once, without waiting.
    const uint64_t spentAt = Clock.NowMicros();
    Protocol.SendText("KVOT");
    EXPECT_FALSE(Protocol.ReadReply());
    EXPECT_EQ(Clock.NowMicros(), spentAt);
  }
  // Outside an exchange a reply is bounded by its own limit alone, and the
  // endless talker's reply counts as complete again.
  const uint64_t start = Clock.NowMicros();
  Protocol.SendText("KVOT");
  EXPECT_TRUE(Protocol.ReadReply());
  EXPECT_GE(Clock.NowMicros() - start, TDeviceProtocol::MaxReplyMs * 1000u);
}
