// The system's opener of links (a desktop app registers its scheme with it). Each platform library
// defines the command: xdg-open in platforms/linux, open on macOS. The caller runs it with its own
// time limit; the link is one argument, never part of a shell string.
#pragma once

#include <string>
#include <vector>

namespace pelorin::platforms {

std::vector<std::string> open_url_argv(const std::string& url);

}  // namespace pelorin::platforms
