#pragma once
// How a port's name is shown: on the error stream, in the JSON output, in
// the port list, in the trace and in the window. No Qt here.

#include <string>
#include <string_view>

// The name as given (blanks around it dropped), with any credentials
// hidden and its control characters made visible (VisibleText). A name
// that holds something that looks like a scheme (a word of letters,
// digits, "+", "-" or "." that starts with a letter, followed by ":/" or
// "://"; or by ":" alone at the start) and an "@" after it is shown with
// everything between the scheme's slashes and the last "@" as "***":
// "rfc2217:/user:pw@host:4000" shows as "rfc2217:/***@host:4000", and a
// mistyped address that was taken for a relative path, "/home/me/telnet:/
// user:pw@host:23", as "/home/me/telnet:/***@host:23". A password typed
// into a mistyped address is a password all the same.
std::string PortNameForDisplay(std::string_view name);
