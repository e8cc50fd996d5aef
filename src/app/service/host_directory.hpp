// The execution hosts beside this computer: SSH hosts that the desktop App manages and registered
// WSL environments, each served by its own service object. The local service asks the directory
// for them; without a directory only `local` exists. Implementations are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace pelorin::app {

class Vantry;

class HostDirectory {
 public:
  struct Host {
    std::string id;     // an SSH host id or "wsl:<entry>"
    std::string label;  // display name, else alias (SSH); the entry's label (WSL)
    std::shared_ptr<Vantry> service;
  };

  virtual ~HostDirectory() = default;
  // The service object of `host`, or nullptr when it is not a known host. `cached` reads the
  // desktop's host list through its file-signature cache.
  virtual std::shared_ptr<Vantry> service(const std::string& host, bool cached) = 0;
  // SSH hosts in the desktop's order (their services created on demand).
  virtual std::vector<Host> ssh_hosts(bool cached) = 0;
  virtual std::vector<Host> wsl_hosts() = 0;
  virtual void close() {}
};

}  // namespace pelorin::app
