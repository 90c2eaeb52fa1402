// The COM numbers the Linux platform gives the serial devices it finds, and
// the reason it gives when a port does not open.
//
// The devices come from a fake tree: a table of devices whose nodes are
// pseudo-terminals (or paths that go nowhere), and a folder laid out like
// /sys/class/tty for the consoles. The machine's own serial devices are
// never looked at nor opened.

#include "PtyPair.h"
#include "uComms.h"
#include "uCommsPosix.h"
#include "uPortDiscovery.h"
#include "uPosixDevice.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A device tree from a table; the consoles are read from a folder.
class TFakeTree final : public TDeviceTree {
public:
  std::vector<TSerialDevice> Scan() override { return Devices; }
  std::vector<TConsole> Consoles() override { return ReadConsoles(Root); }
  std::string CharSubsystem(uint64_t number) override { return ReadCharSubsystem(Root, number); }

  std::vector<TSerialDevice> Devices;
  std::string Root;
};

using TPty = TPtyPair;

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

  // An adapter at node with a by-id name that leads there, as udev makes
  // it; a name given before is moved.
  TSerialDevice Linked(const std::string& node, const std::string& name) {
    const std::string link = FRoot + "/dev/serial/by-id/" + name;
    fs::create_directories(FRoot + "/dev/serial/by-id");
    fs::remove(link);
    fs::create_symlink(node, link);
    return {node, link, "", TSerialKind::Adapter, 0};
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
  // A number no mapping names is the machine's to fill: found, when it is.
  TPortInfo unfilled;
  unfilled.Found = true;
  EXPECT_EQ(FPlatform->DescribePort(1), unfilled);
  FEnv.clear();
  FPlatform->RefreshPorts();
  TPortInfo found{"/dev/ttyUSB0", "FT232R USB UART"};
  found.Found = true;
  EXPECT_EQ(FPlatform->DescribePort(1), found);
}

TEST_F(PortDiscovery, MappingsThatLeadNowhereAreMarkedMissingOrRefused) {
  TPty pty;
  ASSERT_FALSE(pty.Path.empty());
  const std::string dangling = FRoot + "/dangling";
  fs::create_symlink(FRoot + "/gone", dangling);
  FEnv = {{"CORVATCH_COM1", pty.Path},
          {"CORVATCH_COM2", "/nonexistent/ttyUSB9"},
          {"CORVATCH_COM3", dangling},
          {"CORVATCH_COM4", " ttyUSB0 "},
          {"CORVATCH_COM5", "rfc2217://user:secret@site-host:4000"},
          {"CORVATCH_COM6", "  "},
          {"CORVATCH_COM7", FRoot}};
  const std::vector<TPortInfo> expected = {
      {pty.Path, ""},
      {"/nonexistent/ttyUSB9", "", TPortMark::Missing},
      {dangling, "", TPortMark::Missing},
      {"ttyUSB0", "", TPortMark::Refused},
      {"rfc2217://***@site-host:4000", "", TPortMark::Refused},
      {},           // set but empty: no device, as unset
      {FRoot, ""},  // there, though no terminal: its open says why
  };
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(FPlatform->DescribePort(static_cast<int>(i) + 1), expected[i]);
  }
}

TEST_F(PortDiscovery, AnOpenNumberKeepsItsDeviceAndReplugsKeepTheirNumbers) {
  TPty a;
  TPty b;
  TPty c;
  TPty d;
  ASSERT_FALSE(a.Path.empty() || b.Path.empty() || c.Path.empty() || d.Path.empty());
  const TSerialDevice adapterA = Linked(a.Path, "usb-A");
  const TSerialDevice adapterB = Linked(b.Path, "usb-B");
  FTree->Devices = {adapterB, adapterA};
  EXPECT_EQ(Devices(), (std::vector<std::string>{a.Path, b.Path, "", "", "", "", "", "", ""}));

  TCommPort port(*FPlatform);
  port.SetPortNumber(1);
  port.SetBaudRate(19200);
  ASSERT_TRUE(port.Open()) << port.OpenFailure();

  // One that sorts first comes in while COM1 is open: it takes the lowest free number.
  FTree->Devices = {adapterA, adapterB, Linked(c.Path, "usb-0")};
  FPlatform->RefreshPorts();
  EXPECT_EQ(Devices(), (std::vector<std::string>{a.Path, b.Path, c.Path, "", "", "", "", "", ""}));

  // COM1's device goes while its port is open: nobody else gets COM1.
  FTree->Devices = {adapterB, Linked(c.Path, "usb-0"), Linked(d.Path, "usb-00")};
  FPlatform->RefreshPorts();
  EXPECT_EQ(Devices(), (std::vector<std::string>{a.Path, b.Path, c.Path, d.Path, "", "", "", "", ""}));

  // Closed, COM1 is free. B, unplugged and plugged in again on another
  // node, gets its number back though COM1 is lower; then A does.
  EXPECT_TRUE(port.Close());
  FTree->Devices = {Linked(c.Path, "usb-0"), Linked(d.Path, "usb-00")};
  FPlatform->RefreshPorts();
  EXPECT_EQ(Devices(), (std::vector<std::string>{"", "", c.Path, d.Path, "", "", "", "", ""}));
  FTree->Devices.push_back(Linked(a.Path, "usb-B"));
  FPlatform->RefreshPorts();
  EXPECT_EQ(Devices(), (std::vector<std::string>{"", a.Path, c.Path, d.Path, "", "", "", "", ""}));
  FTree->Devices.push_back(Linked(b.Path, "usb-A"));
  FPlatform->RefreshPorts();
  EXPECT_EQ(Devices(), (std::vector<std::string>{b.Path, a.Path, c.Path, d.Path, "", "", "", "", ""}));
}

constexpr const char* NoMountNamespace = "no mount namespace";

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
  TPty dialout;
  TPty held;
  TPty console;
  ASSERT_FALSE(rootOnly.Path.empty() || dialout.Path.empty() || held.Path.empty() || console.Path.empty());
  ASSERT_EQ(::chown(rootOnly.Path.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(rootOnly.Path.c_str(), 0600), 0);
  const struct group* dialoutGroup = ::getgrnam("dialout");
  ASSERT_NE(dialoutGroup, nullptr) << "Debian's base system has the dialout group";
  ASSERT_EQ(::chown(dialout.Path.c_str(), 0, dialoutGroup->gr_gid), 0);
  ASSERT_EQ(::chmod(dialout.Path.c_str(), 0660), 0);
  const std::string file = FRoot + "/not-a-tty";
  std::ofstream(file) << "x";
  const std::string consoleLink = FRoot + "/console-link";
  fs::create_symlink(console.Path, consoleLink);
  SetConsoles({{"ttyFAKE0", console.Device()}});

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
      {"CORVATCH_COM4", file},          {"CORVATCH_COM6", console.Path}, {"CORVATCH_COM7", consoleLink},
      {"CORVATCH_COM8", dialout.Path},  {"CORVATCH_COM9", "/dev/tty"}};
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
      {9, "the system console: ", "never opened"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Number);
    EXPECT_EQ(FPlatform->OpenDevice("COM" + std::to_string(c.Number) + ":"), nullptr);
    const std::string reason = FPlatform->LastOpenFailure();
    EXPECT_EQ(reason.rfind(c.Starts, 0), 0u) << reason;
    EXPECT_NE(reason.find(c.Remedy), std::string::npos) << reason;
  }
  // The port list marks the consoles as the open refuses them, by whatever path.
  for (const int number : {6, 7, 9}) {
    EXPECT_EQ(FPlatform->DescribePort(number).Mark, TPortMark::Console) << "COM" << number;
  }
  EXPECT_EQ(FPlatform->DescribePort(8).Mark, TPortMark::None);

  // Terminals opened by an ordinary user (nobody, in no other group): the
  // reason names the group that may open the device, and only that one.
  const std::string denied = InChild([&] {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return std::string("setuid failed");
    FPlatform->OpenDevice("COM1:");
    std::string reasons = FPlatform->LastOpenFailure() + "\n";
    FPlatform->OpenDevice("COM8:");
    return reasons + FPlatform->LastOpenFailure();
  });
  const std::string rootReason = denied.substr(0, denied.find('\n'));
  const std::string groupReason = denied.substr(denied.find('\n') + 1);
  EXPECT_EQ(rootReason, "permission denied: you may not open " + rootOnly.Path +
                            " (owner root, group root, mode 0600): only root may open it; run as root, or give the "
                            "device a group that may (a udev rule) and join it");
  EXPECT_EQ(groupReason, "permission denied: you may not open " + dialout.Path +
                             " (owner root, group dialout, mode 0660); add yourself to the dialout group (sudo "
                             "usermod -aG dialout $USER) and log in again");

  ::close(release[1]);
  waitpid(holder, nullptr, 0);
  ::close(ready[0]);
  // Once nothing holds it the port opens, and the reason is gone.
  auto device = FPlatform->OpenDevice("COM2:");
  EXPECT_NE(device, nullptr);
  EXPECT_EQ(FPlatform->LastOpenFailure(), "");
}

// A mapping is shown as the port list, the tooltip and the reason show it:
// a password in any spelling of an address hidden, control characters
// visible.
TEST_F(PortDiscovery, MappingsAreShownWithoutPasswordsOrRawControls) {
  const struct {
    const char* Mapping;
    const char* Device;  // as the port list shows it
    const char* Reason;  // the start of the failed open's reason
  } cases[] = {
      {"rfc2217:/user:pw@host:1", "rfc2217:/***@host:1", "CORVATCH_COM1=rfc2217:/***@host:1 is refused: "},
      {"telnet://user:pw@host:1", "telnet://***@host:1", "CORVATCH_COM1=telnet://***@host:1 is refused: "},
      {"rfc2217://user:pw@host:1", "rfc2217://***@host:1", "CORVATCH_COM1=rfc2217://***@host:1 is refused: "},
      {"/dev/x\x1b]0;title\a", "/dev/x^[]0;title^G", "no such device: nothing is at /dev/x^[]0;title^G; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Device);
    FEnv["CORVATCH_COM1"] = c.Mapping;
    NewPlatform();
    EXPECT_EQ(FPlatform->DescribePort(1).Device, c.Device);
    EXPECT_EQ(FPlatform->OpenDevice("COM1:"), nullptr);
    const std::string reason = FPlatform->LastOpenFailure();
    EXPECT_EQ(reason.rfind(c.Reason, 0), 0u) << reason;
    EXPECT_EQ(reason.find("pw@"), std::string::npos) << reason;
  }
}

// A device the user named by its path (corvatchctl's argument) reaches its
// port through no mapping of the user's: no remedy speaks of one.
TEST(OpenFailureText, ANamedPathGetsNoRemedyAboutAMapping) {
  const struct {
    TOpenFault Fault;
    const char* Mapping;    // the reason for a port reached through CORVATCH_COM2
    const char* NamedPath;  // the same for the path the user gave
  } cases[] = {
      {TOpenFault::NoDevice, "no such device: nothing is at /dev/x; plug the device in, or check CORVATCH_COM2",
       "no such device: nothing is at /dev/x; plug the device in, or check the path given on the command line"},
      {TOpenFault::NotSerial, "not a serial device: /dev/x is not a terminal; map COM2 to a serial device's path",
       "not a serial device: /dev/x is not a terminal; give a serial device's path on the command line"},
      {TOpenFault::PtyMultiplexer,
       "the pseudo-terminal multiplexer: /dev/x makes a new pseudo-terminal at each open and is never opened; give the "
       "path of a pseudo-terminal under /dev/pts, or set CORVATCH_COM2 to your adapter's path",
       "the pseudo-terminal multiplexer: /dev/x makes a new pseudo-terminal at each open and is never opened; give the "
       "path of a pseudo-terminal under /dev/pts"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OpenFailureText({c.Fault, 0, {}}, "/dev/x", 2), c.Mapping);
    EXPECT_EQ(OpenFailureText({c.Fault, 0, {}}, "/dev/x", 2, TRemedies::NamedPath), c.NamedPath);
  }
}

TEST(OpenFailureText, PermissionNamesWhoMayOpenTheDevice) {
  const struct {
    TDeviceAccess Access;
    const char* Remedy;  // what the reason ends with, after the path
  } cases[] = {
      {{"root", "dialout", 0660},
       " (owner root, group dialout, mode 0660); add yourself to the dialout group "
       "(sudo usermod -aG dialout $USER) and log in again"},
      {{"root", "uucp", 0660},
       " (owner root, group uucp, mode 0660); add yourself to the uucp group "
       "(sudo usermod -aG uucp $USER) and log in again"},
      {{"root", "1234", 0664},
       " (owner root, group 1234, mode 0664); add yourself to the 1234 group "
       "(sudo usermod -aG 1234 $USER) and log in again"},
      // The group may not read and write, or it is root's own: root alone.
      {{"root", "root", 0600},
       " (owner root, group root, mode 0600): only root may open it; run as root, or give "
       "the device a group that may (a udev rule) and join it"},
      {{"root", "root", 0660},
       " (owner root, group root, mode 0660): only root may open it; run as root, or give "
       "the device a group that may (a udev rule) and join it"},
      {{"root", "dialout", 0620},
       " (owner root, group dialout, mode 0620): only root may open it; run as root, or "
       "give the device a group that may (a udev rule) and join it"},
      // Another user's terminal.
      {{"alice", "tty", 0620},
       " (owner alice, group tty, mode 0620): only alice and root may open it; choose "
       "another port, or run as alice"},
      // The device was never reached (a folder on the way is closed).
      {{}, ""},
  };
  for (const auto& c : cases) {
    const std::string text = OpenFailureText({TOpenFault::PermissionDenied, EACCES, c.Access}, "/dev/ttyUSB0", 2);
    EXPECT_EQ(text, std::string("permission denied: you may not open /dev/ttyUSB0") + c.Remedy);
  }
}

// Runs body in a child process with mounts of its own: a fresh tmpfs at
// folder, nodev when asked. Device nodes made on a nodev mount can be looked
// at but never opened, so a console's number can stand there without any
// risk of reaching the console; all of it goes with the child.
std::string WithPrivateMount(const std::string& folder, bool nodev, const std::function<std::string()>& body) {
  return InChild([&] {
    // Any step the system does not allow here (no root, a root that is not
    // a mount point, as in a chroot) means no private mounts: skipped.
    if (::unshare(CLONE_NEWNS) != 0) return std::string(NoMountNamespace);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::string(NoMountNamespace);
    fs::create_directories(folder);
    if (::mount("corvatch-test", folder.c_str(), "tmpfs", nodev ? MS_NODEV : 0, "mode=0700") != 0)
      return std::string(NoMountNamespace);
    return body();
  });
}

TEST_F(PortDiscovery, ConsolesAndTheUsersOwnTerminalsAreRefusedByDeviceNumberWhateverTheNodeIsCalled) {
  // The console's own numbers (5:1, and 5:0 that leads to it or to the
  // caller's terminal), a listed console, every virtual terminal (tty0 is
  // the one on screen), the pseudo-terminal multiplexer, and the terminal
  // of the caller's own session under its /dev/pts name; each under a name
  // of its own, and the reason says which it is.
  SetConsoles({{"ttyS0", makedev(4, 64)}});
  fs::create_directories(FRoot + "/sys/class/tty/tty0");
  fs::create_directories(FRoot + "/sys/class/tty/tty7");
  std::ofstream(FRoot + "/sys/class/tty/tty0/active") << "tty7\n";
  std::ofstream(FRoot + "/sys/class/tty/tty7/dev") << "4:7\n";
  const std::string nodes = FRoot + "/nodes";
  constexpr const char* Console = "the system console: ";
  constexpr const char* Virtual = "a virtual terminal: ";
  const struct {
    const char* Name;  // the node's name; empty: the session's own pty
    uint64_t Number;
    const char* Reason;
  } cases[] = {{"tty", makedev(5, 0), Console},
               {"console", makedev(5, 1), Console},
               {"serial-console", makedev(4, 64), Console},
               {"tty0", makedev(4, 0), Virtual},
               {"on-screen", makedev(4, 7), Virtual},
               {"tty2", makedev(4, 2), Virtual},
               {"tty63", makedev(4, 63), Virtual},
               {"ptmx", makedev(5, 2), "the pseudo-terminal multiplexer: "},
               {"", 0, "your own terminal: "}};
  const std::string reasons = WithPrivateMount(nodes, true, [&] {
    // A session of the child's own, whose controlling terminal is a new
    // pseudo-terminal: the port below names it by its /dev/pts path.
    if (::setsid() < 0) return std::string("setsid failed");
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return std::string("no pty");
    const std::string own = ::ptsname(master);
    const int slave = ::open(own.c_str(), O_RDWR);
    if (slave < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) return std::string("no controlling terminal");
    std::string lines;
    int n = 1;
    for (const auto& c : cases) {
      std::string node = own;
      if (*c.Name != '\0') {
        node = nodes + "/" + c.Name;
        if (::mknod(node.c_str(), S_IFCHR | 0600, static_cast<dev_t>(c.Number)) != 0)
          return std::string("mknod failed");
      }
      FEnv["CORVATCH_COM" + std::to_string(n++)] = node;
    }
    // And one by a link.
    fs::create_symlink(nodes + "/console", nodes + "/link");
    FEnv["CORVATCH_COM" + std::to_string(n)] = nodes + "/link";
    for (int i = 1; i <= n; ++i) {
      const bool opened = FPlatform->OpenDevice("COM" + std::to_string(i) + ":") != nullptr;
      lines += (opened ? std::string("opened") : FPlatform->LastOpenFailure()) + "\n";
    }
    return lines;
  });
  if (reasons == NoMountNamespace) GTEST_SKIP() << "needs private mounts (root, outside a chroot)";
  std::istringstream in(reasons);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), std::size(cases) + 1) << reasons;
  for (size_t i = 0; i < lines.size(); ++i) {
    const char* expected = i < std::size(cases) ? cases[i].Reason : Console;
    SCOPED_TRACE(i < std::size(cases) ? cases[i].Name : "link");
    EXPECT_EQ(lines[i].rfind(expected, 0), 0u) << lines[i];
  }
}

TEST_F(PortDiscovery, ACharacterDeviceThatIsNoTerminalIsNeverOpenedForWriting) {
  // A device may act on being opened (a watchdog starts counting): one that
  // sysfs does not class as a terminal is refused before it is opened. The
  // null device stands in for it, under a name of the test's own, so that
  // nobody else's opens are seen.
  fs::create_directories(FRoot + "/sys/dev/char/1:3");
  fs::create_symlink("../../../class/mem", FRoot + "/sys/dev/char/1:3/subsystem");
  const std::string nodes = FRoot + "/nodes";
  const std::string result = WithPrivateMount(nodes, false, [&] {
    const std::string node = nodes + "/watchdog";
    if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) return std::string("mknod failed");
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || inotify_add_watch(watch, node.c_str(), IN_CLOSE_WRITE) < 0) return std::string("no inotify");
    FEnv["CORVATCH_COM1"] = node;
    const bool opened = FPlatform->OpenDevice("COM1:") != nullptr;
    std::string line = opened ? std::string("opened") : FPlatform->LastOpenFailure();
    char events[256];
    if (::read(watch, events, sizeof events) > 0) line = "opened for writing; " + line;
    ::close(watch);
    return line;
  });
  if (result == NoMountNamespace) GTEST_SKIP() << "needs private mounts (root, outside a chroot)";
  EXPECT_EQ(result.rfind("not a serial device: ", 0), 0u) << result;
}

TEST_F(PortDiscovery, AFoundDeviceOpensOnlyWhileItsNameStillLeadsToItsNode) {
  // COM1 opens the node it was listed with; an adapter unplugged since may
  // have left that node to another one.
  TPty listed;
  TPty other;
  TPty moved;
  ASSERT_FALSE(listed.Path.empty() || other.Path.empty() || moved.Path.empty());
  const std::string node = FRoot + "/dev/ttyUSB0";
  const std::string byId = FRoot + "/dev/serial/by-id/usb-Listed";
  fs::create_directories(FRoot + "/dev/serial/by-id");
  const auto point = [](const std::string& link, const std::string& to) {
    fs::remove(link);
    if (!to.empty()) fs::create_symlink(to, link);
  };
  const struct {
    const char* Name;
    bool HasById;
    std::string NodeNow;  // where the node leads when COM1 is opened
    std::string ByIdNow;  // where the by-id name leads then; empty: gone
    bool Opens;
  } cases[] = {
      {"unchanged", true, listed.Path, listed.Path, true},
      {"unplugged, another adapter on its node", true, other.Path, "", false},
      {"replugged on another node, another adapter on its old one", true, other.Path, moved.Path, false},
      {"without a by-id name: its device number", false, other.Path, "", false},
      {"without a by-id name, unchanged", false, listed.Path, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    point(node, listed.Path);
    point(byId, listed.Path);
    NewPlatform();
    FTree->Devices = {{node, c.HasById ? byId : "", "", TSerialKind::Adapter, listed.Device()}};
    FPlatform->RefreshPorts();
    ASSERT_EQ(FPlatform->DescribePort(1).Device, node);
    point(node, c.NodeNow);
    point(byId, c.ByIdNow);
    const bool opened = FPlatform->OpenDevice("COM1:") != nullptr;
    const std::string reason = FPlatform->LastOpenFailure();
    EXPECT_EQ(opened, c.Opens) << reason;
    if (!c.Opens) {
      EXPECT_EQ(reason.rfind("the listed device has gone: ", 0), 0u) << reason;
    }
  }
}

TEST_F(PortDiscovery, APathMovedAfterTheChecksStillOpensTheDeviceThatWasChecked) {
  // The link leads to an adapter while it is checked and to a console by
  // the time the device is opened: what opens is what was checked.
  TPty adapter;
  TPty console;
  ASSERT_FALSE(adapter.Path.empty() || console.Path.empty());
  const std::string link = FRoot + "/link";
  fs::create_symlink(adapter.Path, link);
  TOpenGuard guard;
  guard.Refused = {console.Device()};
  guard.BeforeOpen = [&] {
    fs::remove(link);
    fs::create_symlink(console.Path, link);
  };
  TOpenFailure failure;
  const std::unique_ptr<TPosixDevice> device = TPosixDevice::Open(link, guard, &failure);
  ASSERT_NE(device, nullptr) << static_cast<int>(failure.Fault);
  TNoWaitEvent done;
  uint32_t written = 0;
  ASSERT_EQ(device->Write(reinterpret_cast<const uint8_t*>("KVOT"), 4, written, done), TIoStatus::Completed);
  pollfd p{adapter.Master, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1) << "nothing reached the adapter";
  char received[8] = {};
  EXPECT_EQ(::read(adapter.Master, received, sizeof received), 4);
  EXPECT_EQ(std::string(received), "KVOT");
}

}  // namespace
