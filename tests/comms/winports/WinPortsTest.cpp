// Windows' port list from the system's three answers: the Ports class
// (SetupAPI), the SERIALCOMM device map and the DOS names. The answers are
// made up here, so these run on any platform.

#include "uWinPorts.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

const TClassPort UsbAdapter{u"COM12", u"USB Serial Port (COM12)", u"USB Serial Port"};
const TSerialCommValue UsbValue{u"\\Device\\VCP0", u"COM12"};
const TDosName UsbDos{u"COM12", u"\\Device\\VCP0"};

struct TMergeCase {
  const char* Name;
  TWinPortAnswers Answers;
  std::map<int, TWinPort> Expected;
};

// A failure names the case rather than dump its bytes.
void PrintTo(const TMergeCase& mergeCase, std::ostream* os) { *os << mergeCase.Name; }

class WinPortsMerge : public testing::TestWithParam<TMergeCase> {};

TEST_P(WinPortsMerge, GivesEachPresentPortItsDeviceAndName) {
  EXPECT_EQ(MergeWinPorts(GetParam().Answers), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, WinPortsMerge,
    testing::Values(
        TMergeCase{"AllThree", {{UsbAdapter}, {UsbValue}, {UsbDos}}, {{12, {"\\Device\\VCP0", "USB Serial Port"}}}},
        // Wine and older drivers fill the device map only.
        TMergeCase{"DeviceMapOnly", {{}, {UsbValue}, {}}, {{12, {"\\Device\\VCP0", ""}}}},
        // A port of the class whose device object is unknown is named by itself.
        TMergeCase{"ClassOnly", {{UsbAdapter}, {}, {}}, {{12, {"COM12", "USB Serial Port"}}}},
        // A link that neither lists still opens, so it is there.
        TMergeCase{"DosNameOnly", {{}, {}, {{u"COM3", u"\\Device\\Serial2"}}}, {{3, {"\\Device\\Serial2", ""}}}},
        TMergeCase{"Neither", {}, {}},
        // The DOS name's target is where the port leads today; the device
        // map may be stale.
        TMergeCase{"DosTargetBeforeDeviceMap",
                   {{}, {{u"\\Device\\Serial9", u"COM4"}}, {{u"COM4", u"\\Device\\Serial3"}}},
                   {{4, {"\\Device\\Serial3", ""}}}},
        // No friendly name: the device's description; a friendly name that
        // is not about this port keeps its parentheses.
        TMergeCase{"DescriptionWhenNoFriendlyName",
                   {{{u"COM1", u"", u"Communications Port"}, {u"COM2", u"Modem (COM7)", u"Modem"}}, {}, {}},
                   {{1, {"COM1", "Communications Port"}}, {2, {"COM2", "Modem (COM7)"}}}},
        // Printer ports share the class; names that are no COM1 ... COM256
        // are passed over; the first entry for a number counts.
        TMergeCase{"OnlyComNumbers",
                   {{{u"LPT1", u"Printer Port (LPT1)", u""},
                     {u"COM5", u"First (COM5)", u""},
                     {u"com5", u"Second (COM5)", u""}},
                    {{u"\\Device\\A", u"COM0"},
                     {u"\\Device\\B", u"COM012"},
                     {u"\\Device\\C", u"COM257"},
                     {u"\\Device\\D", u"COM5:"},
                     {u"\\Device\\E", u"CNCA0"}},
                    {}},
                   {{5, {"COM5", "First"}}}}),
    [](const testing::TestParamInfo<TMergeCase>& info) { return std::string(info.param.Name); });

TEST(WinPorts, NumbersAboveNineAreInNumberOrderUpTo256) {
  TWinPortAnswers answers;
  for (const char16_t* name : {u"COM256", u"COM10", u"COM2", u"COM100", u"COM9"})
    answers.SerialComm.push_back({u"\\Device\\Serial", name});
  std::vector<int> numbers;
  for (const auto& [number, port] : MergeWinPorts(answers)) numbers.push_back(number);
  EXPECT_EQ(numbers, (std::vector<int>{2, 9, 10, 100, 256}));

  EXPECT_EQ(WinComNumber(u"COM256"), 256);
  EXPECT_EQ(WinComNumber(u"com12"), 12);
  EXPECT_EQ(WinComNumber(u"COM257"), 0);
  EXPECT_EQ(WinComNumber(u"COM\u0661"), 0);  // an Arabic-Indic digit one
}

// Names come from the system in UTF-16 and are shown from UTF-8; a value
// read from the registry may end in NULs.
TEST(WinPorts, NamesBeyondAsciiArriveAsUtf8) {
  TWinPortAnswers answers;
  answers.ClassPorts = {{u"COM12", u"Port s\u00E9rie USB (COM12)", u""},
                        {u"COM13", u"\u4E32\u53E3 \U0001F50C (COM13)", u""},
                        {u"COM14", std::u16string(u"Lone \xD800 half") + u'\0' + u"junk", u""}};
  answers.SerialComm = {{std::u16string(u"\\Device\\S\u00FC") + u'\0', std::u16string(u"COM12") + u'\0'}};
  const std::map<int, TWinPort> ports = MergeWinPorts(answers);
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports.at(12).Description, "Port s\xC3\xA9rie USB");
  EXPECT_EQ(ports.at(12).Device, "\\Device\\S\xC3\xBC");
  EXPECT_EQ(ports.at(13).Description, "\xE4\xB8\xB2\xE5\x8F\xA3 \xF0\x9F\x94\x8C");
  EXPECT_EQ(ports.at(14).Description, "Lone \xEF\xBF\xBD half");
}

}  // namespace
