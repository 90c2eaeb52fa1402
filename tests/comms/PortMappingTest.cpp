// What CORVATCH_COM<n> says, as every system reads it before its own
// rules: the same value means the same on Linux and on Windows.

#include "uPortMapping.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using TKind = TPortMapping::TKind;

TEST(PortMapping, EachValueMeansOneThingWhateverTheSystem) {
  const std::map<std::string, std::string> env = {
      {"CORVATCH_COM1", "/dev/ttyUSB0"},
      {"CORVATCH_COM2", " SiM\t"},
      {"CORVATCH_COM3", ""},
      {"CORVATCH_COM4", " \t "},
      {"CORVATCH_COM5", " RFC2217://Term-1.example:4001 "},
      {"CORVATCH_COM6", "rfc2217://admin:s3cret@term-1:4001"},
      {"CORVATCH_COM7", "rfc2217://term-1"},
      {"CORVATCH_COM8", "ttyUSB0"},
      {"CORVATCH_COM9", "simulator"},
      {"CORVATCH_COM10", "rfc2217:/admin:s3cret@term-1:4001"},
      {"CORVATCH_COM11", "/dev/tty\x1b[2JUSB0"},
      {"CORVATCH_COM12", "rfc2217://[::1]:4001"},
  };
  std::vector<std::string> asked;
  const TEnvLookup lookup = [&](const std::string& name) -> std::optional<std::string> {
    asked.push_back(name);
    const auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  const struct {
    int Number;
    TKind Kind;
    const char* Value;   // the value without its blanks
    const char* Shown;   // as the user sees it
    const char* Reason;  // the whole reason; empty: none
  } cases[] = {
      {1, TKind::Device, "/dev/ttyUSB0", "/dev/ttyUSB0", ""},
      {2, TKind::Simulated, "SiM", "SiM", ""},
      {3, TKind::Empty, "", "", "CORVATCH_COM3 is empty: COM3 has no device"},
      {4, TKind::Empty, "", "", "CORVATCH_COM4 is empty: COM4 has no device"},
      {5, TKind::Network, "RFC2217://Term-1.example:4001", "RFC2217://Term-1.example:4001", ""},
      {6, TKind::Refused, "rfc2217://admin:s3cret@term-1:4001", "rfc2217://***@term-1:4001",
       "CORVATCH_COM6=rfc2217://***@term-1:4001 is refused: no user name or password is taken; give the terminal "
       "server as rfc2217://HOST:PORT"},
      {7, TKind::Refused, "rfc2217://term-1", "rfc2217://term-1",
       "CORVATCH_COM7=rfc2217://term-1 is refused: no port: give the terminal server as rfc2217://HOST:PORT"},
      // Whether a device's name is one the system takes is its own rule.
      {8, TKind::Device, "ttyUSB0", "ttyUSB0", ""},
      {9, TKind::Device, "simulator", "simulator", ""},
      // A misspelt address is a device's name, shown without its password.
      {10, TKind::Device, "rfc2217:/admin:s3cret@term-1:4001", "rfc2217:/***@term-1:4001", ""},
      {11, TKind::Device, "/dev/tty\x1b[2JUSB0", "/dev/tty^[[2JUSB0", ""},
      {12, TKind::Network, "rfc2217://[::1]:4001", "rfc2217://[::1]:4001", ""},
      {13, TKind::Unset, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Number);
    asked.clear();
    const TPortMapping mapping = ReadPortMapping(c.Number, lookup);
    // COM1's variable is never taken for COM12's, nor the other way round.
    EXPECT_EQ(asked, std::vector<std::string>{PortMappingVariable(c.Number)});
    EXPECT_EQ(mapping.Kind, c.Kind);
    EXPECT_EQ(mapping.Variable, "CORVATCH_COM" + std::to_string(c.Number));
    EXPECT_EQ(mapping.Value, c.Value);
    EXPECT_EQ(mapping.Shown, c.Shown);
    EXPECT_EQ(mapping.Reason, c.Reason);
  }
  // Only a good address has one; the refused one's password is in no field
  // but the value itself.
  EXPECT_EQ(ReadPortMapping(5, lookup).Address, (TRfc2217Address{"Term-1.example", 4001}));
  EXPECT_EQ(ReadPortMapping(12, lookup).Address, (TRfc2217Address{"::1", 4001}));
  const TPortMapping refused = ReadPortMapping(6, lookup);
  EXPECT_EQ(refused.Address, TRfc2217Address{});
  for (const std::string& field : {refused.Shown, refused.Reason, refused.Address.Host})
    EXPECT_EQ(field.find("s3cret"), std::string::npos) << field;
}

TEST(PortMapping, NoNumberOrNoLookupIsUnsetAndAsksNothing) {
  int asked = 0;
  const TEnvLookup lookup = [&](const std::string&) -> std::optional<std::string> {
    ++asked;
    return "sim";
  };
  EXPECT_EQ(ReadPortMapping(0, lookup), TPortMapping{});
  EXPECT_EQ(ReadPortMapping(-3, lookup), TPortMapping{});
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(ReadPortMapping(1, TEnvLookup{}).Kind, TKind::Unset);
}

}  // namespace
