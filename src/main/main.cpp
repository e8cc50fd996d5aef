// pelorin-gateway: with options (or none) it runs the gateway; `ACTION --data-dir DIR` is the
// desktop shell's stdio interface and `--terminal-child ARG` the terminal host.
#include <iostream>
#include <string>
#include <vector>

#include "main/desktop_main.hpp"
#include "main/run.hpp"
#include "main/run_options.hpp"
#include "main/terminal_child.hpp"

int main(int argc, char** argv) {
  const std::string program = "pelorin-gateway";
  std::vector<std::string> args(argv + 1, argv + argc);

  // Before any other start-up work: the terminal host becomes its shell at once.
  if (!args.empty() && args.front() == "--terminal-child") {
    if (args.size() == 2) return pelorin::run::run_terminal_child(args[1]);
    std::cerr << "usage: " << program << " --terminal-child SHELL\n";
    return 2;
  }
  // ---- Desktop shell's stdio interface ----
  if (!args.empty() && !args.front().empty() && args.front().front() != '-')
    return pelorin::desktop::run_desktop(program, args);
  // ---- end of the stdio interface ----
  return pelorin::run::run_gateway(program, args);
}
