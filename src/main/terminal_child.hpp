// The terminal host mode: `pelorin-gateway --terminal-child SHELL`, started by the gateway with a
// pseudo-terminal as its standard streams. It makes a new session with the PTY as its controlling
// terminal and becomes SHELL as an interactive login shell. Nothing else of the program runs.
#pragma once

#include <string>

namespace pelorin::run {

// Returns only on failure (the exit status to use).
int run_terminal_child(const std::string& shell);

}  // namespace pelorin::run
