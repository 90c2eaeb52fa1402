#pragma once
// A pseudo-terminal pair for the tests (POSIX): the terminal's path stands
// for a device node, and closing the master end hangs the terminal up, as
// a device that went.

#include <pty.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

struct TPtyPair {
  TPtyPair() {
    char name[256] = {};
    if (::openpty(&Master, &Slave, name, nullptr, nullptr) == 0) Path = name;
  }
  ~TPtyPair() {
    for (const int fd : {Master, Slave})
      if (fd >= 0) ::close(fd);
  }
  TPtyPair(const TPtyPair&) = delete;
  TPtyPair& operator=(const TPtyPair&) = delete;

  // The terminal's device number; 0 once it is gone.
  dev_t Device() const {
    struct stat st {};
    return ::stat(Path.c_str(), &st) == 0 ? st.st_rdev : 0;
  }

  int Master = -1;
  int Slave = -1;
  std::string Path;
};
