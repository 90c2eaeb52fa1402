#pragma once
// Text from outside (a mapping, an argument, a path from the environment, a
// server's words) made fit for one line on a terminal or in the window. No
// Qt here: all three programs and the trace use it.

#include <cstddef>
#include <string>
#include <string_view>

// The length of the valid UTF-8 sequence at the start of `text`; 0 when
// its first byte starts none (a stray continuation byte, an overlong form,
// a surrogate, a value past U+10FFFF, or a sequence cut short).
size_t Utf8SequenceLength(std::string_view text);

// One line of text in the system's encoding (UTF-8), shown as it is except
// for what could act on a terminal or break the line: C0 controls and DEL
// in caret notation (^[ for ESC, ^J for a line feed, ^? for DEL), as the
// details show device text, C1 controls as M- and the caret form of their
// low seven bits (M-^[ for U+009B), and each byte that is not UTF-8 as M-
// and its low seven bits (M-i for a lone 0xE9). Valid UTF-8 otherwise
// stays as it is. The result holds no control character, and showing it
// again changes nothing.
std::string VisibleText(std::string_view text);
