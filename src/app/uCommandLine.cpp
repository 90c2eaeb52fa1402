#include "uCommandLine.h"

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
         " [OPTION]\n"
         "Inspect and configure a Corvatch serial device: choose a COM port, tick Open,\n"
         "then plug in and power the device.\n"
         "\n"
         "  -h, --help     show this help and exit\n"
         "  -V, --version  show the version and exit (-v also)\n"
         "\n"
         "Qt's own options, such as -platform NAME or -style NAME, are passed on to Qt.\n"
         "CORVATCH_COM1 ... CORVATCH_COM9 map a COM number to a device path or to \"sim\",\n"
         "the built-in simulated device. See the " +
         name + "(1) manual page.\n";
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

  if (!parser.parse(arguments)) return {TAction::UsageError, UsageError(Utf8(parser.errorText()))};
  // Help and version win over anything else given with them.
  if (parser.isSet(help)) return {TAction::Help, HelpText()};
  if (parser.isSet(version))
    return {TAction::Version,
            std::string(CommandName()) + " (Corvatch Tool) " + CORVATCH_VERSION + "\n" + CORVATCH_COPYRIGHT + "\n"};
  if (!parser.positionalArguments().isEmpty())
    return {TAction::UsageError,
            UsageError("takes no arguments, but was given '" + Utf8(parser.positionalArguments().first()) + "'")};
  return {};
}
