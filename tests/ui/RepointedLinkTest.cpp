// A port's link re-pointed from one device to another while the window
// has the first open: two simulated devices with different serial numbers,
// each served on a pseudo-terminal of this test's own, and COM1 mapped to
// a symbolic link that leads to the first. Renaming a new link over it (as
// udev does when an adapter is swapped) must count as the first device's
// loss: the window lets go of it and handles the device now there as any
// other arrival, without ever showing or asking the first one again.

#include "Clock.h"
#include "UiTestSupport.h"
#include "uApplication.h"
#include "uCommsPosix.h"
#include "uSimDevice.h"
#include "uStatusBar.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// The simulated device served on a new pseudo-terminal in real time, on a
// thread of its own, as corvatch-sim serves it; the model is that thread's
// alone once it runs. It counts the commands it was sent.
class TPtyDevice {
public:
  explicit TPtyDevice(const std::string& serial) : FSim(FClock) {
    FSim.Serial = serial;
    FMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (FMaster < 0 || ::grantpt(FMaster) != 0 || ::unlockpt(FMaster) != 0) return;
    FPath = ::ptsname(FMaster);
    termios raw{};
    if (::tcgetattr(FMaster, &raw) == 0) {
      ::cfmakeraw(&raw);
      ::tcsetattr(FMaster, TCSANOW, &raw);
    }
    ::fcntl(FMaster, F_SETFL, ::fcntl(FMaster, F_GETFL) | O_NONBLOCK);
    // Held open here, the terminal's master never reads as hung up while
    // no port has it open.
    FKeeper = ::open(FPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    FThread = std::thread([this] { Serve(); });
  }
  ~TPtyDevice() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FKeeper >= 0) ::close(FKeeper);
    if (FMaster >= 0) ::close(FMaster);
  }
  TPtyDevice(const TPtyDevice&) = delete;
  TPtyDevice& operator=(const TPtyDevice&) = delete;

  // The terminal's path; empty when none could be made.
  const std::string& Path() const { return FPath; }
  // Commands the device has recognised so far (status queries and
  // settings alike).
  size_t Commands() const { return FCommands; }

private:
  void Serve() {
    std::vector<uint8_t> out;
    uint8_t buffer[512];
    while (!FStop) {
      for (ssize_t n; (n = ::read(FMaster, buffer, sizeof buffer)) > 0;) FSim.HostWrite(buffer, static_cast<size_t>(n));
      FCommands = FSim.Commands().size();
      if (const size_t n = FSim.Available()) {
        const size_t old = out.size();
        out.resize(old + n);
        out.resize(old + FSim.Take(out.data() + old, n));
      }
      if (!out.empty()) {
        const ssize_t n = ::write(FMaster, out.data(), out.size());
        if (n > 0) out.erase(out.begin(), out.begin() + n);
      }
      // Woken by the tool's bytes; otherwise when the next byte is due,
      // and every 10 ms at the most, to see the stop.
      uint64_t waitMicros = out.empty() ? 10000 : 1000;
      if (const std::optional<uint64_t> next = FSim.NextArrivalMicros()) {
        const uint64_t now = FClock.NowMicros();
        waitMicros = std::min<uint64_t>(waitMicros, *next > now ? *next - now : 0);
      }
      pollfd p{FMaster, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>((waitMicros + 999) / 1000));
    }
  }

  TSystemClock FClock;
  TCorvatchSim FSim;
  int FMaster = -1;
  int FKeeper = -1;
  std::string FPath;
  std::atomic<bool> FStop{false};
  std::atomic<size_t> FCommands{0};
  std::thread FThread;
};

// Calls its function before every event that any object of the program is
// given: once for each turn of the event loop at least, and so between any
// two of the window's passes.
class TEveryEvent final : public QObject {
public:
  explicit TEveryEvent(std::function<void()> sample) : FSample(std::move(sample)) {
    QCoreApplication::instance()->installEventFilter(this);
  }
  ~TEveryEvent() override { QCoreApplication::instance()->removeEventFilter(this); }
  TEveryEvent(const TEveryEvent&) = delete;
  TEveryEvent& operator=(const TEveryEvent&) = delete;

protected:
  bool eventFilter(QObject*, QEvent*) override {
    FSample();
    return false;
  }

private:
  std::function<void()> FSample;
};

TEST(RepointedLinkTest, ALinkRepointedToAnotherDeviceIsALostLinkAndTheNewDeviceArrives) {
  const QString serialA = QStringLiteral("CV-10001");
  const QString serialB = QStringLiteral("CV-20002");
  TPtyDevice a(serialA.toStdString());
  TPtyDevice b(serialB.toStdString());
  ASSERT_FALSE(a.Path().empty());
  ASSERT_FALSE(b.Path().empty());

  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const std::string link = dir.filePath(QStringLiteral("corvatch")).toStdString();
  const std::string next = link + ".new";
  ASSERT_EQ(::symlink(a.Path().c_str(), link.c_str()), 0) << std::strerror(errno);

  // COM1 leads to the link; every other number to no device.
  const TEnvLookup lookup = [&link](const std::string& name) -> std::optional<std::string> {
    if (name == "CORVATCH_COM1") return link;
    if (name.starts_with("CORVATCH_COM")) return std::string("/nonexistent/corvatch");
    return std::nullopt;
  };

  UiTest::TErrorCapture errors;
  {
    TSystemClock clock;
    TPosixPlatform platform({}, lookup);
    TfmMain fm(platform, clock);
    ASSERT_TRUE(UiTest::ShowAndWait(fm));
    UiTest::OpenPort(fm, 1);
    ASSERT_TRUE(fm.Port().IsOpen()) << fm.MonitorState().Detail;
    // The pause after an arrival, the reply and its quiet: about a second;
    // the bound is generous for a loaded machine.
    ASSERT_TRUE(QTest::qWaitFor([&] { return UiTest::Info(fm).contains(serialA); }, 20000))
        << UiTest::Info(fm).toStdString();
    ASSERT_TRUE(QTest::qWaitFor([&] { return fm.btnProgram->isEnabled(); }, 20000));

    // From here on: every text the details box is given, and the bar's
    // words between any two events.
    std::vector<QString> shown;
    const QObject listening;  // ends the connection before `shown` goes
    QObject::connect(fm.memInfo, &QPlainTextEdit::textChanged, &listening, [&] { shown.push_back(UiTest::Info(fm)); });
    QStringList states;
    const TEveryEvent sampler([&] {
      const QString state = fm.sbStatus->State();
      if (states.empty() || states.back() != state) states.push_back(state);
    });

    // The link now leads to B, replaced in one step as a rename does it.
    const size_t askedOfA = a.Commands();
    ASSERT_EQ(::symlink(b.Path().c_str(), next.c_str()), 0) << std::strerror(errno);
    ASSERT_EQ(::rename(next.c_str(), link.c_str()), 0) << std::strerror(errno);

    EXPECT_TRUE(
        QTest::qWaitFor([&] { return UiTest::Info(fm).contains(serialB) && fm.btnProgram->isEnabled(); }, 20000))
        << UiTest::Info(fm).toStdString();
    EXPECT_TRUE(fm.cbOpen->isChecked());
    EXPECT_EQ(fm.sbStatus->State(), QStringLiteral("Device present: 19200 baud, 8 data bits, no parity"));

    const auto lost = std::find_if(states.begin(), states.end(), [](const QString& s) {
      return s.startsWith(QStringLiteral("Link lost: ")) && s.contains(QStringLiteral("now leads to another device"));
    });
    EXPECT_NE(lost, states.end()) << "the bar never said the link was lost; it said:\n"
                                  << states.join(QLatin1Char('\n')).toStdString();
    for (const QString& text : shown) EXPECT_FALSE(text.contains(serialA)) << text.toStdString();
    EXPECT_EQ(a.Commands(), askedOfA) << "A was asked again after the link left it";
    EXPECT_GT(b.Commands(), 0u);
  }
  EXPECT_TRUE(errors.Errors.empty()) << errors.First();
}

}  // namespace
