// The Windows platform's port list over a made-up system: COM1 to COM9,
// then the present ports above them, each with what the system calls it;
// a port mapped to "sim" or to a network port is that whatever the system
// says.

#include "uCommsWin32.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

TEST(Win32PortList, ListsTheNineThenPresentPortsAboveThemAndLooksAgainOnRefresh) {
  int scans = 0;
  TWinPortAnswers answers;
  answers.ClassPorts = {{u"COM30", u"USB Serial Port (COM30)", u""}, {u"COM2", u"Communications Port (COM2)", u""}};
  answers.SerialComm = {
      {u"\\Device\\VCP0", u"COM30"}, {u"\\Device\\Serial1", u"COM2"}, {u"\\Device\\Serial9", u"COM12"}};
  TWin32Platform platform(
      {},
      [](const std::string& name) -> std::optional<std::string> {
        if (name == "CORVATCH_COM12") return std::string(" SIM ");
        return std::nullopt;
      },
      [&] {
        ++scans;
        return answers;
      });

  EXPECT_EQ(platform.ListedPorts(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 12, 30}));
  EXPECT_EQ(platform.DescribePort(2), (TPortInfo{"\\Device\\Serial1", "Communications Port"}));
  EXPECT_EQ(platform.DescribePort(30), (TPortInfo{"\\Device\\VCP0", "USB Serial Port"}));
  EXPECT_EQ(platform.DescribePort(12), (TPortInfo{"sim", "simulated Corvatch"}));
  EXPECT_EQ(platform.DescribePort(3), TPortInfo{});
  EXPECT_EQ(scans, 1) << "one look until the next refresh";

  // The adapter on COM30 is pulled out.
  answers.ClassPorts.erase(answers.ClassPorts.begin());
  answers.SerialComm.erase(answers.SerialComm.begin());
  EXPECT_EQ(platform.DescribePort(30), (TPortInfo{"\\Device\\VCP0", "USB Serial Port"}));
  platform.RefreshPorts();
  EXPECT_EQ(scans, 2);
  EXPECT_EQ(platform.DescribePort(30), TPortInfo{});
  EXPECT_EQ(platform.ListedPorts(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 12}));
}

// CORVATCH_COM<n> names a network port as on Linux: a good address is the
// port, said to be one; a bad one is refused with the parser's reason, and
// neither the list nor the reason shows its password. Any other value is
// Windows' own port. Nothing here reaches a socket.
TEST(Win32PortList, MapsNetworkPortsAndRefusesBadAddressesWithTheirReason) {
  TWinPortAnswers answers;
  answers.SerialComm = {{u"\\Device\\Serial5", u"COM5"}};
  TWin32Platform platform(
      {},
      [](const std::string& name) -> std::optional<std::string> {
        if (name == "CORVATCH_COM3") return std::string(" RFC2217://Term-1.example:4001 ");
        if (name == "CORVATCH_COM4") return std::string("rfc2217://admin:s3cret@term-1:4001");
        if (name == "CORVATCH_COM5") return std::string("/dev/ttyUSB0");
        if (name == "CORVATCH_COM6") return std::string("rfc2217://[::1]:4001");
        if (name == "CORVATCH_COM7") return std::string("rfc2217://term-1");
        return std::nullopt;
      },
      [&] { return answers; });

  EXPECT_EQ(platform.DescribePort(3),
            (TPortInfo{"rfc2217://Term-1.example:4001", "network serial port", TPortMark::None, true}));
  EXPECT_EQ(platform.DescribePort(6),
            (TPortInfo{"rfc2217://[::1]:4001", "network serial port", TPortMark::None, true}));
  EXPECT_EQ(platform.DescribePort(4), (TPortInfo{"rfc2217://***@term-1:4001", "", TPortMark::Refused}));
  EXPECT_EQ(platform.DescribePort(5), (TPortInfo{"\\Device\\Serial5", ""}));

  EXPECT_EQ(platform.OpenDevice("COM4:"), nullptr);
  EXPECT_EQ(platform.LastOpenFailure(),
            "CORVATCH_COM4=rfc2217://***@term-1:4001 is refused: no user name or password is taken; give the terminal "
            "server as rfc2217://HOST:PORT");
  EXPECT_EQ(platform.OpenDevice("com7"), nullptr);
  EXPECT_EQ(platform.LastOpenFailure(),
            "CORVATCH_COM7=rfc2217://term-1 is refused: no port: give the terminal server as rfc2217://HOST:PORT");
}
