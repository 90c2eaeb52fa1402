#include "uCommandLine.h"

#include "uVisibleText.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <array>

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
  return "Usage: " + name +
         " [OPTION] [PORT]\n"
         "Inspect and configure a Corvatch serial device: choose a COM port, tick Open,\n"
         "then plug in and power the device.\n"
         "\n"
         "PORT is the port chosen at start: a COM number (COM3), a device's path\n"
         "(/dev/ttyUSB0), sim (the built-in simulated device) or rfc2217://HOST:PORT (a\n"
         "terminal server); a path or address takes the first COM number that no\n"
         "CORVATCH_COM<n> maps. Without it, the COM number chosen last time. Nothing is\n"
         "opened or programmed until Open is ticked.\n"
         "\n"
         "  -h, --help     show this help and exit\n"
         "  -V, --version  show the version and exit (-v also)\n"
         "\n"
         "Qt's own options, such as -platform NAME or -style NAME, are passed on to Qt.\n"
         "CORVATCH_COM1 ... CORVATCH_COM9 map a COM number to a device path, to \"sim\"\n"
         "(the built-in simulated device) or to rfc2217://HOST:PORT. A port whose link is\n"
         "lost is opened again when it comes back, while Open stays ticked. See the " +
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
  QCommandLineParser parser;
  // "-platform" is one option, as Qt spells it, not -p -l -a ...
  parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
  const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
  const QCommandLineOption version(QStringList{QStringLiteral("V"), QStringLiteral("v"), QStringLiteral("version")});
  parser.addOption(help);
  parser.addOption(version);
  for (const char* name : QtOptionsWithValue) {
    QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }
  for (const char* name : QtFlags) {
    QCommandLineOption option(QString::fromLatin1(name));
    option.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOption(option);
  }

  if (!parser.parse(arguments)) return Answer(TAction::UsageError, UsageError(Utf8(parser.errorText())));
  // Help and version win over anything else given with them.
  if (parser.isSet(help)) return Answer(TAction::Help, HelpText());
  if (parser.isSet(version))
    return Answer(TAction::Version, std::string(CommandName()) + " (Corvatch Tool) " + CORVATCH_VERSION + "\n" +
                                        CORVATCH_COPYRIGHT + "\n");
  const QStringList ports = parser.positionalArguments();
  if (ports.size() > 1)
    return Answer(TAction::UsageError, UsageError("takes one port, but was given '" + VisibleText(Utf8(ports[0])) +
                                                  "' and '" + VisibleText(Utf8(ports[1])) + "'"));
  TParsed parsed;
  if (!ports.isEmpty()) {
    if (ports[0].trimmed().isEmpty()) return Answer(TAction::UsageError, UsageError("the port argument is empty"));
    parsed.Port = ports[0].toLocal8Bit().toStdString();
  }
  return parsed;
}
