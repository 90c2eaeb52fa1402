// The Linux driver under the port's own rules, on a real pseudo-terminal
// pair: the port opens the slave side by its path, and the test plays the
// device on the master side.
//
// A pseudo-terminal forces 8 data bits and no parity whatever is asked, and
// has no modem lines or error counters, so those mappings are tested as
// pure functions instead.

#include "uComms.h"
#include "uCommsPosix.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int ComNumber = 7;
constexpr const char* ComVariable = "CORVATCH_COM7";

std::string AllByteValues() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  return bytes;
}

class PtyPort : public ::testing::Test {
protected:
  void SetUp() override {
    // A hang in the driver fails the test instead of stalling the run.
    alarm(30);
    char name[256] = {};
    ASSERT_EQ(openpty(&FMaster, &FSlave, name, nullptr, nullptr), 0);
    FSlavePath = name;
    // The port reaches the pty the way the program reaches any device.
    MapPort(FSlavePath);
  }

  void TearDown() override {
    FPort.reset();
    CloseMaster();
    if (FSlave >= 0) ::close(FSlave);
    unsetenv(ComVariable);
    alarm(0);
  }

  static void MapPort(const std::string& path) { setenv(ComVariable, path.c_str(), 1); }

  // A port on COM7 at 19200, not yet open.
  TCommPort& Port() {
    if (!FPort) {
      FPort = std::make_unique<TCommPort>(FPlatform);
      FPort->SetPortNumber(ComNumber);
      FPort->SetBaudRate(19200);
    }
    return *FPort;
  }

  void CloseMaster() {
    if (FMaster >= 0) ::close(FMaster);
    FMaster = -1;
  }

  void WriteMaster(const std::string& bytes) {
    ASSERT_EQ(::write(FMaster, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // What the device side receives within the time (or until count bytes).
  std::string ReadMaster(size_t count, int ms = 2000) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{FMaster, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(FMaster, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  // Waits, through the port, until count bytes are queued (or 2 s pass).
  uint32_t WaitForQueue(TCommPort& port, uint32_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    uint32_t queued = port.InQueue();
    while (queued < count && std::chrono::steady_clock::now() < deadline) {
      port.WaitForInput(100);
      queued = port.InQueue();
    }
    return queued;
  }

  termios SlaveSettings() {
    termios t{};
    EXPECT_EQ(tcgetattr(FSlave, &t), 0);
    return t;
  }

  int FMaster = -1;
  int FSlave = -1;  // the test's own handle, for reading the settings back
  std::string FSlavePath;
  TPosixPlatform FPlatform;
  std::unique_ptr<TCommPort> FPort;
};

TEST_F(PtyPort, OpenSetsSpeedAndRawModeAndSpeedChangesWhileOpen) {
  ASSERT_TRUE(Port().Open());
  termios t = SlaveSettings();
  EXPECT_EQ(cfgetispeed(&t), speed_t{B19200});
  EXPECT_EQ(cfgetospeed(&t), speed_t{B19200});
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_NE(t.c_iflag & INPCK, 0u);
  EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
  EXPECT_EQ(t.c_cflag & CRTSCTS, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);

  Port().SetBaudRate(57600);
  t = SlaveSettings();
  EXPECT_EQ(cfgetospeed(&t), speed_t{B57600});
  EXPECT_TRUE(Port().Close());
  EXPECT_FALSE(Port().IsOpen());
}

TEST_F(PtyPort, EveryByteValuePassesBothWaysUntranslated) {
  ASSERT_TRUE(Port().Open());
  const std::string bytes = AllByteValues();

  EXPECT_EQ(Port().Write(bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.size());
  EXPECT_EQ(ReadMaster(bytes.size()), bytes);

  // Nothing waiting: a read returns at once with nothing.
  char buffer[512];
  EXPECT_EQ(Port().InQueue(), 0u);
  EXPECT_EQ(Port().Read(buffer, sizeof buffer), 0u);

  WriteMaster(bytes);
  ASSERT_EQ(WaitForQueue(Port(), 256), 256u);
  // A short read takes only what was asked for; the queue shows the rest.
  ASSERT_EQ(Port().Read(buffer, 100), 100u);
  EXPECT_EQ(Port().InQueue(), 156u);
  ASSERT_EQ(Port().Read(buffer + 100, sizeof buffer - 100), 156u);
  EXPECT_EQ(std::string(buffer, 256), bytes);
  EXPECT_EQ(Port().InQueue(), 0u);
}

TEST_F(PtyPort, WriteLargerThanTheDriverQueueWaitsForRoom) {
  ASSERT_TRUE(Port().Open());
  std::string big;
  for (int i = 0; i < 1 << 18; ++i) big.push_back(static_cast<char>(i * 7));
  std::string received;
  std::thread device([&] { received = ReadMaster(big.size(), 10000); });
  EXPECT_EQ(Port().Write(big.data(), static_cast<uint32_t>(big.size())), big.size());
  device.join();
  EXPECT_TRUE(received == big) << "received " << received.size() << " of " << big.size() << " bytes";
}

TEST_F(PtyPort, PurgeRxEmptiesTheQueue) {
  ASSERT_TRUE(Port().Open());
  WriteMaster(std::string(100, 'x'));
  ASSERT_EQ(WaitForQueue(Port(), 100), 100u);
  Port().PurgeRx();
  EXPECT_EQ(Port().InQueue(), 0u);
  char buffer[16];
  EXPECT_EQ(Port().Read(buffer, sizeof buffer), 0u);
  // The line still works after the purge.
  WriteMaster("KVOT");
  EXPECT_EQ(WaitForQueue(Port(), 4), 4u);
}

TEST_F(PtyPort, PtyWithoutModemLinesReadsAsLinesPresentAndNoErrors) {
  ASSERT_TRUE(Port().Open());
  EXPECT_EQ(Port().ModemStatus(), 0xFFFFFFFFu);
  EXPECT_TRUE(Port().CTS());
  EXPECT_TRUE(Port().DSR());
  EXPECT_FALSE(Port().CheckErrors());
}

TEST_F(PtyPort, SecondOpenInThisProcessIsRefusedUntilTheFirstCloses) {
  ASSERT_TRUE(Port().Open());
  TCommPort second(FPlatform);
  second.SetPortNumber(ComNumber);
  second.SetBaudRate(19200);
  EXPECT_FALSE(second.Open());
  EXPECT_FALSE(second.IsOpen());
  EXPECT_TRUE(Port().Close());
  EXPECT_TRUE(second.Open());
}

TEST_F(PtyPort, PortHeldByAnotherProcessIsRefused) {
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another copy of the tool holding the port.
    ::close(ready[0]);
    ::close(release[1]);
    TPosixPlatform platform;
    auto device = platform.OpenDevice("COM7:");
    const char held = device ? 'y' : 'n';
    if (::write(ready[1], &held, 1) != 1) _exit(2);
    char c;
    while (::read(release[0], &c, 1) > 0) {
    }
    _exit(device && device->Close() ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char held = 0;
  ASSERT_EQ(::read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');

  EXPECT_FALSE(Port().Open());

  ::close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  // Released when the other program let go.
  EXPECT_TRUE(Port().Open());
}

// As root the kernel lets the port past another program's TIOCEXCL, so
// only the port's own look at the flag keeps it out.
TEST_F(PtyPort, AnotherProgramsExclusiveFlagMakesThePortBusyAndIsLeftAlone) {
  const auto exclusive = [&] {
    int flag = -1;
    EXPECT_EQ(ioctl(FSlave, TIOCGEXCL, &flag), 0);
    return flag;
  };
  // The flag belongs to the terminal, whichever descriptor set it.
  ASSERT_EQ(ioctl(FSlave, TIOCEXCL), 0);
  EXPECT_FALSE(Port().Open());
  EXPECT_FALSE(Port().IsOpen());
  EXPECT_EQ(exclusive(), 1) << "the other program's flag was cleared";

  ASSERT_EQ(ioctl(FSlave, TIOCNXCL), 0);
  ASSERT_TRUE(Port().Open());
  EXPECT_EQ(exclusive(), 1);  // the port's own, while open
  EXPECT_TRUE(Port().Close());
  EXPECT_EQ(exclusive(), 0);
}

TEST_F(PtyPort, CloseGivesTheLineBackAsItWasFound) {
  // A cooked terminal at 9600 baud, with a few settings a shell would not
  // choose, as another program might have left it.
  termios cooked = SlaveSettings();
  cooked.c_iflag |= ICRNL | IXON | IGNPAR;
  cooked.c_oflag |= OPOST | ONLCR;
  cooked.c_lflag |= ECHO | ECHOE | ICANON | ISIG | IEXTEN;
  cooked.c_cc[VMIN] = 1;
  cooked.c_cc[VTIME] = 3;
  cfsetispeed(&cooked, B9600);
  cfsetospeed(&cooked, B9600);
  ASSERT_EQ(tcsetattr(FSlave, TCSANOW, &cooked), 0);
  const termios before = SlaveSettings();

  ASSERT_TRUE(Port().Open());
  Port().SetBaudRate(57600);
  EXPECT_EQ(SlaveSettings().c_lflag & (ECHO | ICANON), 0u);
  EXPECT_TRUE(Port().Close());

  const termios after = SlaveSettings();
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(cfgetispeed(&after), speed_t{B9600});
  EXPECT_EQ(cfgetospeed(&after), speed_t{B9600});
  EXPECT_EQ(after.c_cc[VMIN], 1);
  EXPECT_EQ(after.c_cc[VTIME], 3);
}

TEST_F(PtyPort, FarEndGoneReadsAsLinesDownAndNothingSpins) {
  ASSERT_TRUE(Port().Open());
  WriteMaster("partial reply");
  ASSERT_GT(WaitForQueue(Port(), 13), 0u);
  // What a pulled USB adapter looks like to the port.
  CloseMaster();

  EXPECT_EQ(Port().ModemStatus(), 0u);
  EXPECT_FALSE(Port().CTS());
  EXPECT_FALSE(Port().DSR());
  EXPECT_EQ(Port().InQueue(), 0u);
  EXPECT_FALSE(Port().CheckErrors());
  char buffer[64];
  EXPECT_EQ(Port().Read(buffer, sizeof buffer), 0u);
  EXPECT_EQ(Port().Write("KVOT", 4), 0u);

  // A caller polling the queue sleeps in WaitForInput for the whole time,
  // rather than getting back at once and polling again.
  rusage before{};
  getrusage(RUSAGE_THREAD, &before);
  const auto start = std::chrono::steady_clock::now();
  Port().WaitForInput(300);
  const auto waited = std::chrono::steady_clock::now() - start;
  rusage after{};
  getrusage(RUSAGE_THREAD, &after);
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  const auto cpuMicros = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1000000L + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  EXPECT_LT(cpuMicros(after) - cpuMicros(before), 50000L) << "WaitForInput burnt CPU while waiting";

  // Closing a gone device is fine, and so is trying to open it again.
  EXPECT_TRUE(Port().Close());
  EXPECT_FALSE(Port().Open());
}

TEST_F(PtyPort, WaitForInputReturnsAtOnceWhenBytesAreWaiting) {
  ASSERT_TRUE(Port().Open());
  WriteMaster("S=1234");
  ASSERT_EQ(WaitForQueue(Port(), 6), 6u);
  const auto start = std::chrono::steady_clock::now();
  Port().WaitForInput(5000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(PtyPort, PathsThatAreNotAvailableTerminalsDoNotOpen) {
  char file[] = "/tmp/corvatch-not-a-tty-XXXXXX";
  const int fd = mkstemp(file);
  ASSERT_GE(fd, 0);
  ::close(fd);
  for (const char* path : {"/nonexistent/corvatch-tty", "/dev/null", static_cast<const char*>(file), "/tmp"}) {
    SCOPED_TRACE(path);
    MapPort(path);
    EXPECT_FALSE(Port().Open());
    EXPECT_FALSE(Port().IsOpen());
  }
  ::unlink(file);
}

TEST_F(PtyPort, SettingsTheDriverCannotRunRefuseTheOpenAndReleaseThePort) {
  const struct {
    const char* Name;
    uint32_t Speed;
    double StopBits;
  } cases[] = {
      {"one and a half stop bits", 19200, 1.5},
      {"speed without a constant", 14400, 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TCommPort& port = Port();
    port.SetBaudRate(c.Speed);
    port.FStopBits = c.StopBits;
    try {
      port.Open();
      ADD_FAILURE() << "Open did not raise";
    } catch (const ECommPort& e) {
      EXPECT_STREQ(e.what(), "SetCommState error");
    }
    EXPECT_FALSE(port.IsOpen());
    // Nothing still holds the device.
    port.SetBaudRate(19200);
    port.FStopBits = 1.0;
    EXPECT_TRUE(port.Open());
    EXPECT_TRUE(port.Close());
  }
}

}  // namespace
