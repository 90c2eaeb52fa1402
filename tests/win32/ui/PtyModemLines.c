/* A pseudo-terminal has no modem lines, so Wine reads CTS and DSR of a COM
 * port that leads to one as down, and the window would wait for ever for a
 * device to arrive. Preloaded into Wine for the end-to-end runs only, this
 * stands in for the cable of a powered device: on a pseudo-terminal, the
 * modem-line requests succeed and CTS, DSR and DCD read as up. Once the
 * terminal's far end has closed (the simulated device ended), they fail as
 * a removed adapter's do, with EIO. Everything else goes to the C library
 * as it is.
 *
 *   LD_PRELOAD=libptymodemlines.so wine CorvatchTool.exe
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

static int IsPty(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  /* Unix98 pseudo-terminal slaves: majors 136 to 143. */
  return major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

/* The far end closed: the terminal has hung up. */
static int HungUp(int fd) {
  struct pollfd p = {fd, 0, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLHUP) != 0;
}

int ioctl(int fd, unsigned long request, ...) {
  static int (*next)(int, unsigned long, void*);
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (next == 0) next = (int (*)(int, unsigned long, void*))dlsym(RTLD_NEXT, "ioctl");
  if ((request == TIOCMGET || request == TIOCMBIS || request == TIOCMBIC || request == TIOCMSET) && IsPty(fd)) {
    if (HungUp(fd)) {
      errno = EIO;
      return -1;
    }
    if (request == TIOCMGET) *(int*)arg = TIOCM_CTS | TIOCM_DSR | TIOCM_CD | TIOCM_RTS | TIOCM_DTR;
    return 0;
  }
  return next(fd, request, arg);
}
