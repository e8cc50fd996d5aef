#include "features/accounts/operation_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "features/accounts/operation.hpp"

using namespace pelorin;
using namespace pelorin::accounts;

namespace {

// A thread that holds a gate entry until released.
class Holder {
 public:
  template <class Enter>
  explicit Holder(Enter enter)
      : thread_([this, enter] {
          auto entry = enter();
          entered_.set_value();
          release_.get_future().wait();
        }) {}
  ~Holder() {
    release();
    thread_.join();
  }
  void wait_entered() { entered_future_.wait(); }
  bool entered() { return entered_future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  void release() {
    if (!released_.exchange(true)) release_.set_value();
  }

 private:
  std::promise<void> entered_;
  std::shared_future<void> entered_future_ = entered_.get_future().share();
  std::promise<void> release_;
  std::atomic<bool> released_{false};
  std::thread thread_;
};

TEST(OperationGate, OneHostRunsOneThreadAtATimeReentrantly) {
  OperationGate gate;
  auto outer = gate.host("local");
  {
    auto inner = gate.host("local");  // the holder re-enters without waiting
  }
  Holder other([&] { return gate.host("local"); });
  gate.await_waiting(1);
  EXPECT_FALSE(other.entered());
  {
    auto again = gate.host("local");  // still ours while the other thread waits
  }
  EXPECT_FALSE(other.entered());
  { auto done = std::move(outer); }
  other.wait_entered();
}

TEST(OperationGate, DifferentHostsRunTogether) {
  OperationGate gate;
  Holder local([&] { return gate.host("local"); });
  local.wait_entered();
  Holder ssh([&] { return gate.host("ssh-box"); });
  ssh.wait_entered();  // while "local" is still held
  Holder wsl([&] { return gate.host("wsl:ubuntu"); });
  wsl.wait_entered();
  EXPECT_EQ(gate.waiting(), 0u);
}

TEST(OperationGate, ExclusiveHolderEntersAnythingAndOthersWaitUntilItLeavesCompletely) {
  OperationGate gate;
  std::optional<Holder> other;
  {
    auto outer = gate.exclusive();
    {
      auto host = gate.host("ssh-box");
      auto inner = gate.exclusive();
      auto local = gate.host("local");
    }
    other.emplace([&] { return gate.host("wsl:x"); });
    gate.await_waiting(1);
    {
      auto inner = gate.exclusive();
    }
    EXPECT_FALSE(other->entered());  // one level still held
  }
  other->wait_entered();
}

TEST(OperationGate, ExclusiveWaitsForOtherThreadsHostsButDoesNotHoldBackNewOnes) {
  OperationGate gate;
  Holder first([&] { return gate.host("local"); });
  first.wait_entered();
  Holder exclusive([&] { return gate.exclusive(); });
  gate.await_waiting(1);
  Holder second([&] { return gate.host("ssh-box"); });
  second.wait_entered();  // a waiting exclusive entry lets new host entries in
  first.release();
  EXPECT_FALSE(exclusive.entered());
  second.release();
  exclusive.wait_entered();
  Holder late([&] { return gate.host("local"); });
  gate.await_waiting(1);
  EXPECT_FALSE(late.entered());
  exclusive.release();
  late.wait_entered();
}

TEST(OperationGate, ExclusiveIsGrantedOverTheCallersOwnHosts) {
  OperationGate gate;
  auto host = gate.host("local");
  auto all = gate.exclusive();  // every active host is ours
  Holder other([&] { return gate.host("ssh-box"); });
  gate.await_waiting(1);
  EXPECT_FALSE(other.entered());
  { auto leave = std::move(all); }
  other.wait_entered();  // the exclusive level is gone; our own "local" does not hold back "ssh-box"
}

class FakeAccounts : public OperationAccounts {
 public:
  OperationGate& gate() override { return gate_; }
  void require_client_enabled() override {
    calls.push_back("require_client_enabled");
    if (!client_refusal.empty()) throw Refusal(client_refusal);
  }
  void check_ready() override {
    calls.push_back("check_ready");
    if (!not_ready.empty()) throw DesktopUnavailable(not_ready, "accounts");
  }
  OperationGate gate_;
  std::vector<std::string> calls;
  std::string client_refusal;
  std::string not_ready;
};

TEST(Operation, RunsInsideTheHostEntryAfterTheAccountChecks) {
  FakeAccounts accounts;
  std::optional<Holder> other;
  const int result = operation(&accounts, Json("ssh-box"), [&] {
    accounts.calls.push_back("body");
    // The host is held while the body runs: another thread waits for it.
    other.emplace([&] { return accounts.gate().host("ssh-box"); });
    accounts.gate().await_waiting(1);
    return 7;
  });
  EXPECT_EQ(result, 7);
  other->wait_entered();
  other.reset();
  EXPECT_EQ(accounts.calls, (std::vector<std::string>{"require_client_enabled", "check_ready", "body"}));

  accounts.calls.clear();
  accounts.not_ready = "账号正在切换或等待恢复，请稍后再操作聊天";
  try {
    operation(&accounts, std::string("local"), [&] { accounts.calls.push_back("body"); });
    FAIL() << "ran while not ready";
  } catch (const DesktopUnavailable& e) {
    EXPECT_EQ(e.message(), "账号正在切换或等待恢复，请稍后再操作聊天");
  }
  EXPECT_EQ(accounts.calls, (std::vector<std::string>{"require_client_enabled", "check_ready"}));
  auto free = accounts.gate().host("local");  // the entry was left on the failure

  for (const Json& host : {Json(nullptr), Json(3), Json::array({"local"})}) {
    try {
      operation(&accounts, host, [] {});
      FAIL() << host.dump();
    } catch (const InvalidInput& e) {
      EXPECT_EQ(e.message(), "运行主机无效");
    }
  }
  EXPECT_EQ(operation(nullptr, Json(3), [] { return 1; }), 1);  // no account manager: ungated
}

}  // namespace
