// The COM numbers the Linux platform gives the serial devices it finds, and
// the reason it gives when a port does not open.
//
// The devices come from a fake tree: a table of devices whose nodes are
// pseudo-terminals (or paths that go nowhere), and a folder laid out like
// /sys/class/tty for the consoles. The machine's own serial devices are
// never looked at nor opened.

#include "uComms.h"
#include "uCommsPosix.h"
#include "uPortDiscovery.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A device tree from a table; the consoles are read from a folder.
class TFakeTree final : public TDeviceTree {
public:
  std::vector<TSerialDevice> Scan() override { return Devices; }
  std::vector<TConsole> Consoles() override { return ReadConsoles(Root); }

  std::vector<TSerialDevice> Devices;
  std::string Root;
};

// A pseudo-terminal pair; the slave's path stands for a device node.
struct TPty {
  TPty() {
    char name[256] = {};
    if (openpty(&Master, &Slave, name, nullptr, nullptr) == 0) Path = name;
  }
  ~TPty() {
    if (Slave >= 0) ::close(Slave);
    if (Master >= 0) ::close(Master);
  }
  TPty(const TPty&) = delete;
  TPty& operator=(const TPty&) = delete;
  uint64_t Number() const {
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 ? st.st_rdev : 0;
  }
  int Master = -1;
  int Slave = -1;
  std::string Path;
};

TSerialDevice Adapter(const std::string& node, const std::string& byId, const std::string& description = "") {
  return {node, byId.empty() ? "" : "/dev/serial/by-id/" + byId, description, TSerialKind::Adapter, 0};
}

TSerialDevice Uart(const std::string& name) {
  return {"/dev/" + name, "", "on-board serial port", TSerialKind::Uart, 0};
}

class PortDiscovery : public ::testing::Test {
protected:
  void SetUp() override {
    alarm(30);
    char folder[] = "/tmp/corvatch-tree-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    FRoot = folder;
    NewPlatform();
  }

  // A platform as the program starts with, on a fake tree with no devices.
  void NewPlatform() {
    FPlatform.reset();
    auto tree = std::make_unique<TFakeTree>();
    FTree = tree.get();
    FTree->Root = FRoot;
    FPlatform = std::make_unique<TPosixPlatform>(
        TPosixPlatform::TSimFactory{},
        [this](const std::string& name) -> std::optional<std::string> {
          const auto it = FEnv.find(name);
          if (it == FEnv.end()) return std::nullopt;
          return it->second;
        },
        std::move(tree));
  }

  void TearDown() override {
    FPlatform.reset();
    fs::remove_all(FRoot);
    alarm(0);
  }

  // Lists the active consoles, each with its device number ("4:64").
  void SetConsoles(const std::vector<std::pair<std::string, uint64_t>>& consoles) {
    std::string active;
    for (const auto& [name, number] : consoles) {
      active += (active.empty() ? "" : " ") + name;
      fs::create_directories(FRoot + "/sys/class/tty/" + name);
      std::ofstream(FRoot + "/sys/class/tty/" + name + "/dev")
          << major(static_cast<dev_t>(number)) << ":" << minor(static_cast<dev_t>(number)) << "\n";
    }
    fs::create_directories(FRoot + "/sys/class/tty/console");
    std::ofstream(FRoot + "/sys/class/tty/console/active") << active << "\n";
  }

  // The device of COM1 to COM9, as the port list shows them.
  std::vector<std::string> Devices() {
    std::vector<std::string> devices;
    for (int n = 1; n <= 9; ++n) devices.push_back(FPlatform->DescribePort(n).Device);
    return devices;
  }

  std::string FRoot;
  TFakeTree* FTree = nullptr;
  std::map<std::string, std::string> FEnv;
  std::unique_ptr<TPosixPlatform> FPlatform;
};

TEST_F(PortDiscovery, AdaptersComeFirstByTheirByIdNamesThenUartsAndNeverAConsole) {
  // The console is known by its device number as well as by its name.
  SetConsoles({{"tty0", makedev(4, 0)}, {"ttyS0", makedev(4, 64)}, {"ttyUSB7", makedev(188, 7)}});
  const std::vector<TSerialDevice> devices = {
      Uart("ttyS10"),
      Adapter("/dev/ttyUSB1", "usb-Prolific_PL2303-if00-port0"),
      {"/dev/ttyS0", "", "", TSerialKind::Uart, makedev(4, 64)},
      Uart("ttyS2"),
      Adapter("/dev/ttyUSB0", "usb-FTDI_FT232R_USB_UART_A1-if00-port0", "FT232R USB UART"),
      Adapter("/dev/ttyACM0", ""),
      {"/dev/ttyS1", "", "", TSerialKind::Uart, makedev(4, 64)},  // the console under another name
      Adapter("/dev/ttyUSB7", "usb-console-adapter"),
  };
  const struct {
    const char* Name;
    std::map<std::string, std::string> Env;
    std::vector<std::string> Devices;
  } cases[] = {
      {"nothing set",
       {},
       {"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyACM0", "/dev/ttyS2", "/dev/ttyS10", "", "", "", ""}},
      {"set numbers are left out, and so are the devices they name",
       {{"CORVATCH_COM1", "sim"},
        {"CORVATCH_COM2", ""},
        {"CORVATCH_COM4", "/dev/serial/by-id/usb-Prolific_PL2303-if00-port0"}},
       {"sim", "", "/dev/ttyUSB0", "/dev/serial/by-id/usb-Prolific_PL2303-if00-port0", "/dev/ttyACM0", "/dev/ttyS2",
        "/dev/ttyS10", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    NewPlatform();
    FEnv = c.Env;
    FTree->Devices = devices;
    EXPECT_EQ(Devices(), c.Devices);
  }
}

TEST_F(PortDiscovery, DescriptionsComeWithTheDevice) {
  FTree->Devices = {Adapter("/dev/ttyUSB0", "usb-FTDI-if00", "FT232R USB UART")};
  FEnv = {{"CORVATCH_COM2", "/dev/serial/by-id/usb-FTDI-if00"}, {"CORVATCH_COM3", "SIM"}};
  EXPECT_EQ(FPlatform->DescribePort(2), (TPortInfo{"/dev/serial/by-id/usb-FTDI-if00", "FT232R USB UART"}));
  EXPECT_EQ(FPlatform->DescribePort(3), (TPortInfo{"sim", "simulated Corvatch"}));
  EXPECT_EQ(FPlatform->DescribePort(1), TPortInfo{});
  FEnv.clear();
  FPlatform->RefreshPorts();
  EXPECT_EQ(FPlatform->DescribePort(1), (TPortInfo{"/dev/ttyUSB0", "FT232R USB UART"}));
}

TEST_F(PortDiscovery, AnOpenNumberKeepsItsDeviceAndReplugsKeepTheirNumbers) {
  TPty a;
  TPty b;
  TPty c;
  TPty d;
  ASSERT_FALSE(a.Path.empty() || b.Path.empty() || c.Path.empty() || d.Path.empty());
  const TSerialDevice adapterA = Adapter(a.Path, "usb-A");
  const TSerialDevice adapterB = Adapter(b.Path, "usb-B");
  FTree->Devices = {adapterB, adapterA};
  EXPECT_EQ(Devices(), (std::vector<std::string>{a.Path, b.Path, "", "", "", "", "", "", ""}));

  TCommPort port(*FPlatform);
  port.SetPortNumber(1);
  port.SetBaudRate(19200);
  ASSERT_TRUE(port.Open()) << port.OpenFailure();

  // One that sorts first comes in while COM1 is open: it takes the lowest free number.
  FTree->Devices = {adapterA, adapterB, Adapter(c.Path, "usb-0")};
  FPlatform->RefreshPorts();
  EXPECT_EQ(Devices(), (std::vector<std::string>{a.Path, b.Path, c.Path, "", "", "", "", "", ""}));

  // COM1's device goes while its port is open: nobody else gets COM1.
  FTree->Devices = {adapterB, Adapter(c.Path, "usb-0"), Adapter(d.Path, "usb-00")};
  FPlatform->RefreshPorts();
  EXPECT_EQ(Devices(), (std::vector<std::string>{a.Path, b.Path, c.Path, d.Path, "", "", "", "", ""}));

  // Closed, COM1 is free. B, unplugged and plugged in again on another
  // node, gets its number back though COM1 is lower; then A does.
  EXPECT_TRUE(port.Close());
  FTree->Devices = {Adapter(c.Path, "usb-0"), Adapter(d.Path, "usb-00")};
  FPlatform->RefreshPorts();
  EXPECT_EQ(Devices(), (std::vector<std::string>{"", "", c.Path, d.Path, "", "", "", "", ""}));
  FTree->Devices.push_back(Adapter(a.Path, "usb-B"));
  FPlatform->RefreshPorts();
  EXPECT_EQ(Devices(), (std::vector<std::string>{"", a.Path, c.Path, d.Path, "", "", "", "", ""}));
  FTree->Devices.push_back(Adapter(b.Path, "usb-A"));
  FPlatform->RefreshPorts();
  EXPECT_EQ(Devices(), (std::vector<std::string>{b.Path, a.Path, c.Path, d.Path, "", "", "", "", ""}));
}

// Runs body in a child process and gives back the line it wrote to the pipe.
template <typename TBody>
std::string InChild(TBody body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return "pipe failed";
  const pid_t child = fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    const std::string line = body();
    const ssize_t written = ::write(pipeFds[1], line.data(), line.size());
    _exit(written == static_cast<ssize_t>(line.size()) ? 0 : 1);
  }
  ::close(pipeFds[1]);
  std::string line;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return line;
}

TEST_F(PortDiscovery, EachFailedOpenSaysWhyWithTheRemedy) {
  TPty rootOnly;
  TPty held;
  TPty console;
  ASSERT_FALSE(rootOnly.Path.empty() || held.Path.empty() || console.Path.empty());
  ASSERT_EQ(::chown(rootOnly.Path.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(rootOnly.Path.c_str(), 0600), 0);
  const std::string file = FRoot + "/not-a-tty";
  std::ofstream(file) << "x";
  const std::string consoleLink = FRoot + "/console-link";
  fs::create_symlink(console.Path, consoleLink);
  SetConsoles({{"ttyFAKE0", console.Number()}});

  // Another program holds the port with a lock, until told to let go.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(held.Path.c_str(), O_RDWR | O_NOCTTY);
    const char locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    if (::write(ready[1], &locked, 1) != 1) _exit(2);
    char ch;
    while (::read(release[0], &ch, 1) > 0) {
    }
    _exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  char locked = 0;
  ASSERT_EQ(::read(ready[0], &locked, 1), 1);
  ASSERT_EQ(locked, 'y');

  FEnv = {
      {"CORVATCH_COM1", rootOnly.Path}, {"CORVATCH_COM2", held.Path},    {"CORVATCH_COM3", "/nonexistent/corvatch-tty"},
      {"CORVATCH_COM4", file},          {"CORVATCH_COM6", console.Path}, {"CORVATCH_COM7", consoleLink}};
  const struct {
    int Number;
    const char* Starts;  // the reason's plain words
    const char* Remedy;  // and what to do about it
  } cases[] = {
      {2, "in use by another program: ", "close that program"},
      {3, "no such device: ", "plug the device in"},
      {4, "not a serial device: ", "map COM4 to a serial device"},
      {5, "no serial device is mapped to COM5", "plug in a serial adapter, or set CORVATCH_COM5"},
      {6, "the system console: ", "never opened"},
      {7, "the system console: ", "never opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Number);
    EXPECT_EQ(FPlatform->OpenDevice("COM" + std::to_string(c.Number) + ":"), nullptr);
    const std::string reason = FPlatform->LastOpenFailure();
    EXPECT_EQ(reason.rfind(c.Starts, 0), 0u) << reason;
    EXPECT_NE(reason.find(c.Remedy), std::string::npos) << reason;
  }
  // A root-only terminal, opened by an ordinary user (nobody).
  const std::string denied = InChild([&] {
    if (setgid(65534) != 0 || setuid(65534) != 0) return std::string("setuid failed");
    FPlatform->OpenDevice("COM1:");
    return FPlatform->LastOpenFailure();
  });
  EXPECT_EQ(denied.rfind("permission denied: ", 0), 0u) << denied;
  EXPECT_NE(denied.find("dialout group (sudo usermod -aG dialout $USER) and log in again"), std::string::npos);

  ::close(release[1]);
  waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  // Once nothing holds it the port opens, and the reason is gone.
  auto device = FPlatform->OpenDevice("COM2:");
  EXPECT_NE(device, nullptr);
  EXPECT_EQ(FPlatform->LastOpenFailure(), "");
}

}  // namespace
