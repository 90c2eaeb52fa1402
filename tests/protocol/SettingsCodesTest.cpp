// The device's data settings code read and spelled out: every code the
// tables hold, and never a guess at one they do not.

#include "uDeviceQuery.h"
#include "uSettingsCodes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(DataSettingsCode, EveryCodeOfTheTablesIsSpelledAndNoOtherText) {
  const struct {
    const char* Code;
    const char* Words;  // empty: not a code
  } cases[] = {
      {"3O7", "300 baud, 7 data bits, odd parity"},
      {"96E7", "9600 baud, 7 data bits, even parity"},
      {"19N8", "19200 baud, 8 data bits, no parity"},
      {"48O8", "4800 baud, 8 data bits, odd parity"},
      {"24E8", "2400 baud, 8 data bits, even parity"},
      {"12N7", "1200 baud, 7 data bits, no parity"},
      {"6N8", "600 baud, 8 data bits, no parity"},
      {" 3O7 ", "300 baud, 7 data bits, odd parity"},
      // Not codes: a rate or a parity the tables lack, a part missing or
      // doubled, letters in the wrong case, a zero for the letter O.
      {"", ""},
      {"3", ""},
      {"O7", ""},
      {"1N8", ""},
      {"38N8", ""},
      {"19N9", ""},
      {"19M8", ""},
      {"19N8N8", ""},
      {"19N8x", ""},
      {"3o7", ""},
      {"307", ""},
      {"19 N8", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(SpellDataSettings(c.Code), c.Words);
    EXPECT_EQ(ReadDataSettings(c.Code).has_value(), *c.Words != '\0');
  }
  EXPECT_EQ(ReadDataSettings("96E7"), (TDataSettingsMeaning{9600, 7, "even"}));
  EXPECT_EQ(ReadDataSettings("19N8"), (TDataSettingsMeaning{19200, 8, "none"}));

  // Every pair of the two tables reads back as its list items say.
  for (const TSettingChoice& rate : DataSpeedChoices) {
    for (const TSettingChoice& parity : ParityChoices) {
      const std::string code = std::string(rate.Code) + std::string(parity.Code);
      const auto meaning = ReadDataSettings(code);
      ASSERT_TRUE(meaning) << code;
      EXPECT_EQ(std::to_string(meaning->Speed), rate.Item) << code;
      EXPECT_EQ(std::to_string(meaning->DataBits), parity.Item.substr(0, 1)) << code;
      EXPECT_EQ(meaning->Parity[0], parity.Item[1] == 'N' ? 'n' : parity.Item[1] == 'E' ? 'e' : 'o') << code;
    }
  }
}

TEST(DataSettingsCode, DetailMeaningsSpellWhatTheyKnowAndLeaveTheRestOut) {
  TDeviceStatus status;
  status.FDataSettings = "3O7";
  status.FPCSpeed = "57600";
  EXPECT_EQ(DeviceQuery::DetailMeanings(status),
            (std::vector<std::string>{"Data = 3O7: the data port at 300 baud, 7 data bits, odd parity",
                                      "PC = 57600: the PC port at 57600 baud"}));
  status.FDataSettings = "3X7";
  status.FPCSpeed = "57601";
  EXPECT_EQ(DeviceQuery::DetailMeanings(status), std::vector<std::string>{});
}

}  // namespace
