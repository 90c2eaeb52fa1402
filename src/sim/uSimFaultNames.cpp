/*
 * Turns an option such as "pause=200" into a change of one TSimFaults member, and builds the help
 * text from the same table, so a new row is both accepted and documented. ApplySimFault splits the
 * option at its first '=', finds the row by exact name, settles the value and hands it to the
 * row's Apply. The faults change only once the value has passed its checks, and calls add up,
 * since an Apply sets one member and leaves the rest alone.
 */
#include "uSimFaultNames.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <string_view>

namespace {
struct TFaultName {
  std::string_view Name;
  std::string_view Value;  // how the value is written in the help; empty when it takes none
  std::string_view Help;
  long DefaultValue;  // used when no value is given; -1: the fault takes none
  // Gets the row's default or a number from 0 to 1000000, so the narrowing casts in the table lose
  // nothing; rows without a value ignore the -1.
  std::function<void(TSimFaults&, long)> Apply;
};

// "cr-only" and "lf-only" both set LineEnd, so the later one applied wins.
const TFaultName FaultNames[] = {
    {"silent", "", "never answers", -1, [](TSimFaults& f, long) { f.Silent = true; }},
    {"no-b", "", "every reply lacks its B line", -1, [](TSimFaults& f, long) { f.NoBLine = true; }},
    {"incomplete-from", "[=N]", "the N-th command and every later one is answered without the B line (1)", 1,
     [](TSimFaults& f, long v) { f.IncompleteFromCommand = static_cast<int>(v); }},
    {"cr-only", "", "lines end in CR alone", -1, [](TSimFaults& f, long) { f.LineEnd = TSimFaults::TLineEnd::CrOnly; }},
    {"lf-only", "", "lines end in LF alone", -1, [](TSimFaults& f, long) { f.LineEnd = TSimFaults::TLineEnd::LfOnly; }},
    {"extra-lines", "", "replies also carry \"s= x\" and \"Q= x\" lines", -1,
     [](TSimFaults& f, long) { f.ExtraLines = true; }},
    {"long-line", "[=N]", "the S value is padded to N characters (300)", 300,
     [](TSimFaults& f, long v) { f.LongLine = static_cast<size_t>(v); }},
    {"pause", "[=MS]", "replies pause MS milliseconds after their third line (150)", 150,
     [](TSimFaults& f, long v) { f.PauseMs = static_cast<uint32_t>(v); }},
    {"endless", "", "after a reply, filler lines keep coming every 50 ms", -1,
     [](TSimFaults& f, long) { f.Endless = true; }},
    {"noise", "", "a framing error at power-up (in-process port only)", -1,
     [](TSimFaults& f, long) { f.NoiseAtPowerUp = true; }},
    {"rate-stuck", "", "\"R\" answers but never changes the data rate", -1,
     [](TSimFaults& f, long) { f.RateStuck = true; }},
    {"ignored-steps", "[=N]", "the first N \"R\" commands do not change the rate (1)", 1,
     [](TSimFaults& f, long v) { f.IgnoredSteps = static_cast<int>(v); }},
    {"unplug-after", "[=N]",
     "the device goes away after N bytes of a reply (20); on a pty the terminal\n"
     "                        then hangs up and corvatch-sim ends",
     20, [](TSimFaults& f, long v) { f.UnplugAfterBytes = static_cast<size_t>(v); }},
};
}  // namespace

bool ApplySimFault(TSimFaults& faults, const std::string& option, std::string& error) {
  // Without '=' this is npos, and substr(0, npos) makes the whole option the name.
  const size_t eq = option.find('=');
  const std::string_view name = std::string_view(option).substr(0, eq);
  for (const TFaultName& fault : FaultNames) {
    if (fault.Name != name) continue;
    long value = fault.DefaultValue;
    if (eq != std::string::npos) {
      const std::string_view text = std::string_view(option).substr(eq + 1);
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      // "silent=1" fails on the negative default, "pause=20x" on the unread "x". "pause=" fails on
      // ec alone: value would still hold 150.
      if (fault.DefaultValue < 0 || ec != std::errc() || end != text.data() + text.size() || value < 0 ||
          value > 1000000) {
        error = "bad value in fault \"" + option + "\"";
        return false;
      }
    }
    fault.Apply(faults, value);
    return true;
  }
  error = "unknown fault \"" + std::string(name) + "\"";
  return false;
}

std::string SimFaultHelp() {
  std::string help;
  for (const TFaultName& fault : FaultNames) {
    std::string usage = "  " + std::string(fault.Name) + std::string(fault.Value);
    // Help starts at column 24, or two blanks after a longer usage; the second line of the
    // "unplug-after" help is indented by hand to match.
    usage.resize(std::max<size_t>(usage.size() + 2, 24), ' ');
    help += usage + std::string(fault.Help) + '\n';
  }
  return help;
}
