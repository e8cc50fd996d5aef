/*
 * Builds the two-element command that hands a link to xdg-open.
 */
#include "platforms/url_opener.hpp"

namespace pelorin::platforms {

std::vector<std::string> open_url_argv(const std::string& url) { return {"xdg-open", url}; }

}  // namespace pelorin::platforms
