/*
 * Turns chat operations into follower requests on the IPC bus, and the bus's broadcasts into
 * runtime events. On the way out, a turn, answer, settings or history method builds its params and
 * passes them to the private request(), which adds the conversation id, addresses the chat's
 * owner, unwraps the result and reports a lost owner before rethrowing. On the way in,
 * on_message() filters by method, version and host, then hands the handler a StateChange whose
 * `next` computes the new state only when called. Owner lookup and following go straight to the
 * IPC, so their failures raise no owner_unavailable event.
 */
#include "clients/codex/desktop_runtime.hpp"

#include "clients/codex/json_patch.hpp"
#include "core/json.hpp"
#include "core/json_fields.hpp"

namespace pelorin::codex {

using namespace std::chrono_literals;

namespace {

// Gives nullopt for a missing key as well as for a value of another type, such as "11" or 11.0, so
// callers can compare the outcome without catching type errors.
std::optional<std::int64_t> integer_of(const Json& value, const char* key) {
  const auto found = value.find(key);
  if (found == value.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<std::int64_t>();
}

// Failures of a follower request after which the chat's owner is gone for us.
bool owner_lost(const std::string& text) {
  // The bus's error codes must match exactly, while the two Chinese texts match as prefixes:
  // send() may continue the first one with advice about resending, and that longer form has to
  // count too.
  return text == "no-client-found" || text == "client-disconnected" || text == "server-closed" ||
         text == "request-timeout" || text.rfind("桌面连接已断开", 0) == 0 || text.rfind("桌面响应超时", 0) == 0;
}

// The owner's input items of a message: its text, then images, then skills.
Json input_items(const sessions::TurnRequest& turn) {
  // The text item is present even when the text is empty, so the array has at least one element.
  Json input = Json::array({Json{{"type", "text"}, {"text", turn.text}, {"text_elements", Json::array()}}});
  for (const auto& path : turn.images) input.push_back({{"type", "localImage"}, {"path", path}});
  for (const auto& [name, path] : turn.skills) input.push_back({{"type", "skill"}, {"name", name}, {"path", path}});
  return input;
}

// The turn-start request that both starting and steering carry.
Json turn_start_request(const std::string& thread_id, const sessions::TurnRequest& turn, const Json& input) {
  Json request = {{"threadId", thread_id}, {"input", Json()}, {"clientUserMessageId", turn.submission_id}};
  // Without `work` the collaborationMode key is left out altogether. With it, any mode other than
  // "plan" goes out as "default".
  if (turn.work) {
    request["collaborationMode"] = {
        {"mode", turn.work->mode == "plan" ? "plan" : "default"},
        {"settings",
         {{"model", turn.work->model}, {"reasoning_effort", turn.work->effort}, {"developer_instructions", nullptr}}}};
  }
  request["input"] = input;
  return request;
}

// The context of a turn: the message's files as the desktop App shows them beside the message.
Json turn_context(const sessions::TurnRequest& turn) {
  // Both arrays must exist before the early return: steer_turn() reads "attachments" through a
  // const Json, where operator[] does not create a missing key.
  Json context = {{"attachments", Json::array()}, {"commentAttachments", Json::array()}};
  if (turn.files.empty()) return context;
  Json file_attachments = Json::array();
  int documents = 0;
  for (const auto& file : turn.files) {
    file_attachments.push_back({{"path", file.path}, {"label", file.name}});
    Json attachment = {{"path", file.path}, {"fsPath", file.path}, {"label", file.name}};
    // Images appear in both lists but are left out of the count. With two PDFs and one picture,
    // `attachments` and `fileAttachments` hold three entries each and fileAttachmentCount is 2.
    if (file.image) attachment["isImageAttachment"] = true;
    else ++documents;
    context["attachments"].push_back(std::move(attachment));
  }
  context["fileAttachments"] = std::move(file_attachments);
  context["localTurnMetadata"] = {{"fileAttachmentCount", documents}};
  return context;
}

}  // namespace

// The callbacks capture `this` and read host_ and events_, so both are set in the initialiser list
// before the IPC object is created in the body.
DesktopRuntime::DesktopRuntime(std::filesystem::path endpoint, std::string host, sessions::RuntimeEvents events,
                               DesktopIPC::Options options)
    : host_(std::move(host)), events_(std::move(events)) {
  ipc_ = std::make_unique<DesktopIPC>(
      std::move(endpoint), [this](const Json& message) { on_message(message); },
      [this] {
        if (events_.connection_lost) events_.connection_lost();
      },
      std::move(options));
}

// The reader threads end with the IPC, before the events they call are gone.
DesktopRuntime::~DesktopRuntime() { ipc_.reset(); }

const sessions::RuntimeCapabilities& DesktopRuntime::capabilities() const {
  // One static object serves all instances, so the returned reference outlives any single runtime.
  static const sessions::RuntimeCapabilities desktop{
      .name = "desktop", .follows_owner = true, .resumes_saved = false, .carries_goals = false,
      .attachments_in_text = true};
  return desktop;
}

std::optional<std::string> DesktopRuntime::owner(const std::string& thread_id) {
  // An owner that does not answer in time is as good as none: nothing else can be followed.
  const OwnerAnswer answer = find_owner(thread_id, 6s);
  // "Nobody" and "unanswered" both become nullopt here; callers that must tell them apart use
  // find_owner(). An owner answer without a client id still returns a filled optional, holding an
  // empty string.
  if (answer.found != OwnerAnswer::Found::owner) return std::nullopt;
  return answer.owner;
}

DesktopRuntime::OwnerAnswer DesktopRuntime::find_owner(const std::string& thread_id, std::chrono::milliseconds timeout) {
  // Stands outside the try so that a failed connection reaches the caller as an error instead of
  // passing through the mapping below.
  ipc_->connect();
  try {
    // Sent without a target, since the owner is what is being asked for. The wait can exceed
    // `timeout` by the response grace: 6 s from owner() becomes up to 7 s with the default
    // options.
    const Json response = ipc_->request("thread-owner-discovery", Json{{"hostId", host_}, {"conversationId", thread_id}},
                                        std::nullopt, host_, timeout);
    return {OwnerAnswer::Found::owner, text_of(response, "handledByClientId")};
  } catch (const IPCError& e) {
    // These two failures are valid outcomes of a lookup and become values; every other IPCError
    // goes on to the caller.
    if (e.message() == "no-client-found") return {OwnerAnswer::Found::nobody, {}};
    if (e.message() == ipc_text::kReadTimeout) return {OwnerAnswer::Found::unanswered, {}};
    throw;
  }
}

void DesktopRuntime::follow(const sessions::ChatHandle& chat) { ipc_->follow(chat.thread_id, chat.owner, true, host_); }

void DesktopRuntime::unfollow(const sessions::ChatHandle& chat) {
  ipc_->follow(chat.thread_id, chat.owner, false, host_);
}

Json DesktopRuntime::request(const sessions::ChatHandle& chat, const std::string& method, const Json& params,
                             std::chrono::milliseconds timeout) {
  // The params are copied over the conversation id, so a param of that same name would replace it.
  // `params` must be an object, because key() throws on array iterators.
  Json full = {{"conversationId", chat.thread_id}};
  for (auto it = params.begin(); it != params.end(); ++it) full[it.key()] = it.value();
  try {
    Json response = ipc_->request(method, full, chat.owner, host_, timeout);
    const auto result = response.find("result");
    // Only a missing `result` becomes an empty object; a result that is present but null is
    // returned as null.
    return result != response.end() ? *result : Json::object();
  } catch (const IPCError& e) {
    // The event fires on the calling thread before the rethrow, so the handler has already run
    // when the caller sees the exception. A caller must therefore not hold a lock that the handler
    // takes.
    if (owner_lost(e.message()) && events_.owner_unavailable) events_.owner_unavailable(chat.thread_id);
    throw;
  }
}

Json DesktopRuntime::start_turn(const sessions::ChatHandle& chat, const sessions::TurnRequest& turn) {
  const Json request = turn_start_request(chat.thread_id, turn, input_items(turn));
  // The file context is merged into this object. For a message without files it ends up as
  // inheritThreadSettings plus two empty arrays.
  Json context = {{"inheritThreadSettings", true}};
  const Json files = turn_context(turn);
  for (auto it = files.begin(); it != files.end(); ++it) context[it.key()] = it.value();
  return this->request(chat, "thread-follower-start-turn", {{"turnStart", {{"request", request}, {"context", context}}}},
                       90s);
}

Json DesktopRuntime::steer_turn(const sessions::ChatHandle& chat, const sessions::TurnRequest& turn) {
  // The same input travels twice, at the top level and inside restoreMessage as a whole turn-start
  // request. Both carry the same submission id, so keep the two in step when changing either.
  const Json input = input_items(turn);
  const Json context = turn_context(turn);
  return request(chat, "thread-follower-steer-turn",
                 {{"input", input},
                  {"clientUserMessageId", turn.submission_id},
                  {"restoreMessage", {{"request", turn_start_request(chat.thread_id, turn, input)}, {"context", context}}},
                  {"attachments", context["attachments"]}},
                 30s);
}

Json DesktopRuntime::interrupt(const sessions::ChatHandle& chat, const Json& turn_id) {
  return request(chat, "thread-follower-interrupt-turn", {{"mode", "user-stop"}, {"expectedTurnId", turn_id}}, 30s);
}

// Maps the kind of answer to its method and to the key that holds the payload: "decision" for
// command and file approvals, "response" for the others. A new Kind needs its own case, because
// `method` starts as null and DesktopRuntime::answer() converts it to a std::string.
FollowerAnswer follower_answer(const sessions::Answer& answer) {
  using Kind = sessions::Answer::Kind;
  Json params = {{"requestId", answer.request_id}};
  const char* method = nullptr;
  switch (answer.kind) {
    case Kind::command_approval:
    case Kind::file_approval:
      params["decision"] = answer.payload;
      method = answer.kind == Kind::file_approval ? "thread-follower-file-approval-decision"
                                                  : "thread-follower-command-approval-decision";
      break;
    case Kind::permissions:
      params["response"] = answer.payload;
      method = "thread-follower-permissions-request-approval-response";
      break;
    case Kind::user_input:
      params["response"] = answer.payload;
      method = "thread-follower-submit-user-input";
      break;
    case Kind::elicitation:
      params["response"] = answer.payload;
      method = "thread-follower-submit-mcp-server-elicitation-response";
      break;
  }
  return {method, std::move(params)};
}

Json DesktopRuntime::answer(const sessions::ChatHandle& chat, const sessions::Answer& answer) {
  auto [method, params] = follower_answer(answer);
  return request(chat, method, params, 30s);
}

Json DesktopRuntime::update_settings(const sessions::ChatHandle& chat, const Json& settings) {
  return request(chat, "thread-follower-update-thread-settings", {{"threadSettings", settings}}, 30s);
}

Json DesktopRuntime::edit_last_user_turn(const sessions::ChatHandle& chat, const std::string& turn_id,
                                         const std::string& text, const Json& service_tier) {
  Json params = {{"turnId", turn_id}, {"message", text}, {"shouldSendPermissionOverrides", false}};
  // A service tier that is null or not a string is left out of the request, not sent as null.
  if (service_tier.is_string()) params["serviceTier"] = service_tier;
  return request(chat, "thread-follower-edit-last-user-turn", params, 90s);
}

Json DesktopRuntime::load_full_history(const sessions::ChatHandle& chat) {
  // The longest limit in this class; with the default grace the calling thread may be blocked for
  // about 181 s.
  return request(chat, "thread-follower-load-complete-history", Json::object(), 180s);
}

// Runs inside the IPC's event callback. Missing or malformed params are read as an empty object,
// and binding to a static empty object avoids copying the message.
void DesktopRuntime::on_message(const Json& message) {
  const std::string method = text_of(message, "method");
  static const Json no_params = Json::object();
  const auto params_it = message.find("params");
  const Json& params = params_it != message.end() && params_it->is_object() ? *params_it : no_params;
  if (method == "client-status-changed") {
    // Stays nullopt for any status other than "disconnected", so the handler is told of every
    // status change but gets a client id only when one has left.
    std::optional<std::string> departed;
    if (text_of(params, "status") == "disconnected") departed = text_of(params, "clientId");
    if (events_.owners_changed) events_.owners_changed(departed);
    return;
  }
  if (method != "thread-stream-state-changed") return;
  // A missing or non-integer version gives nullopt and counts as a mismatch too. The check comes
  // before the host filter, so a mismatch in a broadcast for another host also raises
  // connection_lost.
  if (integer_of(message, "version") != std::optional<std::int64_t>(kStateChangeVersion)) {
    // A desktop speaking another version of the state stream is one we no longer understand.
    if (events_.connection_lost) events_.connection_lost();
    return;
  }
  // A broadcast without hostId belongs to "local"; a runtime for any other host ignores it.
  const std::string host = params.contains("hostId") ? text_of(params, "hostId") : std::string("local");
  if (host != host_) return;
  static const Json no_change = Json::object();
  const auto change_it = params.find("change");
  const Json& change = change_it != params.end() && change_it->is_object() ? *change_it : no_change;
  const std::string type = text_of(change, "type");
  // An absent change has an empty type and is dropped here as well, without an event.
  if (type != "snapshot" && type != "patches") return;
  sessions::StateChange decoded;
  decoded.thread_id = text_of(params, "conversationId");
  decoded.source = text_of(message, "sourceClientId");
  decoded.snapshot = type == "snapshot";
  // Revisions are passed on unchecked, and an absent one stays nullopt; comparing them with the
  // state held is left to the handler.
  decoded.base_revision = integer_of(change, "baseRevision");
  decoded.revision = integer_of(change, "revision");
  if (decoded.snapshot) {
    // Both versions of `next` refer into `message` without copying it. They are valid only while
    // this call runs, so the handler must call `next` before it returns and must not store it.
    decoded.next = [&change](const Json&) -> Json {
      const auto state = change.find("conversationState");
      if (state == change.end() || !state->is_object()) throw PatchError("snapshot without a state");
      return *state;
    };
  } else {
    // Nothing is patched until the handler supplies its current state, so a PatchError surfaces
    // inside the handler's call of `next`, not while the broadcast is being decoded.
    decoded.next = [&change](const Json& current) -> Json {
      const auto patches = change.find("patches");
      if (patches == change.end()) throw PatchError("patches missing");
      return apply_patches(current, *patches);
    };
  }
  if (events_.state) events_.state(decoded);
}

}  // namespace pelorin::codex
