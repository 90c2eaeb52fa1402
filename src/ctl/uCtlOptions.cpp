/*
 * Turns the shell's arguments into options or a usage error, and writes the help text.
 * ParseArguments first reads the arguments from left to right, stopping at the first error, and
 * then checks that the command, ports and options fit together. Setting values are looked up in
 * the same tables from which HelpText lists them, so a new table entry is both accepted and shown.
 * Callers must look at Error before using Options, which may be only partly filled when it is set.
 */
#include "uCtlOptions.h"

#include "uCtlSystem.h"
#include "uSettingsCodes.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace {

using Ctl::TCommand;

// Exact, lower-case names only. Help and Version have no word here, because they are reached
// through options.
std::optional<TCommand> CommandNamed(const std::string& name) {
  if (name == "ports") return TCommand::Ports;
  if (name == "query") return TCommand::Query;
  if (name == "program") return TCommand::Program;
  if (name == "watch") return TCommand::Watch;
  return std::nullopt;
}

// Looks a setting's value up in its table; the error names the choices.
template <size_t N>
bool Choose(const std::array<TSettingChoice, N>& table, const std::string& option, const std::string& value, int& index,
            std::string& error) {
  // On a failed lookup index is left as it was, so a setting not given before stays at -1.
  if (const std::optional<int> found = FindChoice(table, value)) {
    index = *found;
    return true;
  }
  error = "--" + option + " '" + value + "' is not one of " + ChoiceList(table);
  return false;
}

// The widest line the help prints, and the column an option's words
// start in.
constexpr size_t HelpWidth = 80;
// The lines written out by hand in HelpText also start their words after 23 characters; a change
// here must be made there too.
constexpr size_t HelpIndent = 23;

// An option's line of the help: `option`, then `words` from the indent,
// wrapped at blanks so that no line is wider than HelpWidth. A quoted value
// ("Timed XON/XOFF") is never split.
std::string OptionLine(std::string option, const std::string& words) {
  // At least two blanks follow the option. "      --mode MODE" has 17 characters and is padded to
  // 23, while an option of 30 would push its first words to 32.
  option.resize(std::max(option.size() + 2, HelpIndent), ' ');
  std::string text;
  std::string line = option;
  bool lineHasWords = false;
  size_t i = 0;
  while (i < words.size()) {
    // The next word: up to a blank outside quotes.
    size_t end = i;
    bool quoted = false;
    while (end < words.size() && (quoted || words[end] != ' ')) {
      if (words[end] == '"') quoted = !quoted;
      ++end;
    }
    const std::string word = words.substr(i, end - i);
    // The 1 is the blank before the word: at 75 characters a word of 4 still fits (80), one of 5
    // wraps (81). A line without words never wraps, so a word too long for any line is printed
    // over the width instead of leaving an empty line before it.
    if (lineHasWords && line.size() + 1 + word.size() > HelpWidth) {
      text += line + '\n';
      line = std::string(HelpIndent, ' ');
      lineHasWords = false;
    }
    line += (lineHasWords ? " " : "") + word;
    lineHasWords = true;
    i = end;
    while (i < words.size() && words[i] == ' ') ++i;
  }
  return text + line + '\n';
}

}  // namespace

Ctl::TParsed Ctl::ParseArguments(const std::vector<std::string>& args) {
  TParsed parsed;
  TOptions& o = parsed.Options;
  std::string& error = parsed.Error;
  // Needed beside o.Command, whose default is Help and so cannot show that no command was given.
  bool haveCommand = false;
  bool waitGiven = false;

  for (size_t i = 0; i < args.size() && error.empty(); ++i) {
    const std::string& arg = args[i];
    // An empty argument or a lone "-" counts as a word, not an option. The first word is the
    // command and later ones are ports, with options allowed before, between and after them.
    if (arg.size() < 2 || arg[0] != '-') {
      if (!haveCommand) {
        const std::optional<TCommand> command = CommandNamed(arg);
        if (!command) {
          error = "unknown command '" + arg + "' (ports, query, program or watch)";
          break;
        }
        o.Command = *command;
        haveCommand = true;
      } else {
        o.Ports.push_back(arg);
      }
      continue;
    }
    // "--name value" or "--name=value".
    std::string name = arg;
    std::optional<std::string> inlineValue;
    // Splits at the first '=', so "--trace=a=b" gives the value "a=b". Short options are not
    // split: "-p=COM3" stays whole and ends as an unknown option.
    if (const size_t eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = arg.substr(0, eq);
      inlineValue = arg.substr(eq + 1);
    }
    // Without an inline value this takes the next argument and moves i past it, even if it starts
    // with '-'. Call it at most once per option, or it swallows another argument. "--wait=" yields
    // an empty value, not a missing one.
    const auto value = [&]() -> std::optional<std::string> {
      if (inlineValue) return inlineValue;
      if (i + 1 < args.size()) return args[++i];
      error = name + " needs a value";
      return std::nullopt;
    };
    const auto flag = [&](bool& target) {
      if (inlineValue) {
        error = name + " takes no value";
      } else {
        target = true;
      }
    };

    if (name == "-h" || name == "--help") {
      // Returns at once, skipping the later arguments and the checks below, so "program --help"
      // works without a port or settings.
      o.Command = TCommand::Help;
      return parsed;
    }
    if (name == "-V" || name == "--version") {
      o.Command = TCommand::Version;
      return parsed;
    }
    if (name == "--json") {
      flag(o.Json);
    } else if (name == "--apply") {
      flag(o.Apply);
    } else if (name == "--ignore-lines") {
      flag(o.IgnoreLines);
    } else if (name == "--port" || name == "-p") {
      if (const auto v = value()) o.Ports.push_back(*v);
    } else if (name == "--trace") {
      if (const auto v = value()) o.TraceFile = *v;
      // Catches an empty name, as in "--trace=". The test of error keeps the "needs a value"
      // message from being replaced.
      if (error.empty() && o.TraceFile.empty()) error = "--trace needs a file name";
    } else if (name == "--wait") {
      if (const auto v = value()) {
        errno = 0;
        char* end = nullptr;
        const double seconds = std::strtod(v->c_str(), &end);
        // Each test catches something different: strtod stops at the end of an empty string just
        // as after a good number, *end finds trailing text as in "5s", errno finds values out of a
        // double's range, and isfinite refuses "inf" and "nan", which strtod accepts.
        if (v->empty() || *end != '\0' || errno != 0 || !std::isfinite(seconds) || seconds < 0 || seconds > 86400) {
          error = "--wait '" + *v + "' is not a number of seconds from 0 to 86400";
        } else {
          o.WaitSeconds = seconds;
          // Recorded apart from the seconds, because 0 is both the default and a valid value:
          // "ports --wait 0" must still be refused.
          waitGiven = true;
        }
      }
    } else if (name == "--mode") {
      // A setting given twice keeps its last value, whereas repeated ports add up.
      if (const auto v = value()) Choose(ModeChoices, "mode", *v, o.Settings.Mode, error);
    } else if (name == "--format") {
      if (const auto v = value()) Choose(FormatChoices, "format", *v, o.Settings.Format, error);
    } else if (name == "--pc") {
      if (const auto v = value()) Choose(PCSpeedChoices, "pc", *v, o.Settings.PCSpeed, error);
    } else if (name == "--data") {
      if (const auto v = value()) Choose(DataSpeedChoices, "data", *v, o.Settings.DataSpeed, error);
    } else if (name == "--parity") {
      if (const auto v = value()) Choose(ParityChoices, "parity", *v, o.Settings.Parity, error);
    } else {
      error = "unknown option '" + arg + "'";
    }
  }
  // The checks below would judge options that were only partly read, and could replace the first
  // error.
  if (!error.empty()) return parsed;

  if (!haveCommand) {
    error = "no command given (ports, query, program or watch)";
  } else if (o.Command == TCommand::Ports) {
    if (!o.Ports.empty() || o.Settings.Any() || o.Apply || o.IgnoreLines || waitGiven || !o.TraceFile.empty())
      error = "ports takes no port, setting, --wait, --ignore-lines or --trace";
  } else if (o.Ports.empty()) {
    error = std::string("no port given (") + System::PortKinds() + ")";
  } else if (o.Apply && o.Command != TCommand::Watch) {
    // From here on Apply implies watch, which the later branches rely on.
    error = "--apply belongs to watch";
  } else if (o.IgnoreLines && o.Command == TCommand::Watch) {
    error = "--ignore-lines is for query and program: watch goes by CTS and DSR";
  } else if (o.IgnoreLines && waitGiven) {
    error = "--wait waits for CTS and DSR, which --ignore-lines does not look at; give one of them";
  } else if (o.Command == TCommand::Program || (o.Command == TCommand::Watch && o.Apply)) {
    // Gathers every absent setting, so one run names them all: without format and parity the list
    // reads "--format, --parity".
    std::string missing;
    const auto need = [&](int index, const char* option) {
      if (index < 0) missing += missing.empty() ? option : std::string(", ") + option;
    };
    need(o.Settings.Mode, "--mode");
    need(o.Settings.Format, "--format");
    need(o.Settings.PCSpeed, "--pc");
    need(o.Settings.DataSpeed, "--data");
    need(o.Settings.Parity, "--parity");
    if (!missing.empty())
      error = std::string(o.Command == TCommand::Program ? "program" : "watch --apply") +
              " needs every setting: " + missing + " missing";
  } else if (o.Settings.Any()) {
    // Only query, or watch without --apply, gets this far with settings, since the branch above
    // took the commands that program.
    error = o.Command == TCommand::Watch ? "settings are given with --apply" : "query takes no settings";
  }
  // Stands outside the chain because watch --apply with all its settings ends in the branch for
  // missing settings and would never reach a later one.
  if (error.empty() && o.Command == TCommand::Watch && waitGiven) error = "watch waits for ever; --wait is not for it";
  return parsed;
}

// Only the lines built by OptionLine wrap themselves; the rest, with the text from
// System::PortHelp, is printed as written, so its width must be kept by hand.
std::string Ctl::HelpText() {
  // Every line fits a terminal of 80 columns. The choices' lines come from
  // the tables, wrapped should one outgrow its line; each fits on one now,
  // which is where the shell completion's check reads its values.
  return std::string(
             "Usage: corvatchctl COMMAND [PORT...] [OPTION...]\n"
             "Query and program Corvatch devices from a shell.\n"
             "\n"
             "Commands:\n"
             "  ports                the COM numbers and the devices they lead to\n"
             "  query PORT...        ask each device for its status and show its details\n"
             "  program PORT...      program each device (every setting below is needed)\n"
             "  watch PORT...        report devices arriving and leaving, and reopen a port\n"
             "                       whose link was lost when it comes back, until Ctrl+C\n"
             "\n") +
         System::PortHelp() +
         "\n"
         "Options:\n"
         "  -p, --port PORT      one more port\n"
         "      --wait SECONDS   wait this long for the port, CTS and DSR (default 0: now)\n"
         "      --ignore-lines   query and program: ask at once, whatever CTS and DSR\n"
         "                       say (a link that does not carry them, such as a\n"
         "                       three-wire cable)\n"
         "      --json           one JSON object per port or event, one per line\n"
         "      --trace FILE     record each byte, line change and receive error in FILE\n"
         "      --apply          watch: program every device that arrives\n" +
         OptionLine("      --mode MODE", ChoiceList(ModeChoices)) +
         OptionLine("      --format FORMAT", ChoiceList(FormatChoices)) +
         OptionLine("      --pc SPEED", ChoiceList(PCSpeedChoices)) +
         OptionLine("      --data SPEED", ChoiceList(DataSpeedChoices)) +
         OptionLine("      --parity BITS", ChoiceList(ParityChoices)) +
         "  -h, --help           show this help and exit\n"
         "  -V, --version        show the version and exit\n"
         "Values are spelt as the window's lists spell them, in any letter case.\n"
         "\n"
         "Exit status: 0 done; 1 the device did not answer completely; 2 programming not\n"
         "confirmed; 3 the port cannot be opened; 4 no device (CTS and DSR stayed down);\n"
         "64 usage; 130 a query or program stopped by Ctrl+C. With several ports, the\n"
         "worst of them. Ctrl+C ends a watch with the worst of what it saw (0, 1 or 2),\n"
         "not with 130.\n";
}
