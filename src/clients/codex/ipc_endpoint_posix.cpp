// Where the desktop App listens on macOS and Linux: a Unix-domain socket in its home. (On Windows
// it is a named pipe; that build compiles ipc_endpoint_windows.cpp instead.)
#include "clients/codex/desktop_ipc.hpp"

namespace pelorin::codex {

std::filesystem::path ipc_endpoint(const std::filesystem::path& codex_home) { return codex_home / "ipc" / "ipc.sock"; }

}  // namespace pelorin::codex
