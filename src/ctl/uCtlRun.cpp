#include "uCtlRun.h"

#include "Clock.h"
#include "uCodePage1252.h"
#include "uCtlSession.h"
#include "uCtlSystem.h"
#include "uDeviceQuery.h"
#include "uPortNameDisplay.h"
#include "uReplyParser.h"
#include "uSettingsCodes.h"
#include "uTrace.h"
#include "uVisibleText.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

std::string Ctl::JsonString(std::string_view text) {
  std::string s = "\"";
  while (!text.empty()) {
    const size_t length = Utf8SequenceLength(text);
    const unsigned char c = static_cast<unsigned char>(text.front());
    if (length > 1) {
      s.append(text.substr(0, length));
      text.remove_prefix(length);
      continue;
    }
    text.remove_prefix(1);
    switch (length == 0 ? 0x100 : c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      default:
        if (length == 0 || c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", length == 0 ? 0xDC00u + c : unsigned{c});
          s += buf;
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  return s + "\"";
}

namespace {

using namespace Ctl;

std::string Json(std::string_view text) { return Ctl::JsonString(text); }

std::vector<std::string> ReplyLines(std::string text) {
  std::vector<std::string> lines;
  while (!text.empty()) lines.push_back(ExtractLine(text));
  return lines;
}

// Local wall-clock time with milliseconds, for the watch's lines.
std::string TimeOfDay() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  const std::tm tm = System::LocalTime(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03lld", tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(ms));
  return buf;
}

const char* ExitWord(int exit) {
  switch (exit) {
    case ExitDone: return "done";
    case ExitIncomplete: return "incomplete reply";
    case ExitNotConfirmed: return "programming not confirmed";
    case ExitCannotOpen: return "cannot be opened";
    case ExitNoDevice: return "no device";
    case ExitInterrupted: return "stopped";
    default: return "failed";
  }
}

std::string Plural(int count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// Output shared by the ports' threads: whole lines, never interleaved.
// Every write of the output is checked: the first that fails is said once
// on the error stream, and nothing more goes to the output.
class TOutput {
public:
  TOutput(const TOptions& options, std::FILE* out, std::FILE* err, TStopSignal& stop)
      : FOptions(options), FOut(out), FErr(err), FStop(stop), FPrefixed(options.Ports.size() > 1) {}

  void Out(const std::string& port, const std::string& line) { Write(FOut, port, line); }
  // "corvatchctl: PORT: message", with or without other ports.
  void Err(const std::string& port, const std::string& message) {
    Write(FErr, port, "corvatchctl: " + port + ": " + message, false);
  }
  void ErrLine(const std::string& line) { Write(FErr, "", "corvatchctl: " + line, false); }

  // Whether a write of the output failed.
  bool OutFailed() {
    const std::lock_guard lock(FMutex);
    return FOutFailed;
  }

  // A port's details as the window shows them, or its JSON object. Device
  // text goes to the terminal as the window shows it, so that no byte of
  // the device's acts on the terminal; JSON carries its characters as they
  // are, escaped.
  void Report(const TPortReport& r) {
    if (FOptions.Json) {
      Write(FOut, "", JsonObject(r, nullptr), false);
      return;
    }
    if (r.Answered) {
      for (const std::string& line : DeviceQuery::DetailLines(r.Device)) Out(r.Port, Cp1252DisplayText(line));
      if (r.Programmed) Out(r.Port, Cp1252DisplayText(DeviceQuery::UpdatedLine(r.Device)));
    }
    if (r.Exit != ExitDone) Err(r.Port, r.Problem);
  }

  void Event(TEvent event, const TPortReport& r) {
    if (FOptions.Json) {
      Write(FOut, "", JsonObject(r, &event), false);
      return;
    }
    const std::string head = TimeOfDay() + " " + EventWord(event);
    switch (event) {
      case TEvent::Details:
        Out(r.Port, head);
        for (const std::string& line : DeviceQuery::DetailLines(r.Device)) Out(r.Port, "  " + Cp1252DisplayText(line));
        break;
      case TEvent::NoAnswer:
      case TEvent::NotConfirmed:
      case TEvent::Arrived: Out(r.Port, head + ": " + r.Problem); break;
      case TEvent::Programmed: Out(r.Port, head + ": " + Cp1252DisplayText(DeviceQuery::UpdatedLine(r.Device))); break;
      // The problem is the monitor's state in the window's words: "link
      // lost: ...", "waiting for the Corvatch: CTS and DSR are down".
      case TEvent::Waiting:
      case TEvent::State:
      case TEvent::Lost: Out(r.Port, TimeOfDay() + " " + r.Problem); break;
      default: Out(r.Port, head);
    }
  }

  // The closing line of a port: with several ports after query and
  // program; after every watch, with what it saw.
  void Summary(const TPortReport& r) {
    const bool watch = FOptions.Command == TCommand::Watch;
    if (FOptions.Json) {
      if (!watch) return;
      const TWatchCounts& c = r.Counts;
      Write(FOut, "",
            "{\"port\":" + Json(r.Port) + ",\"event\":\"summary\",\"status\":" + std::to_string(r.Exit) +
                ",\"arrivals\":" + std::to_string(c.Arrivals) + ",\"answered\":" + std::to_string(c.Answered) +
                ",\"unanswered\":" + std::to_string(c.NoAnswer) +
                (FOptions.Apply ? ",\"programmed\":" + std::to_string(c.Programmed) +
                                      ",\"unconfirmed\":" + std::to_string(c.NotConfirmed) +
                                      ",\"unconfirmed_units\":" + JsonUnits(c.UnconfirmedUnits)
                                : std::string()) +
                ",\"lost\":" + std::to_string(c.Lost) + "}",
            false);
      return;
    }
    if (!watch && !FPrefixed) return;
    std::string counts;
    if (watch) {
      const TWatchCounts& c = r.Counts;
      counts = Plural(c.Arrivals, "arrival", "arrivals") + ", " + std::to_string(c.Answered) + " answered, " +
               std::to_string(c.NoAnswer) + " no answer";
      if (FOptions.Apply) {
        counts +=
            ", " + std::to_string(c.Programmed) + " programmed, " + std::to_string(c.NotConfirmed) + " not confirmed";
        // Which units: a script or a technician must find them again.
        for (size_t i = 0; i < c.UnconfirmedUnits.size(); ++i)
          counts += (i == 0 ? " (" : ", ") + Cp1252DisplayText(c.UnconfirmedUnits[i]);
        if (!c.UnconfirmedUnits.empty()) counts += ")";
      }
      if (c.Lost > 0) counts += ", " + Plural(c.Lost, "link lost", "links lost");
      counts += "; ";
    }
    Write(FOut, "", "summary " + r.Port + ": " + counts + ExitWord(r.Exit) + " (" + std::to_string(r.Exit) + ")",
          false);
  }

private:
  static std::string JsonUnits(const std::vector<std::string>& units) {
    std::string list = "[";
    for (size_t i = 0; i < units.size(); ++i) {
      if (i > 0) list += ',';
      list += Json(Cp1252ToUtf8(units[i]));
    }
    return list + "]";
  }

  std::string JsonObject(const TPortReport& r, const TEvent* event) {
    std::string o = "{\"port\":" + Json(r.Port);
    if (event != nullptr) o += ",\"time\":" + Json(TimeOfDay()) + ",\"event\":" + Json(EventWord(*event));
    if (event == nullptr) o += ",\"status\":" + std::to_string(r.Exit);
    if (event != nullptr && (*event == TEvent::Waiting || *event == TEvent::Lost))
      o += ",\"problem\":" + Json(r.Problem);
    if (event != nullptr && (*event == TEvent::State || *event == TEvent::Arrived))
      o += ",\"state\":" + Json(r.Problem);
    const bool details = event == nullptr || *event == TEvent::Details || *event == TEvent::Programmed ||
                         *event == TEvent::NotConfirmed || *event == TEvent::NoAnswer;
    if (details) {
      o += ",\"complete\":" + std::string(r.Answered ? "true" : "false");
      if (!r.Problem.empty()) o += ",\"problem\":" + Json(r.Problem);
      if (r.ProgramAsked) o += ",\"programmed\":" + std::string(r.Programmed ? "true" : "false");
      // The details only from a complete reply; the reply itself as it
      // came, also when cut short.
      if (r.Answered) {
        o += ",\"serial\":" + Json(Cp1252ToUtf8(r.Device.FSerial)) +
             ",\"version\":" + Json(Cp1252ToUtf8(r.Device.FVersion)) +
             ",\"pc\":" + Json(Cp1252ToUtf8(r.Device.FPCSpeed)) + ",\"mode\":" + Json(Cp1252ToUtf8(r.Device.FMode)) +
             ",\"data\":" + Json(Cp1252ToUtf8(r.Device.FDataSettings));
        // The data settings code spelled out, when it is one the tables hold.
        if (const std::optional<TDataSettingsMeaning> data = ReadDataSettings(r.Device.FDataSettings)) {
          o += ",\"data_speed\":" + std::to_string(data->Speed) + ",\"data_bits\":" + std::to_string(data->DataBits) +
               ",\"parity\":" + Json(data->Parity);
        }
      }
      if (r.Answered || !r.ReplyText.empty()) {
        o += ",\"reply\":[";
        bool first = true;
        for (const std::string& line : ReplyLines(r.ReplyText)) {
          if (!first) o += ',';
          o += Json(Cp1252ToUtf8(line));
          first = false;
        }
        o += "]";
      }
    }
    return o + "}";
  }

  void Write(std::FILE* f, const std::string& port, const std::string& line, bool prefix = true) {
    const std::lock_guard lock(FMutex);
    const bool out = f == FOut;
    if (out && FOutFailed) return;
    std::string text = prefix && FPrefixed ? port + ": " + line : line;
    // Lines for a reader show what came from outside (an argument, a
    // path, a server's words) with its control characters visible; JSON
    // escapes them itself.
    if (!out || !FOptions.Json) text = VisibleText(text);
    text += '\n';
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0) return;
    if (!out) return;  // the error stream failing leaves nowhere to say so
    const int error = errno != 0 ? errno : EIO;
    FOutFailed = true;
    std::clearerr(f);
    const std::string said = std::string("corvatchctl: cannot write the output: ") + std::strerror(error) + "\n";
    std::fwrite(said.data(), 1, said.size(), FErr);
    std::fflush(FErr);
    // A watch writes nothing else: with its output gone, it has no use.
    if (FOptions.Command == TCommand::Watch) FStop.Raise();
  }

  const TOptions& FOptions;
  std::FILE* FOut;
  std::FILE* FErr;
  TStopSignal& FStop;
  bool FPrefixed;
  std::mutex FMutex;
  bool FOutFailed = false;
};

// Writes `text` whole to `out`; false, said on `err`, when it cannot.
bool WriteAll(std::FILE* out, std::FILE* err, const std::string& text) {
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0) return true;
  const int error = errno != 0 ? errno : EIO;
  std::fprintf(err, "corvatchctl: cannot write the output: %s\n", std::strerror(error));
  std::fflush(err);
  return false;
}

int Ports(const TOptions& options, std::FILE* out, std::FILE* err) {
  const std::vector<System::TListedPort> ports = System::ListPorts();
  std::string text;
  for (const System::TListedPort& port : ports) {
    const TPortInfo& info = port.Info;
    const std::string number = "COM" + std::to_string(port.Number);
    if (options.Json) {
      text += "{\"port\":" + Json(number) + ",\"device\":" + Json(info.Device) +
              ",\"description\":" + Json(info.Description) + ",\"mark\":" + Json(PortMarkWord(info.Mark)) + "}\n";
      continue;
    }
    std::string line = number + "  ";
    if (info.Device.empty()) {
      line += "(no device)";
    } else {
      line += info.Device;
      if (info.Mark != TPortMark::None) line += std::string("  (") + PortMarkWord(info.Mark) + ")";
      if (!info.Description.empty()) line += "  " + info.Description;
    }
    text += line + "\n";
  }
  return WriteAll(out, err, text) ? ExitDone : ExitIncomplete;
}

std::thread StartThread(std::function<void()> work) { return std::thread(std::move(work)); }

}  // namespace

int Ctl::Run(const TOptions& options, TStopSignal& stop, std::FILE* out, std::FILE* err, bool errIsTerminal,
             const TThreadStarter& startThread) {
  if (options.Command == TCommand::Ports) return Ports(options, out, err);

  if (const std::string error = CheckTargets(options.Ports); !error.empty()) {
    std::fprintf(err, "corvatchctl: %s\nTry 'corvatchctl --help' for more information.\n", VisibleText(error).c_str());
    return ExitUsage;
  }

  TOutput output(options, out, err, stop);
  TSystemClock traceClock;
  std::unique_ptr<TTraceLog> trace;
  if (!options.TraceFile.empty()) {
    std::string error;
    trace = TTraceLog::Open(options.TraceFile, traceClock, error);
    if (!trace) {
      output.ErrLine("--trace: " + error);
      return ExitUsage;
    }
    // The work goes on without the trace: a device half programmed
    // because a disk filled would be worse than a trace cut short.
    trace->SetOnFailure(
        [&output](const std::string& reason) { output.ErrLine("--trace: " + reason + "; tracing stopped"); });
    // A reader that does not keep up costs trace lines, never the port.
    trace->SetOnNotice([&output](const std::string& notice) { output.ErrLine("--trace: " + notice); });
  }

  // Stopped during the start-up (the ports' names resolved, the trace
  // opened): no port is touched.
  if (stop.Raised()) return ExitInterrupted;

  const bool programming = options.Command == TCommand::Program || options.Apply;
  const TSettings* settings = programming ? &options.Settings : nullptr;
  std::function<void(const std::string&, const std::string&)> progress;
  if (programming && errIsTerminal && !options.Json) {
    progress = [&output](const std::string& port, const std::string& command) {
      output.Err(port, "sending " + command);
    };
  }

  std::vector<TPortReport> reports(options.Ports.size());
  for (size_t i = 0; i < reports.size(); ++i) reports[i].Port = PortNameForDisplay(options.Ports[i]);
  const auto work = [&](size_t i) {
    TPortReport& report = reports[i];
    TPortSession session(options.Ports[i], trace.get(), stop, progress);
    try {
      if (options.Command == TCommand::Watch) {
        session.Watch(
            settings, [&output](TEvent e, const TPortReport& r) { output.Event(e, r); }, report);
        if (report.Exit != ExitDone && !report.Problem.empty()) output.Err(report.Port, report.Problem);
      } else {
        report = session.Run(options.WaitSeconds, settings, options.IgnoreLines);
        output.Report(report);
      }
    } catch (const TStopped&) {
      report.Exit = ExitInterrupted;
      report.Answered = false;
      report.Problem = session.StoppedState();
      output.Report(report);
    } catch (const std::exception& e) {
      report.Exit = ExitIncomplete;
      report.Answered = false;
      report.Problem = e.what();
      output.Report(report);
    }
  };

  // A thread that cannot be started (the system out of threads or memory)
  // stops the ports already started, each closing its port and summed up
  // as usual, and ends the run with the reason.
  std::string notStarted;
  std::vector<std::thread> workers;
  for (size_t i = 0; i < options.Ports.size(); ++i) {
    try {
      workers.push_back(startThread ? startThread([&work, i] { work(i); }) : StartThread([&work, i] { work(i); }));
    } catch (const std::system_error& e) {
      notStarted = "cannot start a thread for " + reports[i].Port + " (" + e.what() + "); every port was stopped";
      stop.Raise();
      break;
    }
  }
  for (std::thread& t : workers) t.join();

  int worst = ExitDone;
  for (size_t i = 0; i < workers.size(); ++i) {
    output.Summary(reports[i]);
    worst = std::max(worst, reports[i].Exit);
  }
  if (!notStarted.empty()) {
    output.ErrLine(notStarted);
    return std::max<int>(worst, ExitIncomplete);
  }
  if (output.OutFailed()) worst = std::max<int>(worst, ExitIncomplete);
  if (trace && trace->Failed()) worst = std::max<int>(worst, ExitUsage);
  return worst;
}
