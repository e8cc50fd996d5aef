/*
 * Blocks threads until they may enter and keeps the depths that let an owner enter again. host()
 * and exclusive() test the shared state under mutex_, wait on changed_ if refused, then record the
 * thread as owner and raise a depth. The entry's destructor lowers that depth and wakes the
 * waiters to test again.
 */
#include "features/accounts/operation_gate.hpp"

namespace pelorin::accounts {

bool OperationGate::others_exclusive(std::thread::id self) const { return exclusive_ && *exclusive_ != self; }

OperationGate::HostEntry OperationGate::host(const std::string& host) {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  auto admitted = [&] {
    if (others_exclusive(self)) return false;
    const auto found = active_.find(host);
    return found == active_.end() || found->second.owner == self;
  };
  if (!admitted()) {
    ++waiting_;
    // Wakes await_waiting(), which sleeps on the same condition variable and would otherwise miss
    // the new count.
    changed_.notify_all();
    changed_.wait(lock, admitted);
    --waiting_;
  }
  Active& entry = active_[host];
  entry.owner = self;
  ++entry.depth;
  return HostEntry(*this, host);
}

OperationGate::ExclusiveEntry OperationGate::exclusive() {
  const auto self = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  auto admitted = [&] {
    if (others_exclusive(self)) return false;
    // Hosts held by this thread do not block it, so it can take the whole gate from inside its own
    // host entry.
    for (const auto& [host, entry] : active_) {
      if (entry.owner != self) return false;
    }
    return true;
  };
  if (!admitted()) {
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, admitted);
    --waiting_;
  }
  exclusive_ = self;
  ++depth_;
  return ExclusiveEntry(*this);
}

std::size_t OperationGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void OperationGate::await_waiting(std::size_t count) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return waiting_ >= count; });
}

void OperationGate::leave_host(const std::string& host) {
  {
    std::lock_guard lock(mutex_);
    const auto found = active_.find(host);
    if (found != active_.end() && --found->second.depth == 0) active_.erase(found);
  }
  changed_.notify_all();
}

void OperationGate::leave_exclusive() {
  {
    std::lock_guard lock(mutex_);
    if (depth_ > 0 && --depth_ == 0) exclusive_.reset();
  }
  changed_.notify_all();
}

OperationGate::HostEntry::~HostEntry() {
  // A moved-from entry has a null gate, so one admission is left once.
  if (gate_ != nullptr) gate_->leave_host(host_);
}

OperationGate::ExclusiveEntry::~ExclusiveEntry() {
  if (gate_ != nullptr) gate_->leave_exclusive();
}

}  // namespace pelorin::accounts
