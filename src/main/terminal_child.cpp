/*
 * Turns the calling process into a login shell on the terminal at standard input; execv replaces
 * the program, so a return means failure.
 */
#include "main/terminal_child.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/ioctl.h>
#include <unistd.h>

namespace pelorin::run {

int run_terminal_child(const std::string& shell) {
  // TIOCSCTTY needs a session leader without a controlling terminal, so the new session comes
  // first.
  setsid();
  if (ioctl(STDIN_FILENO, TIOCSCTTY, 0) != 0) {
    std::fprintf(stderr, "terminal host: cannot take the terminal: %s\n", std::strerror(errno));
    return 1;
  }
  setenv("SHELL", shell.c_str(), 1);
  const char* argv[] = {shell.c_str(), "-l", "-i", nullptr};
  execv(shell.c_str(), const_cast<char* const*>(argv));
  std::fprintf(stderr, "terminal host: cannot start %s: %s\n", shell.c_str(), std::strerror(errno));
  return 127;
}

}  // namespace pelorin::run
