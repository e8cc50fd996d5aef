/*
 * Locates the running binary through /proc/self/exe and derives the resource directory from the
 * place it lies in.
 */
#include "main/resources.hpp"

#include <system_error>

namespace fs = std::filesystem;

namespace pelorin {

fs::path executable_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

fs::path resource_root() {
  const fs::path exe = executable_path();
  const fs::path exe_dir = exe.parent_path();
  std::error_code ec;
  // A comparison that fails, say because the build directory does not exist, counts as "not the
  // build tree".
  if (!exe_dir.empty() && fs::equivalent(exe_dir, fs::path(PELORIN_BUILD_ROOT), ec))
    return fs::path(PELORIN_SOURCE_ROOT);
  return exe_dir.empty() ? fs::current_path() : exe_dir;
}

}  // namespace pelorin
