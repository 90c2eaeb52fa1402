#pragma once
// The device's setting codes, one table per list of the main window. The
// window fills its lists from these tables and the programmer takes its
// codes from them, so a list item and its code cannot drift apart.

#include <array>
#include <charconv>
#include <cstddef>
#include <optional>
#include <string>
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

// The five settings a device is programmed with: indexes into the tables
// above, -1 for one not chosen. The window's lists and corvatchctl's
// options both fill one.
struct TSettings {
  int Mode = -1;
  int Format = -1;
  int PCSpeed = -1;
  int DataSpeed = -1;
  int Parity = -1;
  bool Any() const { return Mode >= 0 || Format >= 0 || PCSpeed >= 0 || DataSpeed >= 0 || Parity >= 0; }
  bool All() const { return Mode >= 0 && Format >= 0 && PCSpeed >= 0 && DataSpeed >= 0 && Parity >= 0; }
  bool operator==(const TSettings&) const = default;
};

// The index of the choice whose list item is `item`, letters in any case;
// nothing when no item reads so.
template <size_t N>
std::optional<int> FindChoice(const std::array<TSettingChoice, N>& choices, std::string_view item) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < N; ++i) {
    const std::string_view candidate = choices[i].Item;
    if (candidate.size() != item.size()) continue;
    bool same = true;
    for (size_t k = 0; k < item.size() && same; ++k) same = lower(candidate[k]) == lower(item[k]);
    if (same) return static_cast<int>(i);
  }
  return std::nullopt;
}

// The list items, quoted and joined for a message: "\"8N\", \"8E\" or \"7O\"".
template <size_t N>
std::string ChoiceList(const std::array<TSettingChoice, N>& choices) {
  std::string text;
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) text += i + 1 == N ? " or " : ", ";
    text += '"';
    text += choices[i].Item;
    text += '"';
  }
  return text;
}

// What a data settings code means: the rate, the data bits and the parity.
struct TDataSettingsMeaning {
  unsigned Speed = 0;       // baud
  int DataBits = 0;         // 7 or 8
  std::string_view Parity;  // "none", "even" or "odd"
  bool operator==(const TDataSettingsMeaning&) const = default;
};

// Reads the device's data settings code: a rate code of DataSpeedChoices
// then a parity-and-bits code of ParityChoices ("3O7", "96E7", "19N8"),
// blanks around it allowed. Nothing for any other text: a code this table
// does not hold is never guessed at.
inline std::optional<TDataSettingsMeaning> ReadDataSettings(std::string_view code) {
  while (!code.empty() && (code.front() == ' ' || code.front() == '\t')) code.remove_prefix(1);
  while (!code.empty() && (code.back() == ' ' || code.back() == '\t')) code.remove_suffix(1);
  for (const TSettingChoice& rate : DataSpeedChoices) {
    if (!code.starts_with(rate.Code)) continue;
    const std::string_view rest = code.substr(rate.Code.size());
    for (const TSettingChoice& parity : ParityChoices) {
      if (rest != parity.Code) continue;
      TDataSettingsMeaning meaning;
      const std::string_view speed = rate.Item;
      std::from_chars(speed.data(), speed.data() + speed.size(), meaning.Speed);
      meaning.DataBits = parity.Code[1] - '0';
      meaning.Parity = parity.Code[0] == 'N' ? "none" : parity.Code[0] == 'E' ? "even" : "odd";
      return meaning;
    }
  }
  return std::nullopt;
}

// The code in words: "300 baud, 7 data bits, odd parity"; empty when the
// code is not one of the tables'.
inline std::string SpellDataSettings(std::string_view code) {
  const std::optional<TDataSettingsMeaning> meaning = ReadDataSettings(code);
  if (!meaning) return {};
  std::string text = std::to_string(meaning->Speed) + " baud, " + std::to_string(meaning->DataBits) + " data bits, ";
  text += meaning->Parity == "none" ? std::string("no") : std::string(meaning->Parity);
  return text + " parity";
}
