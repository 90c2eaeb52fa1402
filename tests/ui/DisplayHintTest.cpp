// The program, started where no window can be shown, says so in one line of
// its own and exits with 1, instead of Qt's advice to reinstall and an
// abort.

#include "ChildProcess.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <filesystem>
#include <string>

namespace {

using ChildTest::TChild;
using ChildTest::TEnvChanges;

// A display number that nothing serves here.
std::string UnservedDisplay() {
  // Takes the first number from 77 up whose socket file is absent: with X77 present and X78 not,
  // the result is ":78".
  for (int n = 77;; ++n)
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) return ":" + std::to_string(n);
}

TEST(DisplayHint, UnusableDisplayGivesOneLineOfHintAndExitStatusOne) {
  const struct {
    const char* Name;
    TEnvChanges Env;
  } cases[] = {
      {"nothing set", {}},
      {"unreachable X display", {{"DISPLAY", UnservedDisplay()}}},
      {"Wayland display alone, no Wayland support", {{"WAYLAND_DISPLAY", "wayland-0"}}},
      {"xcb named, no display", {{"QT_QPA_PLATFORM", "xcb"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TEnvChanges env{{"DISPLAY", std::nullopt},
                    {"WAYLAND_DISPLAY", std::nullopt},
                    {"QT_QPA_PLATFORM", std::nullopt},
                    {"XDG_SESSION_TYPE", std::nullopt},
                    {"CORVATCH_COM1", "sim"}};
    // Assigning by key replaces the nullopt set above; an insert would keep it, and the case would
    // run without its own variable.
    for (const auto& [name, value] : c.Env) env[name] = value;
    TChild tool;
    ASSERT_TRUE(tool.Start(CORVATCH_TOOL_PROGRAM, {}, env, true));
    // Read before the wait, since a child blocked on a full stderr pipe would never exit.
    const std::string err = tool.ReadAllErr();
    const std::optional<int> status = tool.Wait();
    ASSERT_TRUE(status.has_value());
    // An abort ends the child by a signal, so WIFEXITED must hold before the exit status means
    // anything.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1)
        << (WIFEXITED(*status) ? "exit status " + std::to_string(WEXITSTATUS(*status))
                               : "killed by signal " + std::to_string(WTERMSIG(*status)));
    // The first newline must also be the last character, which makes it exactly one finished line.
    // For empty output both sides of that comparison are npos, so only the prefix check fails it.
    EXPECT_TRUE(err.rfind("corvatch-tool: ", 0) == 0 && err.find('\n') == err.size() - 1) << err;
    EXPECT_NE(err.find("xvfb-run -a corvatch-tool"), std::string::npos) << err;
    // Each variable a case sets must be quoted back, as in "QT_QPA_PLATFORM=xcb". The dereference
    // needs every case value to be non-null.
    for (const auto& [name, value] : c.Env) EXPECT_NE(err.find(name + "=" + *value), std::string::npos) << err;
  }
}

}  // namespace
