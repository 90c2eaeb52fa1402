#pragma once
// The device's setting codes, one table per list of the main window. The
// window fills its lists from these tables and the programmer takes its
// codes from them, so a list item and its code cannot drift apart.

#include <array>
#include <string_view>

struct TSettingChoice {
  std::string_view Item;  // as the list shows it
  std::string_view Code;  // as the device takes or reports it
};

// Operating mode: first letter of the settings command.
inline constexpr std::array<TSettingChoice, 4> ModeChoices{{
    {"Hardware Flow", "H"},
    {"XON/XOFF", "X"},
    {"Timed XON/XOFF", "T"},
    {"Ymodem", "Y"},
}};

// Data format: second letter.
inline constexpr std::array<TSettingChoice, 2> FormatChoices{{
    {"Binary", "B"},
    {"ASCII only", "A"},
}};

// PC-port speed: third letter.
inline constexpr std::array<TSettingChoice, 3> PCSpeedChoices{{
    {"57600", "5"},
    {"19200", "1"},
    {"9600", "9"},
}};

// Data-port speed: the rate code that starts the device's data settings.
inline constexpr std::array<TSettingChoice, 7> DataSpeedChoices{{
    {"19200", "19"},
    {"9600", "96"},
    {"4800", "48"},
    {"2400", "24"},
    {"1200", "12"},
    {"600", "6"},
    {"300", "3"},
}};

// Data-port parity and bits: the list shows bits first, the device's code
// has parity first; it follows the rate code in the data settings.
inline constexpr std::array<TSettingChoice, 6> ParityChoices{{
    {"8N", "N8"},
    {"8E", "E8"},
    {"8O", "O8"},
    {"7N", "N7"},
    {"7E", "E7"},
    {"7O", "O7"},
}};
