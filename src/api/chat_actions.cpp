#include "api/chat_actions.hpp"

#include <algorithm>

namespace pelorin::api {

namespace {

enum class Methods { any, read, write };

// Actions of features this gateway does not have yet. Each is passed on to the pipeline's
// not-found answer until a feature registers it. A write marked `body_first` reads the JSON body
// before it is passed on, as the action will once it exists, so a malformed body is answered the
// same way today. Paths with more than one segment below the chat (workspace operations, files,
// upload previews and thumbnails, desktop images, goals) are reserved too, unless a registered
// action answers its subpaths.
struct Reserved {
  Methods methods;
  std::string_view name;
  bool body_first;
};

constexpr Reserved kReserved[] = {
    {Methods::any, "side-chat", false},      {Methods::any, "terminal", false},
    {Methods::any, "workspace", false},      {Methods::read, "organization", false},
    {Methods::read, "notifications", false}, {Methods::read, "permissions", false},
    {Methods::read, "catalog", false},       {Methods::write, "organization", false},
    {Methods::write, "uploads", false},      {Methods::write, "notifications", false},
    {Methods::write, "message-action", true}, {Methods::write, "archive", true},
    {Methods::write, "pin", true},           {Methods::write, "rename", true},
    {Methods::write, "permissions", true},   {Methods::write, "settings", true},
};

const Reserved* reserved(bool read, std::string_view name) {
  for (const auto& r : kReserved) {
    if (r.name != name) continue;
    if (r.methods == Methods::any || (r.methods == Methods::read) == read) return &r;
  }
  return nullptr;
}

}  // namespace

const ChatActionTable::Registered* ChatActionTable::Entry::find(std::string_view method) const {
  const Registered* any = nullptr;
  for (const auto& r : methods) {
    if (r.method == method) return &r;
    if (r.method == "*") any = &r;
  }
  return any;
}

void ChatActionTable::add(std::string method, std::string action, ChatAction handler, ChatActionOptions options) {
  Entry& entry = actions_[action];
  entry.traced = entry.traced || options.traced;
  auto same = std::find_if(entry.methods.begin(), entry.methods.end(),
                           [&](const Registered& r) { return r.method == method; });
  Registered registered{std::move(method), std::move(handler), options};
  if (same != entry.methods.end()) {
    *same = std::move(registered);
  } else {
    entry.methods.push_back(std::move(registered));
  }
}

ChatActionTable::Plan ChatActionTable::plan(std::string_view method, const std::vector<std::string_view>& segments) const {
  const bool read = method == "GET";
  const std::string_view verb = read ? "GET" : "POST";
  Plan plan;
  // A lone empty segment (".../CHAT/") names no action: it is not the chat itself.
  const bool itself = segments.empty();
  plan.name = itself ? kChatItself : segments.front();
  const auto found = itself || !plan.name.empty() ? actions_.find(plan.name) : actions_.end();
  const Entry* entry = found == actions_.end() ? nullptr : &found->second;
  const Registered* action = entry ? entry->find(verb) : nullptr;

  if (segments.size() > 1) {
    if (action && action->options.subpaths) {
      plan.action = action;
      plan.read_body = !read && !action->options.reads_own_body;
      plan.trace = entry->traced;
    } else {
      plan.pass = true;
    }
    return plan;
  }
  plan.trace = entry && entry->traced;
  if (action) {
    plan.action = action;
    plan.read_body = !read && !action->options.reads_own_body;
    return plan;
  }
  if (const Reserved* r = itself ? nullptr : reserved(read, plan.name)) {
    plan.pass = true;
    plan.read_body = r->body_first;
    return plan;
  }
  plan.read_body = !read;
  return plan;
}

}  // namespace pelorin::api
