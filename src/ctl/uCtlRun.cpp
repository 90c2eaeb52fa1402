#include "uCtlRun.h"

#include "Clock.h"
#include "uCodePage1252.h"
#include "uCommsPosix.h"
#include "uCtlSession.h"
#include "uDeviceQuery.h"
#include "uReplyParser.h"
#include "uTrace.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace Ctl;

// A JSON string of UTF-8 text.
std::string Json(const std::string& text) {
  std::string s = "\"";
  for (const unsigned char c : text) {
    switch (c) {
      case '"': s += "\\\""; break;
      case '\\': s += "\\\\"; break;
      case '\n': s += "\\n"; break;
      case '\r': s += "\\r"; break;
      case '\t': s += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          s += buf;
        } else {
          s += static_cast<char>(c);
        }
    }
  }
  return s + "\"";
}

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
  std::tm tm{};
  localtime_r(&t, &tm);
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

const char* EventWord(TEvent event) {
  switch (event) {
    case TEvent::Arrived: return "arrived";
    case TEvent::Details: return "details";
    case TEvent::NoAnswer: return "no-answer";
    case TEvent::Programmed: return "programmed";
    case TEvent::NotConfirmed: return "not-confirmed";
    case TEvent::Departed: return "departed";
  }
  return "";
}

// Output shared by the ports' threads: whole lines, never interleaved.
class TOutput {
public:
  TOutput(const TOptions& options, std::FILE* out, std::FILE* err)
      : FOptions(options), FOut(out), FErr(err), FPrefixed(options.Ports.size() > 1) {}

  void Out(const std::string& port, const std::string& line) { Write(FOut, port, line); }
  // "corvatchctl: PORT: message", with or without other ports.
  void Err(const std::string& port, const std::string& message) {
    Write(FErr, port, "corvatchctl: " + port + ": " + message, false);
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
      case TEvent::NotConfirmed: Out(r.Port, head + ": " + r.Problem); break;
      case TEvent::Programmed: Out(r.Port, head + ": " + Cp1252DisplayText(DeviceQuery::UpdatedLine(r.Device))); break;
      default: Out(r.Port, head);
    }
  }

  void Summary(const TPortReport& r) {
    if (FOptions.Json || !FPrefixed) return;
    Write(FOut, "", "summary " + r.Port + ": " + ExitWord(r.Exit) + " (" + std::to_string(r.Exit) + ")", false);
  }

private:
  std::string JsonObject(const TPortReport& r, const TEvent* event) {
    std::string o = "{\"port\":" + Json(r.Port);
    if (event != nullptr) o += ",\"time\":" + Json(TimeOfDay()) + ",\"event\":" + Json(EventWord(*event));
    if (event == nullptr) o += ",\"status\":" + std::to_string(r.Exit);
    const bool details = event == nullptr || *event == TEvent::Details || *event == TEvent::Programmed ||
                         *event == TEvent::NotConfirmed || *event == TEvent::NoAnswer;
    if (details) {
      o += ",\"complete\":" + std::string(r.Answered ? "true" : "false");
      if (!r.Problem.empty()) o += ",\"problem\":" + Json(r.Problem);
      if (r.ProgramAsked) o += ",\"programmed\":" + std::string(r.Programmed ? "true" : "false");
      if (r.Answered || !r.ReplyText.empty()) {
        o += ",\"serial\":" + Json(Cp1252ToUtf8(r.Device.FSerial)) +
             ",\"version\":" + Json(Cp1252ToUtf8(r.Device.FVersion)) +
             ",\"pc\":" + Json(Cp1252ToUtf8(r.Device.FPCSpeed)) + ",\"mode\":" + Json(Cp1252ToUtf8(r.Device.FMode)) +
             ",\"data\":" + Json(Cp1252ToUtf8(r.Device.FDataSettings)) + ",\"reply\":[";
        bool first = true;
        for (const std::string& line : ReplyLines(r.ReplyText)) {
          o += (first ? "" : ",") + Json(Cp1252ToUtf8(line));
          first = false;
        }
        o += "]";
      }
    }
    return o + "}";
  }

  void Write(std::FILE* f, const std::string& port, const std::string& line, bool prefix = true) {
    const std::lock_guard lock(FMutex);
    if (prefix && FPrefixed) std::fprintf(f, "%s: ", port.c_str());
    std::fprintf(f, "%s\n", line.c_str());
    std::fflush(f);
  }

  const TOptions& FOptions;
  std::FILE* FOut;
  std::FILE* FErr;
  bool FPrefixed;
  std::mutex FMutex;
};

int Ports(const TOptions& options, std::FILE* out) {
  TPosixPlatform platform([]() -> std::unique_ptr<TCommDevice> { return nullptr; });
  platform.RefreshPorts();
  for (int n = 1; n <= MaxFilledPort; ++n) {
    const TPortInfo info = platform.DescribePort(n);
    const std::string number = "COM" + std::to_string(n);
    if (options.Json) {
      std::fprintf(out, "{\"port\":%s,\"device\":%s,\"description\":%s}\n", Json(number).c_str(),
                   Json(info.Device).c_str(), Json(info.Description).c_str());
      continue;
    }
    std::string line = number + "  ";
    if (info.Device.empty()) {
      line += "(no device)";
    } else {
      line += info.Device;
      if (!info.Description.empty()) line += "  " + info.Description;
    }
    std::fprintf(out, "%s\n", line.c_str());
  }
  return std::fflush(out) == 0 ? ExitDone : ExitIncomplete;
}

}  // namespace

int Ctl::Run(const TOptions& options, const std::atomic<bool>& stop, std::FILE* out, std::FILE* err,
             bool errIsTerminal) {
  if (options.Command == TCommand::Ports) return Ports(options, out);

  TSystemClock traceClock;
  std::unique_ptr<TTraceLog> trace;
  if (!options.TraceFile.empty()) {
    std::string error;
    trace = TTraceLog::Open(options.TraceFile, traceClock, error);
    if (!trace) {
      std::fprintf(err, "corvatchctl: --trace: %s\n", error.c_str());
      return ExitUsage;
    }
  }

  TOutput output(options, out, err);
  const bool programming = options.Command == TCommand::Program || options.Apply;
  const TSettings* settings = programming ? &options.Settings : nullptr;
  std::function<void(const std::string&, const std::string&)> progress;
  if (programming && errIsTerminal && !options.Json) {
    progress = [&output](const std::string& port, const std::string& command) {
      output.Err(port, "sending " + command);
    };
  }

  std::vector<TPortReport> reports(options.Ports.size());
  std::vector<std::thread> workers;
  for (size_t i = 0; i < options.Ports.size(); ++i) {
    workers.emplace_back([&, i] {
      TPortReport& report = reports[i];
      report.Port = options.Ports[i];
      TPortSession session(options.Ports[i], trace.get(), stop, progress);
      try {
        if (options.Command == TCommand::Watch) {
          session.Watch(
              settings, [&output](TEvent e, const TPortReport& r) { output.Event(e, r); }, report);
          if (report.Exit != ExitDone) output.Err(report.Port, report.Problem);
        } else {
          report = session.Run(options.WaitSeconds, settings);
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
    });
  }
  for (std::thread& t : workers) t.join();

  int worst = ExitDone;
  for (const TPortReport& r : reports) {
    output.Summary(r);
    worst = std::max(worst, r.Exit);
  }
  return worst;
}
