#include "LockProbe.h"
#include "ScriptedComms.h"
#include "uComms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

using namespace CommBits;

namespace {

using namespace std::chrono_literals;

// Runs body on a thread of its own; the future is ready once it has
// returned. The thread is detached, so a body that blocks for ever fails
// the test that waits on it instead of hanging the run.
std::future<void> OnOtherThread(std::function<void()> body) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread([done = std::move(done), body = std::move(body)]() mutable {
    body();
    done.set_value();
  }).detach();
  return finished;
}

std::vector<std::string> LogSince(const TScriptedLine& line, size_t from) {
  return {line.Log.begin() + static_cast<long>(from), line.Log.end()};
}

struct PortFixture : ::testing::Test {
  TScriptedPlatform Platform;
  TScriptedLine& Line = Platform.Line;
  TCommPort Port{Platform};

  void OpenCom(int n) {
    Port.SetPortNumber(n);
    Port.SetBaudRate(19200);
    ASSERT_TRUE(Port.Open());
  }
};

}  // namespace

TEST(CommPortEvents, TakeTheLowestFreeIndexAndTheReadSearchStartsAtTheSendIndex) {
  struct Case {
    std::set<std::string> taken;
    std::string send, read;
  };
  const Case cases[] = {
      {{}, "TCommPort00_SendEvent", "TCommPort00_ReadEvent"},
      {{"TCommPort00_SendEvent", "TCommPort01_SendEvent"}, "TCommPort02_SendEvent", "TCommPort02_ReadEvent"},
      // The read event never looks below the send event's index.
      {{"TCommPort00_SendEvent", "TCommPort01_ReadEvent"}, "TCommPort01_SendEvent", "TCommPort02_ReadEvent"},
  };
  for (const Case& c : cases) {
    TScriptedPlatform platform;
    platform.Line.TakenEvents = c.taken;
    TCommPort port(platform);
    EXPECT_EQ(port.SendEventName(), c.send);
    EXPECT_EQ(port.ReadEventName(), c.read);
  }
}

TEST(CommPortEvents, IndexIsUpperCaseHexAndTheSearchIsBounded) {
  TScriptedPlatform platform;
  for (int i = 0; i < 10; ++i) platform.Line.TakenEvents.insert("TCommPort0" + std::to_string(i) + "_SendEvent");
  TCommPort tenth(platform);
  EXPECT_EQ(tenth.SendEventName(), "TCommPort0A_SendEvent");

  // A second port object in the same process takes the next free names.
  TCommPort eleventh(platform);
  EXPECT_EQ(eleventh.SendEventName(), "TCommPort0B_SendEvent");
  EXPECT_EQ(eleventh.ReadEventName(), "TCommPort0B_ReadEvent");

  TScriptedPlatform full;
  for (int i = 0; i <= TCommPort::MaxEventIndex; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "TCommPort%.2X_SendEvent", i);
    full.Line.TakenEvents.insert(name);
  }
  EXPECT_THROW({ TCommPort none(full); }, ECommPort);
}

TEST_F(PortFixture, StartsClosedWithTheDefaults) {
  EXPECT_FALSE(Port.IsOpen());
  EXPECT_EQ(Port.PortNumber(), 0);
  EXPECT_EQ(Port.PortName(), "");
  EXPECT_EQ(Port.BaudRate(), 0u);
  EXPECT_EQ(Port.FParity, 'N');
  EXPECT_EQ(Port.FDataBits, 8);
  EXPECT_EQ(Port.FStopBits, 1.0);
}

TEST_F(PortFixture, OpenConfiguresTheLineInOrder) {
  Line.State.XonChar = 0x21;
  Line.State.EofChar = 0x1A;
  Line.State.XonLim = 77;
  Port.SetPortNumber(3);
  Port.SetBaudRate(19200);
  const size_t from = Line.Log.size();
  ASSERT_TRUE(Port.Open());
  EXPECT_TRUE(Port.IsOpen());
  EXPECT_EQ(Port.PortName(), "COM3:");
  const std::vector<std::string> expected{"Open COM3:",    "Setup 16384 16384", "SetTimeouts 4294967295 0",
                                          "GetState",      "Escape SetRts",     "Escape SetDtr",
                                          "SetState 19200"};
  EXPECT_EQ(LogSince(Line, from), expected);
  EXPECT_EQ(Line.LastSet.Flags, 0x1013u);
  EXPECT_EQ(Line.LastSet.ByteSize, 8);
  EXPECT_EQ(Line.LastSet.Parity, NoParity);
  EXPECT_EQ(Line.LastSet.StopBits, OneStopBit);
  // What the driver reported for the other fields is kept.
  EXPECT_EQ(Line.LastSet.XonChar, 0x21);
  EXPECT_EQ(Line.LastSet.EofChar, 0x1A);
  EXPECT_EQ(Line.LastSet.XonLim, 77);
}

TEST_F(PortFixture, OpenSetsTheParityDataAndStopBitsTheOwnerWrote) {
  struct Case {
    char parity;
    uint8_t dataBits;
    double stopBits;
    uint8_t parityCode, stopCode;
  };
  const Case cases[] = {
      {'E', 7, 1.0, EvenParity, OneStopBit},   {'O', 5, 2.0, OddParity, TwoStopBits},
      {'M', 6, 1.5, MarkParity, One5StopBits}, {'S', 8, 1.0, SpaceParity, OneStopBit},
      {'N', 8, 1.0, NoParity, OneStopBit},
  };
  Port.SetPortNumber(2);
  Port.SetBaudRate(9600);
  for (const Case& c : cases) {
    Port.FParity = c.parity;
    Port.FDataBits = c.dataBits;
    Port.FStopBits = c.stopBits;
    ASSERT_TRUE(Port.Open());
    EXPECT_EQ(Line.LastSet.Parity, c.parityCode) << c.parity;
    EXPECT_EQ(Line.LastSet.ByteSize, c.dataBits) << c.parity;
    EXPECT_EQ(Line.LastSet.StopBits, c.stopCode) << c.parity;
    EXPECT_EQ(Line.LastSet.BaudRate, 9600u) << c.parity;
  }
}

TEST(CommPortState, SettingsMapOntoTheControlBlock) {
  struct Case {
    char parity;
    double stop;
    uint8_t parityCode, stopCode;
  };
  const Case cases[] = {
      {'N', 1.0, NoParity, OneStopBit},     {'E', 0.5, EvenParity, OneStopBit},   {'O', 1.5, OddParity, One5StopBits},
      {'M', 1.2, MarkParity, One5StopBits}, {'S', 2.0, SpaceParity, TwoStopBits}, {'e', 1.6, NoParity, TwoStopBits},
      {'X', 1.0, NoParity, OneStopBit},
  };
  for (const Case& c : cases) {
    const TCommState s = CommStateFor(TCommState{}, 9600, c.parity, 7, c.stop);
    EXPECT_EQ(s.Parity, c.parityCode) << c.parity;
    EXPECT_EQ(s.StopBits, c.stopCode) << c.stop;
    EXPECT_EQ(s.ByteSize, 7);
    EXPECT_EQ(s.BaudRate, 9600u);
    EXPECT_EQ(s.Flags, 0x1013u);
  }
}

TEST_F(PortFixture, OpenFailuresRaiseTheirMessageAndLeaveThePortClosed) {
  struct Case {
    const char* failing;
    const char* message;
  };
  const Case cases[] = {
      {"Setup", "SetupComm error"},
      {"SetTimeouts", "SetCommTimeouts error"},
      {"GetState", "SetCommTimeouts error"},
      {"SetState", "SetCommState error"},
  };
  Port.SetPortNumber(2);
  for (const Case& c : cases) {
    Line.Fail = {c.failing};
    try {
      Port.Open();
      ADD_FAILURE() << "no exception for " << c.failing;
    } catch (const ECommPort& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_FALSE(Port.IsOpen()) << c.failing;
    EXPECT_EQ(Line.OpenDevices, 0) << c.failing;
    EXPECT_EQ(Line.Log.back(), "Close") << c.failing;
  }
}

TEST_F(PortFixture, OpenWithoutNameRaisesAndAMissingDeviceIsAPlainFalse) {
  try {
    Port.Open();
    ADD_FAILURE();
  } catch (const ECommPort& e) {
    EXPECT_STREQ(e.what(), "No port assigned");
  }
  Port.SetPortNumber(7);
  Line.Present = false;
  EXPECT_FALSE(Port.Open());
  EXPECT_FALSE(Port.IsOpen());
}

TEST_F(PortFixture, SetPortNumberClosesRenamesAndReopens) {
  struct Case {
    bool open;
    int32_t n;
    bool raises;
    std::string name;
    bool openAfter;
  };
  const Case cases[] = {
      {false, 4, false, "COM4:", false},
      {true, 4, false, "COM4:", true},
      {true, 0, true, "COM2:", false},
      {false, -3, true, "COM2:", false},
  };
  for (const Case& c : cases) {
    TScriptedPlatform platform;
    TCommPort port(platform);
    port.SetPortNumber(2);
    port.SetBaudRate(19200);
    if (c.open) {
      ASSERT_TRUE(port.Open());
    }
    bool raised = false;
    try {
      port.SetPortNumber(c.n);
    } catch (const ECommPort& e) {
      raised = true;
      EXPECT_STREQ(e.what(), "Invalid Port Number");
    }
    EXPECT_EQ(raised, c.raises) << c.n;
    EXPECT_EQ(port.PortNumber(), c.n);
    EXPECT_EQ(port.PortName(), c.name) << c.n;
    EXPECT_EQ(port.IsOpen(), c.openAfter) << c.n;
    if (c.openAfter) {
      EXPECT_EQ(platform.Line.Log.back(), "SetState 19200");
    }
  }
}

TEST_F(PortFixture, CloseLowersTheLinesAndAClosedPortAnswersSafely) {
  OpenCom(1);
  const size_t from = Line.Log.size();
  EXPECT_TRUE(Port.Close());
  const std::vector<std::string> expected{"Purge 5", "Purge 10", "Escape ClrRts", "Escape ClrDtr", "Close"};
  EXPECT_EQ(LogSince(Line, from), expected);

  // Nothing open: nothing asked of a driver.
  const size_t after = Line.Log.size();
  char buffer[4] = {};
  EXPECT_TRUE(Port.Close());
  EXPECT_TRUE(Port.CTS());
  EXPECT_TRUE(Port.DSR());
  EXPECT_EQ(Port.ModemStatus(), 0xFFFFFFFFu);
  EXPECT_TRUE(Port.CheckErrors());
  EXPECT_EQ(Port.InQueue(), 0u);
  EXPECT_EQ(Port.Write("KVOT", 4), 0u);
  EXPECT_EQ(Port.Read(buffer, 4), 0u);
  Port.PurgeRx();
  Port.PurgeTx();
  EXPECT_EQ(Line.Log.size(), after);
  EXPECT_EQ(Line.Waits, 0);
}

TEST_F(PortFixture, CloseReportsTheDriversResult) {
  OpenCom(1);
  Line.Fail = {"Close"};
  EXPECT_FALSE(Port.Close());
  EXPECT_FALSE(Port.IsOpen());
}

TEST_F(PortFixture, ModemLinesComeFromTheDriverAndAnUnreadStatusStaysAllSet) {
  OpenCom(1);
  struct Case {
    uint32_t modem;
    bool cts, dsr;
  };
  for (const Case& c : {Case{0, false, false}, Case{MsCtsOn, true, false}, Case{MsDsrOn, false, true},
                        Case{MsCtsOn | MsDsrOn | MsRlsdOn, true, true}}) {
    Line.Modem = c.modem;
    EXPECT_EQ(Port.CTS(), c.cts);
    EXPECT_EQ(Port.DSR(), c.dsr);
  }
  Line.Fail = {"GetModemStatus"};
  EXPECT_EQ(Port.ModemStatus(), 0xFFFFFFFFu);
}

TEST_F(PortFixture, SetBaudRateAppliesAtOnceOnlyWhenOpenAndReadable) {
  Port.SetBaudRate(9600);
  EXPECT_EQ(Port.BaudRate(), 9600u);
  OpenCom(1);
  Port.SetBaudRate(4800);
  EXPECT_EQ(Line.LastSet.BaudRate, 4800u);
  Line.Fail = {"GetState"};
  Port.SetBaudRate(2400);
  EXPECT_EQ(Line.LastSet.BaudRate, 4800u);
  EXPECT_EQ(Port.BaudRate(), 2400u);
  EXPECT_TRUE(Port.IsOpen());
}

TEST_F(PortFixture, AReceiveErrorStopsExactlyTheNextReadOrWrite) {
  struct Case {
    uint32_t mask;
    bool stops;
  };
  const Case cases[] = {{CeBreak, false}, {CeRxOver, true},          {CeOverrun, true}, {CeRxParity, true},
                        {CeFrame, true},  {CeFrame | CeBreak, true}, {0x100, false}};
  OpenCom(1);
  for (const Case& c : cases) {
    Line.Output.clear();
    Line.Errors = {c.mask};
    EXPECT_EQ(Port.Write("KVOT", 4), c.stops ? 0u : 4u) << c.mask;
    // The one after it goes ahead: the error was cleared when reported.
    EXPECT_EQ(Port.Write("R", 1), 1u) << c.mask;
    EXPECT_EQ(Line.Output, c.stops ? "R" : "KVOTR") << c.mask;

    Line.Input = "S= 1";
    Line.Errors = {c.mask};
    char buffer[8];
    EXPECT_EQ(Port.Read(buffer, 4), c.stops ? 0u : 4u) << c.mask;
    Line.Input.clear();
  }
}

TEST_F(PortFixture, InQueueClearsErrorsWithoutLookingButPurgeDoesNot) {
  OpenCom(1);
  Line.Input = "abc";
  Line.Errors = {CeFrame};
  EXPECT_EQ(Port.InQueue(), 3u);
  EXPECT_EQ(Port.Write("K", 1), 1u);

  // Noise gathered since open stops the first write even after a purge.
  Line.Errors = {CeOverrun};
  Port.PurgeRx();
  EXPECT_EQ(Port.Write("KVOT", 4), 0u);
  EXPECT_EQ(Port.Write("KVOT", 4), 4u);
}

TEST_F(PortFixture, WriteWaitsOnlyForAnIssuedWrite) {
  OpenCom(1);
  EXPECT_EQ(Port.Write("KVOT", 4), 4u);
  EXPECT_EQ(Line.Waits, 1);

  // Pending when issued: waited for, but the count then known is 0.
  Line.WritePending = true;
  EXPECT_EQ(Port.Write("KVOT", 4), 0u);
  EXPECT_EQ(Line.Waits, 2);

  Line.WritePending = false;
  Line.Fail = {"Write"};
  EXPECT_EQ(Port.Write("KVOT", 4), 0u);
  EXPECT_EQ(Line.Waits, 2);

  // Stopped by noise, also as the very first write since creation.
  TScriptedPlatform fresh;
  TCommPort first(fresh);
  first.SetPortNumber(1);
  ASSERT_TRUE(first.Open());
  fresh.Line.Errors = {CeFrame};
  EXPECT_EQ(first.Write("KVOT", 4), 0u);
  EXPECT_EQ(fresh.Line.Waits, 0);
}

TEST(CommPortLock, IsRecursiveAndHeldUntilTheLastUnlock) {
  // On the heap and never freed: when the lock is wrong a helper thread
  // stays blocked on the port, which must then outlive the test.
  auto* platform = new TScriptedPlatform;
  auto* port = new TCommPort(*platform);

  // Taken twice by one thread, as a critical section allows; a lock that
  // is not recursive leaves the helper blocked in its second Lock.
  auto twice = OnOtherThread([port] {
    port->Lock();
    port->Lock();
    port->Unlock();
    port->Unlock();
  });
  ASSERT_EQ(twice.wait_for(10s), std::future_status::ready) << "a second Lock on the same thread blocked";

  // Still held after one of two unlocks: nobody else gets it; free after
  // the last.
  port->Lock();
  port->Lock();
  EXPECT_FALSE(OtherThreadGetsTheLock(*port)) << "another thread took a lock held twice";
  port->Unlock();
  EXPECT_FALSE(OtherThreadGetsTheLock(*port)) << "another thread took a lock still held";
  port->Unlock();
  EXPECT_TRUE(OtherThreadGetsTheLock(*port)) << "the last Unlock did not release the lock";
  delete port;
  delete platform;
}

TEST(CommPortNames, NumberFromName) {
  struct Case {
    const char* name;
    int number;
  };
  for (const Case& c :
       {Case{"COM1:", 1}, Case{"com9", 9}, Case{"COM12:", 12}, Case{"COM0:", 0}, Case{"COM01:", 0}, Case{"COM:", 0},
        Case{"LPT1:", 0}, Case{"COM1x:", 0}, Case{"COM-1:", 0}, Case{"COM1234567890:", 0}}) {
    EXPECT_EQ(ComPortNumber(c.name), c.number) << c.name;
  }
}

TEST(CommPortLifetime, DestroyClosesAnOpenPort) {
  TScriptedPlatform platform;
  {
    TCommPort port(platform);
    port.SetPortNumber(5);
    ASSERT_TRUE(port.Open());
    EXPECT_EQ(platform.Line.OpenDevices, 1);
  }
  EXPECT_EQ(platform.Line.OpenDevices, 0);
  EXPECT_EQ(platform.Line.Log.back(), "Close");
}
