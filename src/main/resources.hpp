// Where the program finds its own data files (the resource root): beside the binary once
// installed; the repository itself when the binary runs from its build tree.
#pragma once

#include <filesystem>

namespace pelorin {

std::filesystem::path executable_path();
std::filesystem::path resource_root();
inline std::filesystem::path web_directory(const std::filesystem::path& root) { return root / "web"; }

}  // namespace pelorin
