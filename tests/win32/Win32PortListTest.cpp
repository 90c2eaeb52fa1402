// The Windows platform's port list over a made-up system: COM1 to COM9,
// then the present ports above them, each with what the system calls it;
// a port mapped to "sim" is the simulated device whatever the system says.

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
