// Chat watches of the other desktop agents' chats ("desktop:claude", "desktop:deepseek"). The
// notification service reaches them through DesktopChats (the integration manager in the
// gateway): it polls the manager's live chat rows at most every 10 s, takes pending approval
// requests from the rows, reads a chat's turns from its detail only when the row changed (or the
// chat runs), at most 8 detail reads a pass, and feeds the same completion and attention
// detection and delivery as the chats of the Codex hosts. Polling only reads: no chat is
// connected, activated or created by it.
//
// The poll itself is `Notifications::poll_desktop` (defined in desktop_watches.cpp): it never
// calls DesktopChats with the service lock held.
#pragma once

#include <string>

#include "core/json.hpp"

namespace pelorin::notifications {

struct ChatLook;

// The integration manager as the notification service sees it. Thread-safe.
class DesktopChats {
 public:
  virtual ~DesktopChats() = default;
  // Live chat rows of the enabled integrations: {id, host, provider, title, status, runtimeKnown,
  // updatedAt, error, requests}. Integrations that cannot be read are left out.
  virtual Json rows() = 0;
  // One chat's detail ({connected, session, turns, …}); throws the manager's failure.
  virtual Json detail(const std::string& provider, const std::string& id) = 0;
  virtual bool enabled(const std::string& provider) = 0;
  // Throws Refusal when the integration is switched off.
  virtual void require_enabled(const std::string& provider) = 0;
};

// Whether `host` names a desktop integration ("desktop:" + provider).
bool is_desktop_host(const std::string& host);
// The integration of a desktop host ("claude" for "desktop:claude"); "codex" for every other host.
std::string provider_of(const std::string& host);
// The client's name in message headings: "Claude", "DSH" or "Codex".
std::string client_name(const std::string& host);
// A desktop chat id: 1–512 characters, none of them a control character.
bool is_desktop_chat_id(const std::string& id);

// What a pass needs of a desktop chat: its row (title, requests, whether it runs) and the turns
// last read from its detail.
ChatLook desktop_look(const Json& row, const Json& turns);

}  // namespace pelorin::notifications
