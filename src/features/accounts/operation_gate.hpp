// The operation gate: operations on different execution hosts run side by side, the operations of
// one host run one thread at a time (re-entrantly for that thread), and account and lifecycle
// changes take the whole gate exclusively. Ownership is per thread; safe for any number of threads.
//
// The gate's own lock is held only to change or test its state, never while an operation runs. It
// is the outermost lock of a chat operation: take it before any account, service or chat lock.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace pelorin::accounts {

class OperationGate {
 public:
  // A host's entry; leaving it (destruction) wakes every waiter. Must be left on the thread that
  // entered (it may be moved, not handed to another thread).
  class [[nodiscard]] HostEntry {
   public:
    ~HostEntry();
    HostEntry(HostEntry&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), host_(std::move(other.host_)) {}
    HostEntry(const HostEntry&) = delete;
    HostEntry& operator=(const HostEntry&) = delete;
    HostEntry& operator=(HostEntry&&) = delete;

   private:
    friend class OperationGate;
    HostEntry(OperationGate& gate, std::string host) : gate_(&gate), host_(std::move(host)) {}
    OperationGate* gate_;
    std::string host_;
  };

  // The whole gate, for account and lifecycle changes. The same thread rules as HostEntry.
  class [[nodiscard]] ExclusiveEntry {
   public:
    ~ExclusiveEntry();
    ExclusiveEntry(ExclusiveEntry&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)) {}
    ExclusiveEntry(const ExclusiveEntry&) = delete;
    ExclusiveEntry& operator=(const ExclusiveEntry&) = delete;
    ExclusiveEntry& operator=(ExclusiveEntry&&) = delete;

   private:
    friend class OperationGate;
    explicit ExclusiveEntry(OperationGate& gate) : gate_(&gate) {}
    OperationGate* gate_;
  };

  OperationGate() = default;
  OperationGate(const OperationGate&) = delete;
  OperationGate& operator=(const OperationGate&) = delete;

  // Waits until no other thread holds the gate exclusively and `host` is idle or already ours.
  HostEntry host(const std::string& host);
  // Waits until no other thread holds the gate exclusively and every active host is ours. A
  // waiting exclusive entry does not hold back new host entries.
  ExclusiveEntry exclusive();

  // Threads blocked in host() or exclusive() right now, and a wait until at least `count` are
  // (lets tests see a blocked entry without sleeping).
  std::size_t waiting() const;
  void await_waiting(std::size_t count) const;

 private:
  struct Active {
    std::thread::id owner;
    std::size_t depth = 0;
  };

  void leave_host(const std::string& host);
  void leave_exclusive();
  bool others_exclusive(std::thread::id self) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::thread::id> exclusive_;
  std::size_t depth_ = 0;
  std::map<std::string, Active> active_;
  std::size_t waiting_ = 0;
};

}  // namespace pelorin::accounts
