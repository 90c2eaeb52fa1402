// How names and texts from outside are shown: credentials hidden in any
// spelling of an address, control characters made visible.

#include "uPortNameDisplay.h"
#include "uVisibleText.h"

#include <gtest/gtest.h>

#include <string>

TEST(PortNameDisplay, CredentialsAreHiddenAfterAnythingThatLooksLikeAScheme) {
  const struct {
    const char* Given;
    const char* Shown;
  } cases[] = {
      // The well-formed address, a password with an "@" of its own.
      {"rfc2217://user:pw@host:4000", "rfc2217://***@host:4000"},
      {" rfc2217://me:p@ss@site-host:4000 ", "rfc2217://***@site-host:4000"},
      // Mistyped schemes and slashes.
      {"rfc2217:/user:pw@host:4000", "rfc2217:/***@host:4000"},
      {"rfc2217:///user:pw@host:4000", "rfc2217:///***@host:4000"},
      {"RFC2217://user:pw@host:4000", "RFC2217://***@host:4000"},
      {"telnet://user:pw@host:23", "telnet://***@host:23"},
      {"rfc2217:user:pw@host:4000", "rfc2217:***@host:4000"},
      {"user:pw@host:4000", "user:***@host:4000"},
      // Taken for a relative path and made absolute.
      {"/home/me/telnet://user:pw@host:23", "/home/me/telnet://***@host:23"},
      {"/home/me/rfc2217:/user@host:4000", "/home/me/rfc2217:/***@host:4000"},
      // Nothing to hide.
      {"rfc2217://host:4000", "rfc2217://host:4000"},
      {"COM3:", "COM3:"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/srv/ports/a@b", "/srv/ports/a@b"},
      {"sim", "sim"},
      // Hidden, and what is left made visible.
      {"telnet://u:p@h\x1b]0;x\a:23", "telnet://***@h^[]0;x^G:23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Given);
    EXPECT_EQ(PortNameForDisplay(c.Given), c.Shown);
  }
}

TEST(VisibleText, ControlsShowInCaretFormAndUtf8StaysAsItIs) {
  const struct {
    std::string Given;
    std::string Shown;
  } cases[] = {
      {"/dev/x\x1b]0;title\a", "/dev/x^[]0;title^G"},
      {"a\tb\r\nc\x7f", "a^Ib^M^Jc^?"},
      {std::string("nul\0end", 7), "nul^@end"},
      // UTF-8 stays; the C1 controls (CSI is U+009B) do not.
      {"/dev/caf\xc3\xa9 \xe2\x82\xac", "/dev/caf\xc3\xa9 \xe2\x82\xac"},
      {"\xc2\x9b"
       "31m",
       "M-^[31m"},
      // Bytes that are not UTF-8: a lone Latin-1 letter, a cut sequence.
      {"caf\xe9", "cafM-i"},
      {"\xe2\x82", "M-bM-^B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Shown);
    const std::string shown = VisibleText(c.Given);
    EXPECT_EQ(shown, c.Shown);
    // Shown twice, it stays the same.
    EXPECT_EQ(VisibleText(shown), shown);
  }
}
