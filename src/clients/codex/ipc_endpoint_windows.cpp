// Where the desktop App listens on Windows: one fixed local named pipe, whatever the Codex home.
#include "clients/codex/desktop_ipc.hpp"

namespace pelorin::codex {

std::filesystem::path ipc_endpoint(const std::filesystem::path&) { return L"\\\\.\\pipe\\codex-ipc"; }

}  // namespace pelorin::codex
