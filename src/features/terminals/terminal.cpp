/*
 * Completes a draft path on this computer from the shell's current directory; an unset HOME is
 * passed on as an empty string.
 */
#include "features/terminals/terminal.hpp"

#include <cstdlib>

#include "features/terminals/path_completion.hpp"

namespace pelorin::terminals {

Json Terminal::complete(const Json& text, const Json& selection_start) {
  CompletionContext context;
  context.base = current_cwd();
  context.shell = shell();
  const char* home = std::getenv("HOME");
  context.home = home ? home : "";
  return complete_path(context, text, selection_start);
}

}  // namespace pelorin::terminals
