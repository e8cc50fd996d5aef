// ChatRuntime: whoever owns a live chat for the chat service — a program that runs the chat's
// turns and streams its state (the desktop App followed over its IPC bus, the saved-CLI runtime
// that resumes a saved chat itself, …). The chat service asks every owner the same questions in
// the same neutral terms; how they travel (method names, request shapes, event decoding) is the
// implementation's business and lives beside its client.
//
// Threading: implementations are called from any thread, never with a chat's condition lock or
// the service lock held, and may block on their peer. Their events (RuntimeEvents) arrive on the
// runtime's own reader thread or on the thread of the call that noticed them; a handler must not
// wait for an answer of the same runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace pelorin::sessions {

// What a runtime can do, asked instead of its name. Fixed for the life of a runtime.
struct RuntimeCapabilities {
  // How views name the runtime (a chat's `access.runtime`, its goal transport).
  std::string name;
  // Follows chats that another program owns: owner lookup, follow/unfollow, a transport that
  // can be rebuilt, states delivered as snapshots and deltas with revisions.
  bool follows_owner = false;
  // Resumes a saved chat itself and then owns it (resume()).
  bool resumes_saved = false;
  // Goals travel through the runtime, which tells per chat whether they are supported.
  bool carries_goals = false;
  // Files sent with a message are described in its text (the owner cannot take them as input).
  bool attachments_in_text = false;
};

// The chat a request is for and the owner it is addressed to (unknown: whoever owns it).
struct ChatHandle {
  std::string thread_id;
  std::optional<std::string> owner;
};

// How a turn runs when its settings are given with it.
struct WorkSettings {
  std::string mode = "default";  // "default" or "plan"
  std::string model;
  Json effort;  // the reasoning effort, null when the chat has none
};

// One message to start a turn with, or to steer the running one.
// A file a message carries (an upload or a project file), already resolved and checked.
struct TurnFile {
  std::string name;  // what the phone shows
  std::string path;  // where it is on this computer
  bool image = false;
};

struct TurnRequest {
  std::string submission_id;  // the phone's id of the message; the owner echoes it in the chat
  std::string text;
  std::vector<std::string> images;                          // local image files, by path
  std::vector<TurnFile> files;                              // every file of the message, for its context
  std::vector<std::pair<std::string, std::string>> skills;  // (name, path)
  std::optional<WorkSettings> work;                         // none: the chat's own settings
};

// An answer to something the chat waits for.
struct Answer {
  enum class Kind {
    command_approval,  // payload: the decision ("accept", "decline", "cancel")
    file_approval,     // payload: the decision
    permissions,       // payload: {permissions, scope}
    user_input,        // payload: {answers: {question id: {answers: [text]}}}
    elicitation,       // payload: {action, content[, _meta]}
  };
  Kind kind;
  Json request_id;
  Json payload;
};

// A new state of one chat as its owner sent it: a whole state, or a delta on an earlier revision.
struct StateChange {
  std::string thread_id;
  std::string source;  // the owner that sent it
  bool snapshot = true;
  std::optional<std::int64_t> base_revision;  // deltas: the revision they apply to
  std::optional<std::int64_t> revision;       // the revision of the result, when the owner counts them
  // The new state given the chat's current one; throws std::exception when the change is malformed.
  // Valid only while the event handler runs.
  std::function<Json(const Json& current)> next;
};

// How a runtime reports to the chat service. Any handler may be empty.
struct RuntimeEvents {
  std::function<void(const StateChange& change)> state;
  // The set of owners changed; `departed` names one that went away.
  std::function<void(const std::optional<std::string>& departed)> owners_changed;
  // A request found the chat's owner gone (after the request failed, before its failure is thrown).
  std::function<void(const std::string& thread_id)> owner_unavailable;
  // One chat was taken away from the runtime.
  std::function<void(const std::string& thread_id)> chat_lost;
  // The runtime's whole connection was lost, or it speaks a version we no longer understand.
  std::function<void()> connection_lost;
};

class ChatRuntime {
 public:
  virtual ~ChatRuntime() = default;

  virtual const RuntimeCapabilities& capabilities() const = 0;
  // The runtime can be reached or started.
  virtual bool available() = 0;
  // Shutdown: stops the runtime's connection for good; its events end. Requests in flight fail at
  // once (the owner may have them: their outcome is unknown) and later ones fail without being
  // sent, so whoever waits on one is free within moments. Idempotent.
  virtual void close() = 0;

  // ---- following (runtimes with `follows_owner`; the others are never asked) ----

  // Opens the connection unless it is open; DesktopUnavailable when it cannot be.
  virtual void connect() { not_supported("connect"); }
  // Replaces the connection (the owners are never told to stop) and connects.
  virtual void reconnect() { not_supported("reconnect"); }
  // Identifies the current connection; changes with every new one (nullopt: not connected).
  virtual std::optional<std::string> connection_id() const { return std::nullopt; }
  // Connects, then asks who owns the chat: nullopt when nobody does, "" when the answer names nobody.
  virtual std::optional<std::string> owner(const std::string& /*thread_id*/) {
    not_supported("owner");
    return std::nullopt;
  }
  // Asks the owner (unknown: every candidate) to start or stop streaming the chat's state to us.
  virtual void follow(const ChatHandle& /*chat*/) { not_supported("follow"); }
  virtual void unfollow(const ChatHandle& /*chat*/) { not_supported("unfollow"); }

  // ---- resuming (runtimes with `resumes_saved`) ----

  // Resumes the saved chat and returns its state; afterwards its states arrive as events.
  virtual Json resume(const std::string& /*thread_id*/) {
    not_supported("resume");
    return nullptr;
  }

  // ---- what the phone sends; each returns the owner's result ----

  virtual Json start_turn(const ChatHandle& chat, const TurnRequest& turn) = 0;
  virtual Json steer_turn(const ChatHandle& chat, const TurnRequest& turn) = 0;
  virtual Json interrupt(const ChatHandle& chat, const Json& turn_id) = 0;
  virtual Json answer(const ChatHandle& chat, const Answer& answer) = 0;
  // Makes the owner load the chat's complete history into its state.
  virtual Json load_full_history(const ChatHandle& chat) = 0;
  // Applies thread settings to the running chat (model, effort, service tier, permissions);
  // returns the owner's result, whose `applied` says whether it took them.
  virtual Json update_settings(const ChatHandle& /*chat*/, const Json& /*settings*/) {
    not_supported("update_settings");
  }
  // Replaces the text of the chat's latest user turn `turn_id` and runs it again; `service_tier`
  // (when given) is the chat's current one.
  virtual Json edit_last_user_turn(const ChatHandle& /*chat*/, const std::string& /*turn_id*/,
                                   const std::string& /*text*/, const Json& /*service_tier*/) {
    not_supported("edit_last_user_turn");
  }

 protected:
  [[noreturn]] void not_supported(const char* operation) const {
    throw std::logic_error(std::string(operation) + " asked of the " + capabilities().name + " runtime");
  }
};

}  // namespace pelorin::sessions
