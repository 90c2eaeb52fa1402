#include "uEndOnSignal.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <csignal>

namespace {

constexpr std::array<int, 3> Terminating = {SIGTERM, SIGINT, SIGHUP};

volatile std::sig_atomic_t GReceived = 0;
// The write end of the wake-up pipe; -1 while no handler is installed.
volatile std::sig_atomic_t GWakeFd = -1;

// Async-signal-safe: records the signal and wakes the event loop through
// the pipe; the loop does the rest.
void OnTerminatingSignal(int signal) {
  const int savedErrno = errno;
  GReceived = signal;
  const char byte = 0;
  // A full pipe already holds a wake-up; a failed write loses nothing.
  [[maybe_unused]] const ssize_t written = ::write(GWakeFd, &byte, 1);
  errno = savedErrno;
}

}  // namespace

struct TEndOnSignal::TState {
  int Pipe[2] = {-1, -1};
  std::unique_ptr<QSocketNotifier> Notifier;
  std::array<struct sigaction, Terminating.size()> Previous{};
  std::array<bool, Terminating.size()> Installed{};
};

TEndOnSignal::TEndOnSignal() : FState(std::make_unique<TState>()) {
  TState& s = *FState;
  // Without the pipe the signals keep their default action.
  if (::pipe2(s.Pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  s.Notifier = std::make_unique<QSocketNotifier>(s.Pipe[0], QSocketNotifier::Read);
  const int readFd = s.Pipe[0];
  QObject::connect(s.Notifier.get(), &QSocketNotifier::activated, s.Notifier.get(), [readFd] {
    char bytes[16];
    while (::read(readFd, bytes, sizeof bytes) > 0) {
    }
    // exit(), not quit(): it ends every running loop, a modal box's too,
    // and no window may refuse it.
    QCoreApplication::exit(0);
  });
  GWakeFd = s.Pipe[1];

  for (size_t i = 0; i < Terminating.size(); ++i) {
    if (::sigaction(Terminating[i], nullptr, &s.Previous[i]) != 0) continue;
    if (s.Previous[i].sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = OnTerminatingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    s.Installed[i] = ::sigaction(Terminating[i], &action, nullptr) == 0;
  }
}

TEndOnSignal::~TEndOnSignal() {
  TState& s = *FState;
  for (size_t i = 0; i < Terminating.size(); ++i)
    if (s.Installed[i]) ::sigaction(Terminating[i], &s.Previous[i], nullptr);
  GWakeFd = -1;
  s.Notifier.reset();
  for (const int fd : s.Pipe)
    if (fd >= 0) ::close(fd);
}

int TEndOnSignal::Received() { return GReceived; }

void TEndOnSignal::RaiseReceived() {
  const int signal = GReceived;
  if (signal == 0) return;
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
}
