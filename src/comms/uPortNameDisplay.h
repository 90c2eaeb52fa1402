#pragma once
// How a port's name is shown: on the error stream, in the JSON output, in
// the port list, in the trace and in the window. No Qt here.

#include <string>
#include <string_view>

// The name with any credentials hidden, and nothing else changed. In a
// name that holds an "@", everything from after the first separator before
// its last "@" up to that "@" is shown as "***". A separator is a ":" with
// any slashes or backslashes after it, or two or more slashes or
// backslashes: whatever the scheme was meant to be, and however it was
// misspelled:
//   rfc2217://user:pw@host:4000     rfc2217://***@host:4000
//   rfc2217//user:pw@host:4000      rfc2217//***@host:4000
//   rfc2217:user:pw@host:4000       rfc2217:***@host:4000
//   /home/me/rfc2217:user:pw@h:1    /home/me/rfc2217:***@h:1
// A password always follows a ":" before the "@", so none is ever shown,
// not even from a mistyped address that was taken for a relative path and
// made absolute. A name without "@" ("/dev/ttyUSB0"), or without a
// separator before it ("/srv/ports/a@b"), stays as it is. For a value
// about to become a path (made absolute, joined to a folder): hide first,
// so that what is shown never depends on the folder.
std::string HideCredentials(std::string_view name);

// The name as given (blanks around it dropped), with any credentials
// hidden (HideCredentials) and its control characters made visible
// (VisibleText).
std::string PortNameForDisplay(std::string_view name);
