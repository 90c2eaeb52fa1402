#include "ScriptedComms.h"
#include "uComms.h"
#include "uDeviceQuery.h"
#include "uSimPlatform.h"
#include "uTrace.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

using namespace CommBits;

namespace {

struct TTraceLine {
  uint64_t Micros = 0;  // since the log was made
  uint64_t Gap = 0;     // since the line before
  std::string Port;
  std::string Text;
};

// A parsed trace: its header and its lines, each checked for form.
struct TTrace {
  std::string Header;
  std::vector<TTraceLine> Lines;

  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const TTraceLine& line : Lines) texts.push_back(line.Text);
    return texts;
  }
};

uint64_t Micros(const std::string& seconds, const std::string& fraction) {
  return std::stoull(seconds) * 1000000 + std::stoull(fraction);
}

TTrace ParseTrace(const std::string& content) {
  // Only the short columns go through the pattern: the text may be long.
  static const std::regex Columns(R"((\d+)\.(\d{6}) \(\+(\d+)\.(\d{6})\) (\S+))");
  TTrace trace;
  std::istringstream in(content);
  std::getline(in, trace.Header);
  std::string text;
  while (std::getline(in, text)) {
    size_t end = 0;
    for (int blanks = 0; blanks < 3 && end != std::string::npos; ++blanks) end = text.find(' ', end + 1);
    std::smatch m;
    const std::string columns = text.substr(0, end);
    if (end == std::string::npos || end + 1 == text.size() || !std::regex_match(columns, m, Columns)) {
      ADD_FAILURE() << "not a trace line: " << text.substr(0, 200);
      continue;
    }
    trace.Lines.push_back({Micros(m[1], m[2]), Micros(m[3], m[4]), m[5], text.substr(end + 1)});
  }
  return trace;
}

std::FILE* TempFile() {
  std::FILE* file = std::tmpfile();
  if (file == nullptr) throw std::runtime_error(std::string("no temporary file: ") + std::strerror(errno));
  return file;
}

// Lets a number of threads start together. Not std::latch: with GCC 12's
// library outside Linux (mingw-w64, so under Wine) its wait, built on the
// library's own atomic wait, now and then misses the last arrival's
// wake-up, and the threads still waiting hang for ever.
class TStartGate {
public:
  explicit TStartGate(int count) : FLeft(count) {}
  void ArriveAndWait() {
    std::unique_lock<std::mutex> lock(FMutex);
    if (--FLeft == 0) {
      FOpen.notify_all();
      return;
    }
    FOpen.wait(lock, [this] { return FLeft == 0; });
  }

private:
  std::mutex FMutex;
  std::condition_variable FOpen;
  int FLeft;
};

// A trace log on a temporary file, read back whole.
struct TTraceFile {
  std::FILE* File = TempFile();
  TTraceLog Log;
  explicit TTraceFile(TClock& clock) : Log(File, clock) {}
  ~TTraceFile() { std::fclose(File); }
  TTraceFile(const TTraceFile&) = delete;
  TTraceFile& operator=(const TTraceFile&) = delete;

  TTrace Read() {
    std::rewind(File);
    std::string content;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, File)) > 0) content.append(buffer, n);
    std::fseek(File, 0, SEEK_END);
    return ParseTrace(content);
  }
};

// The bytes of a byte line ("< 0D 0A |..|"), from its hex pairs.
std::string BytesOf(const std::string& text) {
  std::string bytes;
  std::istringstream in(text.substr(2, text.find('|') - 2));
  std::string pair;
  while (in >> pair) bytes += static_cast<char>(std::stoi(pair, nullptr, 16));
  return bytes;
}

bool IsRead(const TTraceLine& line) { return line.Text.rfind("< ", 0) == 0; }

}  // namespace

TEST(Trace, StatusQueryShowsTheQueryGoingOutTheReplyComingInAndTheQuietPeriodAfterIt) {
  TManualClock clock(7'000'000);  // the trace counts from its own start, not the clock's
  auto sim = std::make_shared<TCorvatchSim>(clock);
  TSimPlatform sims(clock);
  sims.Attach(1, sim);
  TTraceFile file(clock);
  TTracePlatform platform(sims, file.Log);
  {
    TCommPort port(platform);
    port.SetPortNumber(1);
    port.SetBaudRate(19200);
    ASSERT_TRUE(port.Open());
    clock.Advance(2000);
    // The monitor asks again and again; an unchanged state is one line.
    port.ModemStatus();
    port.ModemStatus();
    TDeviceProtocol protocol(port, clock);
    ASSERT_TRUE(DeviceQuery::QueryStatus(protocol));
    sim->SetPlugged(false);
    port.ModemStatus();
    port.Close();
  }
  const TTrace trace = file.Read();

  EXPECT_EQ(trace.Header.rfind("# corvatch trace ", 0), 0u) << trace.Header;
  EXPECT_NE(trace.Header.find("; times in seconds on a monotonic clock"), std::string::npos) << trace.Header;

  // Everything in order, the reply's reads folded into one entry.
  std::vector<std::string> events;
  std::string reply;
  size_t lastRead = 0;
  for (size_t i = 0; i < trace.Lines.size(); ++i) {
    const TTraceLine& line = trace.Lines[i];
    EXPECT_EQ(line.Port, "COM1");
    // The two time columns agree: each gap is the step from the line before.
    EXPECT_EQ(line.Gap, line.Micros - (i == 0 ? 0 : trace.Lines[i - 1].Micros)) << line.Text;
    if (IsRead(line)) {
      if (events.back() != "<reply>") events.push_back("<reply>");
      reply += BytesOf(line.Text);
      lastRead = i;
    } else {
      events.push_back(line.Text);
    }
  }
  const std::vector<std::string> expected = {
      "open COM1 -> sim (simulated Corvatch)",
      "RTS on",
      "DTR on",
      "settings 19200 8N1, flow none",
      "lines CTS+ DSR+",
      "purge rx",
      "> 4B 56 4F 54 |KVOT|",
      "<reply>",
      "lines CTS- DSR-",
      "purge tx",
      "purge rx",
      "RTS off",
      "DTR off",
      "close",
  };
  EXPECT_EQ(events, expected);
  EXPECT_EQ(reply, sim->StatusReply());
  EXPECT_EQ(trace.Lines.front().Micros, 0u);

  // After the reply's last byte, the reader waits out its quiet period before
  // anything else happens on the line.
  ASSERT_LT(lastRead + 1, trace.Lines.size());
  const uint64_t quiet = trace.Lines[lastRead + 1].Gap;
  EXPECT_GE(quiet, 99'000u);
  EXPECT_LE(quiet, 101'000u);
}

// A port on the scripted driver, traced from its open; Opened is how many
// lines the open and a first look at the lines wrote.
struct TTracedPort {
  TManualClock Clock;
  TTraceFile File{Clock};
  TScriptedPlatform Scripted;
  TTracePlatform Platform{Scripted, File.Log};
  TCommPort Port{Platform};
  size_t Opened = 0;

  TTracedPort() {
    Port.SetPortNumber(4);
    if (!Port.Open()) return;
    Port.ModemStatus();
    Opened = File.Read().Lines.size();
  }
};

TEST(Trace, BytesShowAsHexAndPrintableTextSixteenToALineBothWays) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;  // without the direction
  };
  const Case cases[] = {
      {"KVOT", {"4B 56 4F 54 |KVOT|"}},
      {std::string("\xFF\x00 ~\x7F\x80\r\n", 8), {"FF 00 20 7E 7F 80 0D 0A |.. ~....|"}},
      {"0123456789ABCDEFG", {"30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 46 |0123456789ABCDEF|", "47 |G|"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    TTracedPort traced;
    ASSERT_TRUE(traced.Port.IsOpen());

    traced.Port.Write(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    traced.Scripted.Line.Input = c.bytes;
    char buffer[64];
    EXPECT_EQ(traced.Port.Read(buffer, sizeof buffer), c.bytes.size());
    // A read that finds nothing is not recorded.
    EXPECT_EQ(traced.Port.Read(buffer, sizeof buffer), 0u);
    // Received bytes are written once something else happens: here a look
    // at the lines, which have not changed and add no line of their own.
    traced.Port.ModemStatus();

    std::vector<std::string> expected;
    for (const std::string& line : c.lines) expected.push_back("> " + line);
    for (const std::string& line : c.lines) expected.push_back("< " + line);
    const std::vector<std::string> texts = traced.File.Read().Texts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<long>(traced.Opened), texts.end()), expected);
  }
}

// Reads that follow closely share a line, stamped with the last one's time;
// a pause starts a new line, and the gap shows it.
TEST(Trace, ReadsCloseTogetherShareALine) {
  TTracedPort traced;
  ASSERT_TRUE(traced.Port.IsOpen());
  TManualClock& clock = traced.Clock;
  TScriptedPlatform& scripted = traced.Scripted;
  TCommPort& port = traced.Port;
  const size_t opened = traced.Opened;
  char buffer[64];
  for (const auto& [bytes, afterMicros] : std::vector<std::pair<std::string, uint64_t>>{
           {"S=", 0}, {" 1", 500}, {"\r\n", 19'000}, {"V=", 30'000}, {" 3", 500}}) {
    clock.Advance(afterMicros);
    scripted.Line.Input = bytes;
    ASSERT_EQ(port.Read(buffer, sizeof buffer), bytes.size());
  }
  clock.Advance(100'000);
  port.PurgeRx();

  const TTrace trace = traced.File.Read();
  ASSERT_EQ(trace.Lines.size(), opened + 3);
  EXPECT_EQ(trace.Lines[opened].Text, "< 53 3D 20 31 0D 0A |S= 1..|");
  EXPECT_EQ(trace.Lines[opened + 1].Text, "< 56 3D 20 33 |V= 3|");
  EXPECT_EQ(trace.Lines[opened + 1].Gap, 30'500u);
  EXPECT_EQ(trace.Lines[opened + 2].Text, "purge rx");
  EXPECT_EQ(trace.Lines[opened + 2].Gap, 100'000u);
}

TEST(Trace, LineChangesReceiveErrorsAndFailuresEachShowOnce) {
  TManualClock clock;
  TTraceFile file(clock);
  TScriptedPlatform scripted;
  scripted.Ports[2] = {"/dev/ttyUSB0", "FT232R USB UART"};
  scripted.RefreshPorts();
  TScriptedLine& line = scripted.Line;
  line.Modem = MsCtsOn | MsDsrOn;
  line.Errors = {CeFrame, 0, CeRxParity | CeOverrun | CeRxOver | CeBreak};
  TTracePlatform platform(scripted, file.Log, "unit-7");
  TCommPort port(platform);
  port.SetPortNumber(2);
  port.SetBaudRate(9600);
  ASSERT_TRUE(port.Open());

  port.ModemStatus();
  port.ModemStatus();
  line.Modem = MsCtsOn;
  port.ModemStatus();
  line.Modem = MsCtsOn | MsDsrOn | MsRingOn | MsRlsdOn;
  port.ModemStatus();
  line.Fail.insert("GetModemStatus");
  port.ModemStatus();
  port.ModemStatus();
  line.Fail.erase("GetModemStatus");
  port.ModemStatus();
  port.ModemStatus();

  EXPECT_TRUE(port.CheckErrors());
  EXPECT_FALSE(port.CheckErrors());  // a clean mask is not recorded
  port.InQueue();                    // errors cleared by a queue count still show

  line.Fail.insert("Purge");
  port.PurgeRx();
  line.Fail.erase("Purge");
  port.Close();

  line.Present = false;
  scripted.OpenFailure = "no such device: /dev/ttyUSB0 is gone";
  EXPECT_FALSE(port.Open());

  const TTrace trace = file.Read();
  const std::vector<std::string> expected = {
      "open COM2 -> /dev/ttyUSB0 (FT232R USB UART)",
      "RTS on",
      "DTR on",
      "settings 9600 8N1, flow none",
      "lines CTS+ DSR+",
      "lines CTS+ DSR-",
      "lines CTS+ DSR+ RI+ DCD+",
      "lines unreadable",
      "lines CTS+ DSR+ RI+ DCD+",
      "error framing",
      "error parity overrun rx-overflow break",
      "purge rx (failed)",
      "purge tx",
      "purge rx",
      "RTS off",
      "DTR off",
      "close",
      "open failed: no such device: /dev/ttyUSB0 is gone",
  };
  EXPECT_EQ(trace.Texts(), expected);
  for (const TTraceLine& l : trace.Lines) EXPECT_EQ(l.Port, "unit-7") << l.Text;
}

TEST(Trace, LinesFromManyThreadsNeverInterleave) {
  TSystemClock clock;
  TTraceFile file(clock);
  constexpr int PerThread = 2000;
  // Texts of very different lengths, one longer than a stdio buffer, make a
  // line written in pieces likely to be torn.
  const std::map<std::string, std::string> texts = {{"COM1", std::string(300, 'a')},
                                                    {"COM2", std::string(700, 'b')},
                                                    {"COM3", "c"},
                                                    {"COM4", std::string(5000, 'd')}};
  TStartGate start(static_cast<int>(texts.size()));
  std::vector<std::thread> threads;
  for (const auto& [port, text] : texts) {
    threads.emplace_back([&log = file.Log, &start, port = port, text = text] {
      start.ArriveAndWait();
      for (int i = 0; i < PerThread; ++i) log.Line(port, text);
    });
  }
  for (std::thread& t : threads) t.join();

  const TTrace trace = file.Read();
  std::map<std::string, int> counts;
  int torn = 0;
  uint64_t previous = 0;
  for (const TTraceLine& line : trace.Lines) {
    const auto text = texts.find(line.Port);
    if (text == texts.end() || line.Text != text->second) {
      ++torn;
      continue;
    }
    EXPECT_GE(line.Micros, previous);
    previous = line.Micros;
    ++counts[line.Port];
  }
  EXPECT_EQ(torn, 0);
  for (const auto& [port, text] : texts) EXPECT_EQ(counts[port], PerThread) << port;
}

TEST(Trace, OpenTruncatesTheFileOrSaysWhyItCannot) {
  TManualClock clock;
  const std::string path = testing::TempDir() + "trace-open-test.txt";
  std::ofstream(path) << "an old trace\nwith two lines\n";
  std::string error = "stale";
  {
    const std::unique_ptr<TTraceLog> log = TTraceLog::Open(path, clock, error);
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(error, "");
    log->Line("COM1", "hello");
  }
  std::ifstream in(path);
  std::string header, line, rest;
  std::getline(in, header);
  std::getline(in, line);
  EXPECT_EQ(header.rfind("# corvatch trace ", 0), 0u);
  EXPECT_EQ(line, "0.000000 (+0.000000) COM1 hello");
  EXPECT_FALSE(std::getline(in, rest));
  std::remove(path.c_str());

  const std::string missing = testing::TempDir() + "no-such-folder/trace.txt";
  EXPECT_EQ(TTraceLog::Open(missing, clock, error), nullptr);
  EXPECT_NE(error.find(missing), std::string::npos) << error;
  EXPECT_NE(error.find(std::strerror(ENOENT)), std::string::npos) << error;
}

#ifndef _WIN32
// A FIFO whose reader keeps it open but does not read: writes never block.
// Lines that find it full are dropped whole (a line longer than the pipe
// is finished before anything else), the drop is told once, and when the
// reader catches up the trace goes on after a line that says how many went
// missing.
TEST(Trace, AFifoThatIsNotReadDropsWholeLinesSaysSoOnceAndGoesOn) {
  const std::string fifo = testing::TempDir() + "trace-unread-" + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  // The smallest pipe there is, so that it fills soon; where the system
  // refuses, the usual one fills all the same.
  (void)::fcntl(reader, F_SETPIPE_SZ, 4096);
  TManualClock clock;
  std::string error;
  const std::unique_ptr<TTraceLog> log = TTraceLog::Open(fifo, clock, error);
  ASSERT_NE(log, nullptr) << error;
  std::vector<std::string> notices;
  std::vector<std::string> failures;
  log->SetOnNotice([&notices](const std::string& notice) { notices.push_back(notice); });
  log->SetOnFailure([&failures](const std::string& reason) { failures.push_back(reason); });

  // Every fifth line is longer than the pipe.
  const auto text = [](int i) {
    return "line " + std::to_string(i) + (i % 5 == 4 ? " " + std::string(5000, 'x') : "");
  };
  int sent = 0;
  // Writes until twenty more lines were dropped; false when none was.
  const auto fill = [&] {
    const uint64_t before = log->Dropped();
    for (int i = 0; i < 100000 && log->Dropped() < before + 20; ++i) log->Line("COM1", text(sent++));
    return log->Dropped() > before;
  };
  // A write that blocked would hold the test: the writes run beside it,
  // and a write still held long after is let go by closing the reader.
  const auto promptly = [&](auto work) {
    auto done = std::async(std::launch::async, work);
    if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return done.get();
    ADD_FAILURE() << "a trace write blocked on a full FIFO";
    ::close(reader);
    reader = -1;
    done.get();
    return false;
  };
  const auto drain = [&reader] {
    std::string bytes;
    char buffer[4096];
    ssize_t n = 0;
    while (reader >= 0 && (n = ::read(reader, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
    return bytes;
  };

  ASSERT_TRUE(promptly(fill));
  ASSERT_TRUE(promptly(fill));
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_FALSE(log->Failed());
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0],
            "nobody reads the trace at " + fifo + " fast enough: lines are dropped until its reader catches up");

  // The reader catches up (the rest of a line longer than the pipe may
  // take it more than one read); later drops are not told again.
  std::string content;
  uint64_t dropped = 0;
  for (int i = 0; i < 5 && dropped != log->Dropped(); ++i) {
    content += drain();
    dropped = log->Dropped();
    log->Line("COM1", "after");
    ++sent;
  }
  content += drain();
  const int sentBefore = sent;
  EXPECT_TRUE(promptly(fill));
  EXPECT_EQ(notices.size(), 1u);
  if (reader >= 0) ::close(reader);
  ::unlink(fifo.c_str());

  // Every line that arrived is whole; with those dropped, they are all.
  std::istringstream in(content);
  std::string line;
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ(line.rfind("# corvatch trace ", 0), 0u) << line;
  static const std::regex Whole(R"(\d+\.\d{6} \(\+\d+\.\d{6}\) COM1 (line (\d+)( x{5000})?|after))");
  int written = 0;
  int previous = -1;
  std::vector<std::string> marks;
  std::string afterMark;
  while (std::getline(in, line)) {
    if (line.rfind("# ", 0) == 0) {
      marks.push_back(line);
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, Whole)) << "not a whole line: " << line.substr(0, 100);
    ++written;
    if (!marks.empty() && afterMark.empty()) afterMark = m[1];
    if (m[1] == "after") continue;
    const int number = std::stoi(m[2]);
    EXPECT_EQ(m[3].matched, number % 5 == 4) << line.substr(0, 100);
    EXPECT_GT(number, previous);
    previous = number;
  }
  EXPECT_EQ(static_cast<uint64_t>(written) + dropped, static_cast<uint64_t>(sentBefore));
  // Every drop was since the last line the reader took: one line says so,
  // just before the line written once it caught up.
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0], "# " + std::to_string(dropped) + " lines dropped here: the trace's reader did not keep up");
  EXPECT_EQ(afterMark, "after");
}
#endif
