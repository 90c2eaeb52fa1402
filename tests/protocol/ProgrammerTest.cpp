#include "SimDeviceFixture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct ProgrammerFixture : SimDeviceFixture<5'000'000> {
  std::vector<std::string> Sent() const {
    std::vector<std::string> out;
    for (const auto& c : Sim->Commands()) out.push_back(c.Text);
    return out;
  }
};

std::vector<std::string> Commands(const std::string& first, int r, int f) {
  std::vector<std::string> out{first};
  out.insert(out.end(), r, "R");
  out.insert(out.end(), f, "F");
  return out;
}

}  // namespace

TEST_F(ProgrammerFixture, ProgramsModeFormatAndSpeedsAndConfirmsEachStep) {
  struct Case {
    int mode, format, pc, rate, parity;
    std::vector<std::string> sent;
    std::string data;
  };
  // The device starts at 19200 baud, 8N (19N8) and steps in list order.
  const Case cases[] = {
      {3, 1, 0, 0, 0, {"YA5"}, "19N8"},                // already there: one command only
      {0, 0, 1, 5, 4, Commands("HB1", 5, 4), "6E7"},   // 600 baud: the format is read from position 2
      {2, 0, 2, 6, 5, Commands("TB9", 1, 1), "3O7"},   // from 6E7: one step each
      {1, 1, 1, 0, 0, Commands("XA1", 1, 1), "19N8"},  // from 3O7: both wrap round
  };
  for (const Case& c : cases) {
    Sim->ClearLog();
    EXPECT_TRUE(Protocol.ApplySettings(c.mode, c.format, c.pc, c.rate, c.parity));
    EXPECT_EQ(Sent(), c.sent);
    EXPECT_EQ(Sim->DataSettings(), c.data);
    EXPECT_EQ(Protocol.FStatus.FDataSettings.substr(0, c.data.size()), c.data);
  }
  EXPECT_EQ(Sim->Mode, 'X');
  EXPECT_EQ(Sim->Format, 'A');
  EXPECT_EQ(Sim->PCSpeed, '1');
}

TEST_F(ProgrammerFixture, AStepGetsEightTriesAfterTheFirst) {
  struct Case {
    int ignored;  // "R" commands the device ignores before it moves
    bool stuck;
    bool result;
    int rSent;
  };
  const Case cases[] = {
      {7, false, true, 8},   // reached on the eighth "R"
      {8, false, false, 9},  // reached only on the ninth: too late
      {0, true, false, 9},   // never reached
  };
  for (const Case& c : cases) {
    Sim->RateIndex = 0;
    Sim->ClearLog();
    Sim->Faults.IgnoredSteps = c.ignored;
    Sim->Faults.RateStuck = c.stuck;
    EXPECT_EQ(Protocol.ApplySettings(0, 0, 1, 1, 0), c.result) << c.ignored;
    // No "F" once the speed has failed; none needed at 8N either way.
    EXPECT_EQ(Sent(), Commands("HB1", c.rSent, 0)) << c.ignored;
  }
}

TEST_F(ProgrammerFixture, AnIncompleteReplyStopsProgrammingAtOnce) {
  // Toward 4800 baud 7N: one command, two "R", three "F".
  const std::vector<std::string> all = Commands("HB1", 2, 3);
  for (int n = 1; n <= static_cast<int>(all.size()); ++n) {
    Sim->RateIndex = 0;
    Sim->ParityIndex = 0;
    Sim->ClearLog();
    Sim->Faults.IncompleteFromCommand = n;
    EXPECT_FALSE(Protocol.ApplySettings(0, 0, 1, 2, 3)) << n;
    EXPECT_EQ(Sent(), std::vector<std::string>(all.begin(), all.begin() + n)) << n;
  }
}

TEST_F(ProgrammerFixture, CycleUntilComparesTheWantedCodeAtItsPosition) {
  struct Case {
    std::string settings;
    int start;
    std::string wanted;
    bool matchesWithoutSending;
  };
  const Case cases[] = {
      {"96E7", 1, "96", true},  {"96E7", 3, "E7", true},
      {"6E7", 2, "E7", true},   {"6E7", 3, "E7", false},  // cut short by the end of the field
      {"96e7", 3, "E7", false},                           // exact case
  };
  for (const Case& c : cases) {
    Sim->ClearLog();
    Sim->Faults.Silent = true;  // any send gets no reply and fails at once
    Protocol.FStatus.FDataSettings = c.settings;
    EXPECT_EQ(Protocol.CycleUntil(c.start, 8, 'F', c.wanted), c.matchesWithoutSending) << c.settings;
    EXPECT_EQ(Sim->Commands().size(), c.matchesWithoutSending ? 0u : 1u) << c.settings;
  }
}
