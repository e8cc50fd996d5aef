// DesktopRuntime: the desktop App as the owner of chats, over the follower client of its IPC bus.
// It speaks every follower method and request shape the chat service needs, decodes the bus's
// broadcasts (state streams, client status) into neutral runtime events, and tells which failures
// mean that a chat's owner is gone.
//
// Threading: any thread may call it. Events run on the IPC reader thread (or the closing thread)
// with the IPC event lock held, or, for `owner_unavailable`, on the thread of the failed request;
// see DesktopIPC for what handlers must not do. No lock of its own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "clients/codex/desktop_ipc.hpp"
#include "features/sessions/chat_runtime.hpp"

namespace pelorin::codex {

// The follower method and params that carry the user's answer to a pending request.
struct FollowerAnswer {
  const char* method;
  Json params;
};
FollowerAnswer follower_answer(const sessions::Answer& answer);

class DesktopRuntime final : public sessions::ChatRuntime {
 public:
  // `host` is the execution host whose chats this follower follows ("local" or an SSH host id).
  DesktopRuntime(std::filesystem::path endpoint, std::string host, sessions::RuntimeEvents events,
                 DesktopIPC::Options options = {});
  ~DesktopRuntime() override;

  const sessions::RuntimeCapabilities& capabilities() const override;
  bool available() override { return true; }
  void close() override { ipc_->shut_down(); }

  void connect() override { ipc_->connect(); }
  void reconnect() override { ipc_->reconnect(); }
  std::optional<std::string> connection_id() const override { return ipc_->client_id(); }
  std::optional<std::string> owner(const std::string& thread_id) override;
  // What an owner lookup within `timeout` found: the owner, nobody, or no answer in time.
  struct OwnerAnswer {
    enum class Found { owner, nobody, unanswered } found;
    std::string owner;  // may be empty when the answer names nobody
  };
  OwnerAnswer find_owner(const std::string& thread_id, std::chrono::milliseconds timeout);
  void follow(const sessions::ChatHandle& chat) override;
  void unfollow(const sessions::ChatHandle& chat) override;

  Json start_turn(const sessions::ChatHandle& chat, const sessions::TurnRequest& turn) override;
  Json steer_turn(const sessions::ChatHandle& chat, const sessions::TurnRequest& turn) override;
  Json interrupt(const sessions::ChatHandle& chat, const Json& turn_id) override;
  Json answer(const sessions::ChatHandle& chat, const sessions::Answer& answer) override;
  Json load_full_history(const sessions::ChatHandle& chat) override;
  Json update_settings(const sessions::ChatHandle& chat, const Json& settings) override;
  Json edit_last_user_turn(const sessions::ChatHandle& chat, const std::string& turn_id, const std::string& text,
                           const Json& service_tier) override;

  DesktopIPC& ipc() { return *ipc_; }

 private:
  // A follower request about `chat`; returns the answer's `result` (an empty object when none).
  Json request(const sessions::ChatHandle& chat, const std::string& method, const Json& params,
               std::chrono::milliseconds timeout);
  void on_message(const Json& message);

  const std::string host_;
  const sessions::RuntimeEvents events_;
  std::unique_ptr<DesktopIPC> ipc_;
};

}  // namespace pelorin::codex
