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
      {"telnet://user:pw@host:23", "telnet://***@host:23"},
      // Nothing to hide.
      {"rfc2217://host:4000", "rfc2217://host:4000"},
      {"COM3:", "COM3:"},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0",
       "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"},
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

// However the scheme is misspelled, and whether or not the value was taken
// for a relative path and made absolute, no password is shown.
TEST(PortNameDisplay, NoPasswordShowsFromAnyMisspellingWithOrWithoutAFolderBeforeIt) {
  const struct {
    const char* Given;
    const char* Shown;
  } spellings[] = {
      // No colon, an IPv6 address where the user goes, no slashes.
      {"rfc2217//user:pw@host:1", "rfc2217//***@host:1"},
      {"rfc2217//[::1]:pw@host:1", "rfc2217//***@host:1"},
      {"rfc2217:user:pw@host:1", "rfc2217:***@host:1"},
      // One slash, three, backslashes, upper case.
      {"rfc2217:/user:pw@host:1", "rfc2217:/***@host:1"},
      {"rfc2217:///user:pw@host:1", "rfc2217:///***@host:1"},
      {"rfc2217:\\\\user:pw@host:1", "rfc2217:\\\\***@host:1"},
      {"rfc2217\\\\user:pw@host:1", "rfc2217\\\\***@host:1"},
      {"RFC2217//USER:pw@HOST:1", "RFC2217//***@HOST:1"},
      // A user name alone; no scheme at all; a password with an "@" in it.
      {"rfc2217:/user@host:1", "rfc2217:/***@host:1"},
      {"user:pw@host:1", "user:***@host:1"},
      {"rfc2217//user:p@w@host:1", "rfc2217//***@host:1"},
      // With one slash and no colon, the user's name stays; the password,
      // after its colon, does not.
      {"rfc2217/user:pw@host:1", "rfc2217/user:***@host:1"},
  };
  for (const std::string folder : {"", "/home/me/", "C:\\me\\"}) {
    for (const auto& c : spellings) {
      const std::string given = folder + c.Given;
      SCOPED_TRACE(given);
      const std::string shown = PortNameForDisplay(given);
      EXPECT_EQ(shown.find("pw"), std::string::npos) << shown;
      // A folder whose own name has a separator hides from there.
      if (folder.find(':') == std::string::npos) {
        EXPECT_EQ(shown, folder + c.Shown);
      }
    }
  }
  // Hidden before a folder is put in front, the name shows the same as when
  // hidden after: a caller that makes a path absolute may hide first.
  for (const auto& c : spellings) {
    SCOPED_TRACE(c.Given);
    EXPECT_EQ("/home/me/" + HideCredentials(c.Given), HideCredentials(std::string("/home/me/") + c.Given));
  }
  // Nothing but the credentials changes: no blanks dropped, no controls
  // made visible.
  EXPECT_EQ(HideCredentials(" rfc2217//u:p@h\a "), " rfc2217//***@h\a ");
  EXPECT_EQ(HideCredentials("/dev/x\a"), "/dev/x\a");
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
