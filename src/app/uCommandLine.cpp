#include "uCommandLine.h"

#include "uBareDeviceName.h"
#include "uVisibleText.h"

#include <algorithm>
#include <array>
#include <iterator>

#ifndef CORVATCH_VERSION
#error "CORVATCH_VERSION comes from the build's version data"
#endif
#ifndef CORVATCH_COPYRIGHT
#error "CORVATCH_COPYRIGHT comes from the build's version data"
#endif
#ifndef CORVATCH_COMMAND_NAME
#error "CORVATCH_COMMAND_NAME comes from the build"
#endif

namespace {

// Qt's own options, taken by QApplication (GUI and X11 ones): accepted here
// so that they still reach it. "-name value" and "--name value" both work,
// as Qt reads them.
constexpr std::array QtOptionsWithValue{"platform",      "platformpluginpath",
                                        "platformtheme", "plugin",
                                        "qmljsdebugger", "qwindowgeometry",
                                        "qwindowicon",   "qwindowtitle",
                                        "session",       "style",
                                        "stylesheet",    "display",
                                        "geometry",      "title",
                                        "name",          "visual"};
constexpr std::array QtFlags{"reverse", "widgetcount", "nograb", "dograb", "sync"};

std::string Utf8(const QString& s) { return s.toUtf8().toStdString(); }

std::string HelpText() {
  const std::string name = CommandLine::CommandName();
  // Every line fits a terminal of 80 columns.
  return "Usage: " + name +
         " [OPTION] [PORT]\n"
         "Inspect and configure a Corvatch serial device: choose a COM port, tick Open,\n"
         "then plug in and power the device.\n"
         "\n"
         "PORT is the port chosen at start: a COM number (COM3), a device's path\n"
         "(/dev/ttyUSB0, or ttyUSB0 as the port list names it, when nothing of that\n"
         "name is in the current folder), sim (the built-in simulated device) or\n"
         "rfc2217://HOST:PORT (a terminal server); a path or address takes the first\n"
         "COM number that no CORVATCH_COM<n> maps. Without it, the COM number chosen\n"
         "last time. Nothing is opened or programmed until Open is ticked.\n"
         "\n"
         "  -h, --help     show this help and exit\n"
         "  -V, --version  show the version and exit (-v also)\n"
         "\n"
         "Qt's own options, such as -platform NAME or -style NAME, are passed on to Qt.\n"
         "CORVATCH_COM1 ... CORVATCH_COM9 map a COM number to a device path, to \"sim\"\n"
         "(the built-in simulated device) or to rfc2217://HOST:PORT. A port whose link\n"
         "is lost is opened again when it comes back, while Open stays ticked.\n"
         "See the " +
         name + "(1) manual page.\n";
}

CommandLine::TParsed Answer(CommandLine::TAction action, std::string text) {
  CommandLine::TParsed parsed;
  parsed.Action = action;
  parsed.Text = std::move(text);
  return parsed;
}

std::string UsageError(const std::string& what) {
  const std::string name = CommandLine::CommandName();
  return name + ": " + what + "\nTry '" + name + " --help' for more information.\n";
}

}  // namespace

const char* CommandLine::CommandName() { return CORVATCH_COMMAND_NAME; }

CommandLine::TParsed CommandLine::Parse(const QStringList& arguments) {
  // Read here rather than by QCommandLineParser, whose errors are worded its
  // own way ("Unknown option 'bogus'.") and drop the dashes that were typed.
  // As Qt reads its options, "-name" and "--name" are the same option (so
  // "-platform" is one option, not -p -l -a ...), a value follows as the
  // next argument or after "=", and "--" ends the options.
  bool help = false;
  bool version = false;
  std::string error;
  QStringList ports;
  bool optionsEnded = false;
  for (qsizetype i = 1; i < arguments.size() && error.empty(); ++i) {
    const QString& argument = arguments[i];
    if (!optionsEnded && argument == QStringLiteral("--")) {
      optionsEnded = true;
      continue;
    }
    if (optionsEnded || argument.size() < 2 || !argument.startsWith(QLatin1Char('-'))) {
      ports.append(argument);
      continue;
    }
    const qsizetype equals = argument.indexOf(QLatin1Char('='));
    const QString word = equals < 0 ? argument : argument.left(equals);  // as typed: "--style", "-x"
    const std::string name = Utf8(word.mid(word.startsWith(QStringLiteral("--")) ? 2 : 1));
    const auto isOneOf = [&name](const auto& names) {
      return std::find_if(std::begin(names), std::end(names), [&name](const char* n) { return name == n; }) !=
             std::end(names);
    };
    const bool isHelp = name == "h" || name == "help";
    const bool isVersion = name == "V" || name == "v" || name == "version";
    if (isHelp || isVersion || isOneOf(QtFlags)) {
      if (equals >= 0) {
        error = VisibleText(Utf8(word)) + " takes no value";
      } else {
        help = help || isHelp;
        version = version || isVersion;
      }
    } else if (isOneOf(QtOptionsWithValue)) {
      // The value is Qt's to judge; it is only stepped over here.
      if (equals < 0 && ++i >= arguments.size()) error = VisibleText(Utf8(word)) + " needs a value";
    } else {
      error = "unknown option '" + VisibleText(Utf8(argument)) + "'";
    }
  }

  // A mistake is said even beside --help, so that it is not passed over.
  if (!error.empty()) return Answer(TAction::UsageError, UsageError(error));
  // Help and version win over anything else given with them.
  if (help) return Answer(TAction::Help, HelpText());
  if (version)
    return Answer(TAction::Version, std::string(CommandName()) + " (Corvatch Tool) " + CORVATCH_VERSION + "\n" +
                                        CORVATCH_COPYRIGHT + "\n");
  if (ports.size() > 1)
    return Answer(TAction::UsageError, UsageError("takes one port, but was given '" + VisibleText(Utf8(ports[0])) +
                                                  "' and '" + VisibleText(Utf8(ports[1])) + "'"));
  TParsed parsed;
  if (!ports.isEmpty()) {
    if (ports[0].trimmed().isEmpty()) return Answer(TAction::UsageError, UsageError("the port argument is empty"));
    parsed.Port = ports[0].toLocal8Bit().toStdString();
#ifndef _WIN32
    // "ttyUSB0", as the port list names it, is /dev/ttyUSB0 unless the
    // folder holds something of that name. Windows takes no device paths.
    parsed.Port = BareDeviceName::Resolve(parsed.Port);
#endif
  }
  return parsed;
}
