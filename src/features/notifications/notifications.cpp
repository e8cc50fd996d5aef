/*
 * Watches chats for approval requests, finished turns and failed turns, and sends notifications
 * about them to the enabled channels. A scan compares each followed chat with stored baselines,
 * derives event keys and lets dispatch merge them into a queue. A second worker drains that queue,
 * checks each job again against current settings and records the outcome in a ledger, which
 * filters out delivered keys and times retries. One mutex guards policies, baselines, ledger,
 * status and queue, and sending happens outside it. start() must bring older entries forward
 * before the workers run, and close() stops them before releasing chats.
 */
#include "features/notifications/notifications.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "core/python_json.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "features/notifications/publishers.hpp"
#include "features/notifications/settings.hpp"

namespace pelorin::notifications {
namespace {

constexpr const char* kPolicies = "notification-policies.json";
constexpr const char* kWatches = "notification-watches.json";
constexpr const char* kLedger = "notification-delivery.json";
constexpr const char* kCompletions = "notification-completions.json";
constexpr const char* kAttention = "notification-attention.json";
constexpr const char* kStatus = "notification-status.json";
constexpr std::size_t kMaxWatches = 100;
constexpr const char* kSendFailed =
    "发送失败，将在提醒仍开启时重试完成通知；待确认通知仅在请求仍待处理时重试。请检查服务地址、认证和网络。";
constexpr const char* kChatUnreachable = "部分关注聊天暂时无法连接，请检查电脑 App 或 SSH 连接。";

// This exact text is part of stored keys and digests, so a change of spacing or escaping would
// orphan existing baselines and ledger entries. drop_chat_baselines also relies on its ", "
// separator.
std::string dumps(const Json& value) { return python_json_dumps(value, {.sort_keys = false, .ensure_ascii = false}); }

// Builds the ledger key: the target, a colon and the digest of [host, chat, event], with the kind
// as a fourth part when given. The same event therefore has one key per destination, and a
// completion and an attention event with the same id hash differently. Requests pass an empty kind
// and hash three parts.
std::string event_key(const std::string& target, const std::string& host, const std::string& chat,
                      const std::string& event, const std::string& kind) {
  Json parts = Json::array({host, chat, event});
  if (!kind.empty()) parts.push_back(kind);
  return target + ":" + sha256_hex(dumps(parts));
}

std::string text_of(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Older lists may hold anything there; only true asks for completions.
bool completion_flag(const Json& watch) {
  const auto it = watch.find("notifyOnCompletion");
  return it != watch.end() && *it == true;
}

bool is_choice(const Json& v) { return v == "inherit" || v == "on" || v == "off"; }

// The limit counts code points, not bytes, and each lead byte gives the length to copy, so a
// character is not split: 0xE4 starts three bytes. The text is expected to be valid UTF-8.
std::string cut(const std::string& text, std::size_t limit) {
  if (code_point_count(text) <= limit) return text;
  std::string out;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size() && count < limit; ++count) {
    std::size_t len = 1;
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0xF0) len = 4;
    else if (c >= 0xE0) len = 3;
    else if (c >= 0xC0) len = 2;
    out += text.substr(i, len);
    i += len;
  }
  return out;
}

// The separators used by click_url, such as "&", "=" and "~", are escaped here, so an encoded id
// cannot be mistaken for the link's own structure. The byte 0x7E gives "%7E": the high half 7,
// then the low half 14 as E.
std::string percent_encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

void send_on_channel(const Json& settings, const std::string& channel, const Outgoing& m) {
  const std::optional<std::string> click = m.click.empty() ? std::nullopt : std::optional<std::string>(m.click);
  if (channel == "ntfy") return publish(settings, m.title, m.body, click);
  if (channel == "bark") return publish_bark(settings, m.title, m.body, click);
  if (channel == "pushplus") return publish_pushplus(settings, m.title, m.body, click);
  // Every name other than the three above is taken as a webhook channel. Webhooks alone get the
  // event fields; the other publishers receive just title, body and link.
  publish_webhook(webhook_channel_config(settings, channel),
                  WebhookMessage{.title = m.title, .body = m.body, .url = click, .event = m.event, .event_id = m.event_id,
                                 .session_name = m.session_name, .client = m.client, .host = m.host, .count = m.count});
}

Notifications::Notifications(NotificationOptions options) : options_(std::move(options)) {
  if (!options_.send) options_.send = send_on_channel;
  const auto& dir = options_.data_dir;
  MutexLock lock(mutex_);
  // Repairs the shape of what was stored: a wrong type is replaced, and missing switches get
  // requests on and completion off. Later code indexes policies_["chats"] in const methods, which
  // needs the key to exist.
  policies_ = read_json(dir / kPolicies, Json{{"requests", true}, {"completion", false}, {"chats", Json::object()}});
  if (!policies_.is_object()) policies_ = Json::object();
  if (!policies_.contains("requests")) policies_["requests"] = true;
  if (!policies_.contains("completion")) policies_["completion"] = false;
  if (!policies_.contains("chats") || !policies_["chats"].is_object()) policies_["chats"] = Json::object();
  watches_ = read_json(dir / kWatches, Json::array());
  if (!watches_.is_array()) watches_ = Json::array();
  ledger_ = read_json(dir / kLedger, Json::object());
  completions_ = read_json(dir / kCompletions, Json::object());
  attention_ = read_json(dir / kAttention, Json::object());
  status_ = read_json(dir / kStatus, Json{{"error", ""}});
  for (Json* doc : {&ledger_, &completions_, &attention_, &status_}) {
    if (!doc->is_object()) *doc = Json::object();
  }
}

Notifications::~Notifications() { close(); }

double Notifications::now() const {
  // An injected clock wins. Otherwise this is wall-clock seconds since the epoch, so the retry
  // times kept in the ledger still make sense after a restart.
  if (options_.now) return options_.now();
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

namespace {

bool bare_digest(const std::string& key) {
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

void Notifications::bring_forward_older_entries() {
  const Json settings = read_settings(options_.data_dir);
  if (text_of(settings, "topic").empty()) return;
  const std::string target = destination(settings, "ntfy");
  MutexLock lock(mutex_);
  // Older files knew only the ntfy channel: their ledger keys are the bare digest and their
  // completion baselines are keyed by [host, chat]. An entry already kept under the new key wins.
  bool changed = false;
  Json ledger = Json::object();
  // Two passes over the ledger: the first renames bare digests to target + ":" + digest, the
  // second copies all other entries unchanged into the new document.
  for (const auto& [key, row] : ledger_.items()) {
    if (!bare_digest(key)) continue;
    changed = true;
    if (!ledger_.contains(target + ":" + key)) ledger[target + ":" + key] = row;
  }
  for (const auto& [key, row] : ledger_.items())
    if (!bare_digest(key)) ledger[key] = row;
  Json completions = Json::object();
  for (const auto& [key, row] : completions_.items()) {
    // A key that is not JSON parses to a discarded value, fails the array test and is copied
    // unchanged by the second loop. A key ["h", "c"] becomes ["h", "c", target].
    const Json parts = Json::parse(key, nullptr, false);
    if (!(parts.is_array() && parts.size() == 2)) continue;
    changed = true;
    const std::string fresh = dumps(Json::array({parts[0], parts[1], target}));
    if (!completions_.contains(fresh)) completions[fresh] = row;
  }
  for (const auto& [key, row] : completions_.items()) {
    const Json parts = Json::parse(key, nullptr, false);
    if (!(parts.is_array() && parts.size() == 2)) completions[key] = row;
  }
  if (!changed) return;
  ledger_ = std::move(ledger);
  completions_ = std::move(completions);
  save_state();
}

void Notifications::start() {
  // Must come before the scan thread starts: a scan erases completion records whose key does not
  // have three parts, which would throw away the older two-part baselines.
  bring_forward_older_entries();
  scan_thread_ = std::jthread([this](std::stop_token stop) { scan_worker(stop); });
  delivery_thread_ = std::jthread([this](std::stop_token stop) { delivery_worker(stop); });
}

// Can run more than once, as the destructor calls it too: the joins are guarded and the attached
// set is emptied by the swap. The flag is set first so that send_one takes no further jobs, both
// workers are then woken and joined, and only after that are the chats released.
void Notifications::close() {
  {
    MutexLock lock(mutex_);
    closing_ = true;
  }
  scan_thread_.request_stop();
  delivery_thread_.request_stop();
  if (options_.source) options_.source->wake();
  {
    std::lock_guard guard(delivery_wake_mutex_);
    // Set under the wake mutex so that a worker between testing the signal and going to sleep
    // cannot miss it.
    delivery_signal_ = true;
  }
  delivery_wake_.notify_all();
  if (scan_thread_.joinable()) scan_thread_.join();
  if (delivery_thread_.joinable()) delivery_thread_.join();
  std::set<std::pair<std::string, std::string>> attached;
  {
    MutexLock lock(mutex_);
    attached.swap(attached_);
  }
  for (const auto& [host, chat] : attached) {
    try {
      if (options_.source) options_.source->release(host, chat);
    } catch (const std::exception&) {
    }
  }
}

void Notifications::scan_worker(std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      scan(false);
    } catch (const std::exception& e) {
      log_warning(std::string("notification scan failed: ") + e.what());
      MutexLock lock(mutex_);
      status_["error"] = "通知配置读取失败，请在电脑启动器重新保存配置。";
      write_status();
    }
    {
      std::lock_guard guard(delivery_wake_mutex_);
      delivery_signal_ = true;
    }
    delivery_wake_.notify_all();
    if (stop.stop_requested()) break;
    options_.source->wait(std::chrono::milliseconds(3000));
  }
}

void Notifications::delivery_worker(std::stop_token stop) {
  while (!stop.stop_requested()) {
    try {
      deliver_pending();
      if (options_.after_drain) options_.after_drain();
    } catch (const std::exception& e) {
      log_warning(std::string("notification delivery failed: ") + e.what());
    }
    std::unique_lock guard(delivery_wake_mutex_);
    // Wakes on a signal, on a stop request or after three seconds. A signal raised while a send
    // was under way is still set here, so the wait returns at once.
    delivery_wake_.wait_for(guard, stop, std::chrono::seconds(3), [&] { return delivery_signal_; });
    delivery_signal_ = false;
  }
}

// ---- policies -------------------------------------------------------------------------------

Notifications::Wants Notifications::effective(const std::string& host, const std::string& chat) const {
  // Resolves what a chat wants, with mutex_ held. An explicit choice in the chat's policy record
  // comes first, then its watch row, then the global defaults. A watched chat without a record has
  // requests on and completion set by its flag, so a global completion default of true does not
  // reach a watch whose flag is false.
  const Json& chats = policies_["chats"];
  const auto found = chats.find(host + "|" + chat);
  const Json override_record = found != chats.end() && found->is_object() ? *found : Json::object();
  const Json* watch = nullptr;
  for (const auto& row : watches_) {
    if (text_of(row, "id") == chat && text_of(row, "host") == host) watch = &row;
  }
  std::string requests = text_of(override_record, "requests");
  if (requests.empty()) requests = watch ? "on" : "inherit";
  std::string completion = text_of(override_record, "completion");
  if (completion.empty()) completion = watch ? (completion_flag(*watch) ? "on" : "off") : "inherit";
  Wants out;
  out.requests = requests == "inherit" ? policies_.value("requests", true) : requests == "on";
  out.completion = completion == "inherit" ? policies_.value("completion", false) : completion == "on";
  return out;
}

Json Notifications::policy_answer(const std::string& host, const std::string& chat, const Json& settings) const {
  const Wants wants = effective(host, chat);
  const Json& chats = policies_["chats"];
  const auto found = chats.find(host + "|" + chat);
  const Json record = found != chats.end() && found->is_object() ? *found : Json::object();
  return Json{{"available", !channels(settings).empty()},
              {"watching", wants.requests || wants.completion},
              {"notifyOnRequest", wants.requests},
              {"notifyOnCompletion", wants.completion},
              {"requests", record.value("requests", "inherit")},
              {"completion", record.value("completion", "inherit")}};
}

Json Notifications::policy(const std::string& chat_id, const std::string& host, const Json& value) {
  const bool desktop = is_desktop_host(host);
  if (desktop ? !is_desktop_chat_id(chat_id) : !is_thread_id(chat_id)) throw InvalidInput("会话标识无效");
  const Json settings = read_settings(options_.data_dir);
  if (!value.is_null()) {
    if (!value.is_object() || value.size() != 2 || !value.contains("requests") || !value.contains("completion") ||
        !is_choice(value["requests"]) || !is_choice(value["completion"])) {
      throw InvalidInput("聊天通知设置格式不正确");
    }
    if (desktop) {
      // The integration's own refusals (switched off, unknown chat) say why.
      if (!options_.desktop) throw Refusal("桌面会话接入不可用");
      options_.desktop->require_enabled(provider_of(host));
      options_.desktop->detail(provider_of(host), chat_id);
    } else if (!options_.source->exists(host, chat_id)) {
      throw NotFound();
    }
    {
      MutexLock lock(mutex_);
      // A dormant chat is left out of scans, so it has to be taken off that list for the new
      // choice to take effect.
      dormant_.erase({host, chat_id});
      policies_["chats"][host + "|" + chat_id] = {{"requests", value["requests"]}, {"completion", value["completion"]}};
      // Without its old baselines the chat's next look starts afresh, and turns that finished
      // before this change are not announced.
      drop_chat_baselines(host, chat_id);
      save_policies();
      save_state();
    }
    options_.source->wake();
  }
  MutexLock lock(mutex_);
  return policy_answer(host, chat_id, settings);
}

Json Notifications::defaults(const Json& value) {
  MutexLock lock(mutex_);
  if (!value.is_null()) {
    if (!value.is_object() || value.size() != 2 || !value.contains("requests") || !value.contains("completion") ||
        !value["requests"].is_boolean() || !value["completion"].is_boolean()) {
      throw InvalidInput("通知开关格式不正确");
    }
    policies_["requests"] = value["requests"];
    policies_["completion"] = value["completion"];
    // Dormant chats go back to the candidates so that the next scan judges them by the new
    // defaults.
    for (const auto& chat : dormant_) candidates_.insert(chat);
    dormant_.clear();
    save_policies();
  }
  return Json{{"requests", policies_["requests"]}, {"completion", policies_["completion"]}};
}

// Adds, changes or removes a watch. A null argument keeps the current value of that switch, and
// existing_only refuses a chat that has no watch row. When nothing changes, no file is written and
// no source call is made.
Json Notifications::watch(const std::string& chat_id, const std::string& host, const Json& enabled,
                          const Json& notify_on_completion, bool existing_only) {
  if (!is_thread_id(chat_id)) throw InvalidInput("会话标识无效");
  if ((!enabled.is_null() && !enabled.is_boolean()) || (!notify_on_completion.is_null() && !notify_on_completion.is_boolean())) {
    throw InvalidInput("提醒开关格式不正确");
  }
  const Json settings = read_settings(options_.data_dir);
  const bool available = !channels(settings).empty();
  std::optional<ChatLook> look;
  MutexLock lock(mutex_);
  std::size_t position = watches_.size();
  const Json* row = nullptr;
  for (std::size_t i = 0; i < watches_.size(); ++i) {
    if (text_of(watches_[i], "id") == chat_id && text_of(watches_[i], "host") == host) {
      position = i;
      row = &watches_[i];
    }
  }
  if (existing_only && row == nullptr) throw InvalidInput("该会话的通知监控已移除，请刷新列表");
  const bool was_watching = row != nullptr;
  const bool was_completion = row && completion_flag(*row);
  const bool watching = enabled.is_null() ? was_watching : enabled.get<bool>();
  bool completion = notify_on_completion.is_null() ? was_completion : notify_on_completion.get<bool>();
  // Switching the watch off also switches completion off, whatever was passed. The later check
  // thus only meets a completion request for an unwatched chat with enabled left null.
  if (!watching && enabled == false) completion = false;
  if (watching != was_watching || completion != was_completion) {
    dormant_.erase({host, chat_id});
    if (watching && !available && !existing_only) throw InvalidInput("请先配置并开启 PushPlus、Bark 或 ntfy 通知");
    if (completion && !watching) throw InvalidInput("请先开启此聊天提醒");
    Json kept = Json::array();
    for (const auto& r : watches_) {
      if (!(text_of(r, "id") == chat_id && text_of(r, "host") == host)) kept.push_back(r);
    }
    if (watching) {
      // The count excludes this chat: with 99 others it becomes the hundredth, with 100 others it
      // is refused.
      if (kept.size() >= kMaxWatches) throw InvalidInput("最多关注 100 个聊天");
      // The chat's condition lock is taken inside ours here, as everywhere.
      look = options_.source->follow(host, chat_id);
      attached_.insert({host, chat_id});
      Json fresh{{"id", chat_id}, {"host", host}, {"notifyOnCompletion", completion},
                 {"title", look ? look->title : ""}, {"cwd", look ? look->cwd : ""}};
      kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(std::min(position, kept.size())), fresh);
    }
    watches_ = kept;
    if (!completion || !was_completion) drop_chat_baselines(host, chat_id);
    // The first completion_keys call for a target just stores a baseline and returns nothing.
    // Doing it now means a turn that ends before the next scan is still noticed.
    if (completion && !was_completion && look && look->connected) {
      for (const auto& [channel, target] : channels(settings)) completion_keys(host, chat_id, target, *look);
    }
    if (!watching) {
      // Removal is stored as an explicit off; otherwise the chat would fall back to the global
      // defaults and could go on notifying.
      policies_["chats"][host + "|" + chat_id] = {{"requests", "off"}, {"completion", "off"}};
    } else {
      policies_["chats"].erase(host + "|" + chat_id);
    }
    save_policies();
    save_state();
    options_.source->wake();
  }
  Json out{{"available", available}, {"watching", watching}};
  if (watching) out["notifyOnCompletion"] = completion;
  return out;
}

Json Notifications::control(const Json& request) {
  const auto shape_ok = [&] {
    if (!request.is_object() || !request.contains("id") || !request.contains("host") || !request["id"].is_string() ||
        !request["host"].is_string()) {
      return false;
    }
    if (request.value("action", "") == "remove") return request.size() == 3;
    return request.value("action", "") == "update" && request.size() == 4 && request.contains("notifyOnCompletion") &&
           request["notifyOnCompletion"].is_boolean();
  };
  if (!shape_ok()) throw InvalidInput("通知监控操作格式不正确");
  if (request["action"] == "remove") return watch(request["id"], request["host"], false, Json(), true);
  return watch(request["id"], request["host"], Json(), request["notifyOnCompletion"], true);
}

Json Notifications::watches() const {
  MutexLock lock(mutex_);
  return watches_;
}

Json Notifications::policies() const {
  MutexLock lock(mutex_);
  return policies_;
}

Json Notifications::status() const {
  MutexLock lock(mutex_);
  return status_;
}

void Notifications::drop_chat_baselines(const std::string& host, const std::string& chat) {
  // Cutting the closing bracket and adding the separator gives a prefix shared by all targets of
  // the chat: ["h", "c"] turns into the opening part of ["h", "c", "t"], up to the space before
  // "t".
  const std::string prefix = dumps(Json::array({host, chat})).substr(0, dumps(Json::array({host, chat})).size() - 1) + ", ";
  for (auto it = completions_.begin(); it != completions_.end();) {
    if (it.key().starts_with(prefix)) it = completions_.erase(it);
    else ++it;
  }
  queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                              [&](const Job& j) { return j.host == host && j.chat == chat && j.kind == "completion"; }),
               queue_.end());
}

void Notifications::save_policies() {
  write_json(options_.data_dir / kPolicies, policies_);
  write_json(options_.data_dir / kWatches, watches_);
}

void Notifications::save_state() {
  // Past 5000 entries the ledger is cut to the 4000 with the latest time, so trimming happens only
  // about once per thousand new keys. An entry without a time counts as 0 and goes first.
  if (ledger_.size() > 5000) {
    std::vector<std::pair<double, std::string>> times;
    for (const auto& [key, row] : ledger_.items()) times.emplace_back(row.value("time", 0.0), key);
    std::sort(times.rbegin(), times.rend());
    Json kept = Json::object();
    for (std::size_t i = 0; i < 4000; ++i) kept[times[i].second] = ledger_[times[i].second];
    ledger_ = kept;
  }
  write_json(options_.data_dir / kLedger, ledger_, {.durable = true});
  write_json(options_.data_dir / kCompletions, completions_);
  write_json(options_.data_dir / kAttention, attention_);
}

void Notifications::write_status() {
  const Json stored = read_json(options_.data_dir / kStatus, Json());
  if (stored != status_) write_json(options_.data_dir / kStatus, status_);
}

// ---- detection ------------------------------------------------------------------------------

bool Notifications::delivered(const std::string& key) const {
  const auto it = ledger_.find(key);
  return it != ledger_.end() && it->value("delivered", false);
}

bool Notifications::due(const std::string& key) const {
  const auto it = ledger_.find(key);
  return it == ledger_.end() || (!it->value("delivered", false) && it->value("next", 0.0) <= now());
}

namespace {

// Turn ids after the stored anchor (all when it was null); nullopt when the anchor vanished.
std::optional<std::set<std::string>> newer_turns(const Json& anchor, const Json& turns) {
  // With turns a, b, c and anchor a the result is {b, c}; with anchor c it is an empty set, which
  // callers must tell apart from nullopt.
  std::set<std::string> out;
  if (anchor.is_null()) {
    for (const auto& t : turns) out.insert(text_of(t, "turnId"));
    return out;
  }
  bool after = false;
  for (const auto& t : turns) {
    if (after) out.insert(text_of(t, "turnId"));
    if (text_of(t, "turnId") == anchor.get<std::string>()) after = true;
  }
  if (!after) return std::nullopt;
  return out;
}

Json last_anchor(const Json& turns) {
  Json anchor;
  for (const auto& t : turns) {
    if (!text_of(t, "turnId").empty()) anchor = text_of(t, "turnId");
  }
  return anchor;
}

}  // namespace

// Compares a look with the stored baseline, updates it and returns the ledger keys of completed
// turns still to be sent. Needs mutex_ held. Take a baseline with t1 completed and t2 running:
// anchor t2, running [t2]. If the next look shows t2 and a new t3 completed, t2 qualifies as
// formerly running and t3 as newer, so two keys come back.
std::vector<std::string> Notifications::completion_keys(const std::string& host, const std::string& chat,
                                                        const std::string& target, const ChatLook& look) {
  const std::string key = dumps(Json::array({host, chat, target}));
  Json running = Json::array();
  for (const auto& t : look.turns) {
    if (text_of(t, "status") == "inProgress") running.push_back(text_of(t, "turnId"));
  }
  const std::string title = !look.title.empty() ? look.title : "聊天";
  if (!completions_.contains(key)) {
    completions_[key] = {{"anchor", last_anchor(look.turns)}, {"running", running}, {"pending", Json::array()}, {"title", title}};
    return {};
  }
  Json stored = completions_[key];
  const auto newer = newer_turns(stored["anchor"], look.turns);
  std::set<std::string> was_running;
  for (const auto& id : stored["running"]) was_running.insert(id.get<std::string>());
  Json pending = stored["pending"];
  std::set<std::string> in_view;
  for (const auto& t : look.turns) {
    const std::string id = text_of(t, "turnId");
    in_view.insert(id);
    const bool eligible = was_running.count(id) || (newer && newer->count(id));
    if (eligible && text_of(t, "status") == "completed" &&
        std::find(pending.begin(), pending.end(), Json(id)) == pending.end()) {
      pending.push_back(id);
    }
  }
  // Running turns that have left the view are carried over, so they can still be reported if they
  // come back completed.
  for (const auto& id : was_running) {
    if (!in_view.count(id)) running.push_back(id);
  }
  Json anchor = last_anchor(look.turns);
  // With the anchor out of view and nothing running, the stored anchor is kept instead of marking
  // the visible turns as seen.
  if (!newer && running.empty()) anchor = stored["anchor"];
  Json kept = Json::array();
  std::vector<std::string> keys;
  for (const auto& id : pending) {
    const std::string k = event_key(target, host, chat, id.get<std::string>(), "completion");
    // Ids leave the pending list only once delivered, so a failed send yields the same key on
    // later looks and can be retried.
    if (delivered(k)) continue;
    kept.push_back(id);
    keys.push_back(k);
  }
  completions_[key] = {{"anchor", anchor}, {"running", running}, {"pending", kept}, {"title", title}};
  return keys;
}

// Tracks failures per turn as numbered episodes and returns a key only while the latest turn is
// failed and its alert undelivered. Example: t1 goes from running to failed, episode 1; a look
// that still shows it failed keeps 1 and the same key; if it runs again and fails again, episode 2
// gives a new key.
std::optional<std::string> Notifications::attention_key(const std::string& host, const std::string& chat,
                                                        const std::string& target, const ChatLook& look) {
  const std::string key = dumps(Json::array({host, chat, target}));
  if (!attention_.contains(key)) {
    Json turns = Json::object();
    for (const auto& t : look.turns) {
      const std::string status = t.value("willRetry", false) ? "inProgress" : text_of(t, "status");
      // Episode 0 marks failures that were already there at the first look; they raise no alert.
      turns[text_of(t, "turnId")] = {{"status", status}, {"episode", 0}};
    }
    attention_[key] = {{"anchor", last_anchor(look.turns)}, {"turns", turns}, {"pending", ""}, {"title", look.title}};
    return std::nullopt;
  }
  Json record = attention_[key];
  const auto newer = newer_turns(record["anchor"], look.turns);
  bool known_running = false;
  for (const auto& [id, row] : record["turns"].items()) {
    if (text_of(row, "status") == "inProgress") known_running = true;
  }
  // Neither new nor formerly running turns can be identified, so the record is left as it is.
  if (!newer && !known_running) return std::nullopt;
  Json& turns = record["turns"];
  std::string last_failed;
  int last_episode = 0;
  for (const auto& t : look.turns) {
    const std::string id = text_of(t, "turnId");
    const std::string status = t.value("willRetry", false) ? "inProgress" : text_of(t, "status");
    const std::string reason = text_of(t, "endReason");
    // Turns ended by abort, interruption or fork are not reported as problems, even with a failed
    // status.
    const bool failed = (status == "failed" || status == "blocked") && reason != "aborted" && reason != "interrupted" &&
                        reason != "forked";
    const Json prior = turns.contains(id) ? turns[id] : Json::object();
    int episode = prior.value("episode", 0);
    const std::string prior_status = text_of(prior, "status");
    const bool prior_failed = prior_status == "failed" || prior_status == "blocked";
    // Only a change into failure counts, and only for a turn newer than the anchor or running
    // before.
    if (failed && !prior_failed && ((newer && newer->count(id)) || prior_status == "inProgress")) ++episode;
    turns[id] = {{"status", failed ? "failed" : status}, {"episode", episode}};
    // Overwritten on each round, so the last turn decides: a healthy later turn clears an earlier
    // failure.
    last_failed = failed ? id : "";
    last_episode = failed ? episode : 0;
  }
  while (turns.size() > 128) turns.erase(turns.begin());
  record["anchor"] = last_anchor(look.turns).is_null() ? record["anchor"] : last_anchor(look.turns);
  // The pending text holds turn id and episode, such as ["t1", 1]; send_one builds the key again
  // from it to see whether the job is still current.
  record["pending"] = !last_failed.empty() && last_episode > 0 ? dumps(Json::array({last_failed, last_episode})) : "";
  record["title"] = look.title;
  attention_[key] = record;
  const std::string pending = record["pending"].get<std::string>();
  if (pending.empty()) return std::nullopt;
  const std::string k = event_key(target, host, chat, pending, "attention");
  if (delivered(k)) return std::nullopt;
  return k;
}

// Requests have no baseline, so those already open at the first look are reported as well. Stable
// ids give the same key each time, which dispatch checks against the ledger.
std::vector<std::string> Notifications::request_keys(const std::string& host, const std::string& chat,
                                                     const std::string& target, const ChatLook& look) const {
  std::vector<std::string> keys;
  for (const auto& request : look.requests) {
    keys.push_back(event_key(target, host, chat, request.is_string() ? request.get<std::string>() : request.dump(), ""));
  }
  return keys;
}

// Keeps at most one queued job per host, chat, channel and kind. Keys already delivered or not yet
// due are dropped; if none remain, a queued job of that kind is removed, so callers also pass
// empty lists.
void Notifications::dispatch(const std::string& host, const std::string& chat, const std::string& channel,
                             const std::string& target, const std::string& kind, const std::vector<std::string>& keys,
                             const std::string& title) {
  std::vector<std::string> live;
  for (const auto& k : keys) {
    if (!delivered(k) && due(k)) live.push_back(k);
  }
  const auto same = [&](const Job& j) { return j.host == host && j.chat == chat && j.channel == channel && j.kind == kind; };
  const auto found = std::find_if(queue_.begin(), queue_.end(), same);
  if (live.empty()) {
    if (found != queue_.end()) queue_.erase(found);
    return;
  }
  Job job{host, chat, channel, target, kind, title, live, now()};
  if (found != queue_.end()) {
    // A replacement for the same target keeps the first detection time, and assigning in place
    // keeps its position in the queue.
    if (found->target == target) job.detected = found->detected;
    *found = job;
  } else {
    queue_.push_back(job);
  }
}

// ---- scan -----------------------------------------------------------------------------------

void Notifications::scan(bool deliver) {
  // One pass: note changed destinations, collect chats from the source, prune stale records, look
  // at each chosen chat, release idle ones and poll the desktop. The lock is dropped for the
  // source's updates, candidates and release calls.
  const Json settings = read_settings(options_.data_dir);
  const auto targets = channels(settings);
  std::string signature;
  for (const auto& [c, t] : targets) signature += t + ";";
  Json updates = Json::array();
  Json discovered = Json::array();
  bool discover = false;
  {
    MutexLock lock(mutex_);
    // Desktop chats' request jobs are derived again by the desktop poll, on its own schedule.
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [](const Job& j) { return j.kind == "request" && !is_desktop_host(j.host); }),
                 queue_.end());
    // Dormant chats are looked at again when the set of destinations changes, as a new target
    // needs its own baselines.
    if (signature != target_signature_) {
      for (const auto& chat : dormant_) candidates_.insert(chat);
      dormant_.clear();
      target_signature_ = signature;
    }
    discover = !targets.empty() && now() >= next_discovery_;
    if (discover) next_discovery_ = now() + 30;
  }
  if (!targets.empty()) {
    updates = options_.source->updates();
    if (discover) discovered = options_.source->candidates();
  }
  const auto desktop_on = desktop_enablement();
  std::vector<std::pair<std::string, std::string>> release;
  {
    MutexLock lock(mutex_);
    // An update wakes a dormant chat, while a chat merely found by discovery below stays dormant.
    for (const auto& row : updates) {
      candidates_.insert({text_of(row, "host"), text_of(row, "id")});
      dormant_.erase({text_of(row, "host"), text_of(row, "id")});
    }
    for (const auto& row : discovered) candidates_.insert({text_of(row, "host"), text_of(row, "id")});
    // The chats of this pass.
    std::set<std::pair<std::string, std::string>> chosen;
    if (!targets.empty()) {
      std::set<std::pair<std::string, std::string>> looked;
      for (const auto& row : watches_) looked.insert({text_of(row, "host"), text_of(row, "id")});
      if (policies_.value("requests", true) || policies_.value("completion", false)) {
        looked.insert(candidates_.begin(), candidates_.end());
      }
      for (const auto& [key, value] : policies_["chats"].items()) {
        const auto bar = key.find('|');
        if (bar != std::string::npos) looked.insert({key.substr(0, bar), key.substr(bar + 1)});
      }
      for (const auto& chat : looked) {
        if (is_desktop_host(chat.first)) continue;  // the desktop poll covers these
        const Wants w = effective(chat.first, chat.second);
        if ((w.requests || w.completion) && !dormant_.count(chat)) chosen.insert(chat);
      }
    }
    // Records of gone targets or of chats that no longer want them.
    std::set<std::string> live_targets;
    for (const auto& [c, t] : targets) live_targets.insert(t);
    // A record is kept while its key has three parts, its target is still enabled and the chat
    // still wants that kind: completion for the first document, requests for the second.
    for (Json* records : {&completions_, &attention_}) {
      for (auto it = records->begin(); it != records->end();) {
        const Json parts = Json::parse(it.key(), nullptr, false);
        if (parts.is_array() && parts.size() == 3 && parts[0].is_string() && is_desktop_host(parts[0].get<std::string>())) {
          const auto on = desktop_on.find(provider_of(parts[0].get<std::string>()));
          if (on == desktop_on.end() || !on->second) {
            ++it;  // kept as they are while the integration is switched off
            continue;
          }
        }
        bool keep = parts.is_array() && parts.size() == 3 && live_targets.count(parts[2].get<std::string>());
        if (keep) {
          const Wants w = effective(parts[0].get<std::string>(), parts[1].get<std::string>());
          keep = records == &completions_ ? w.completion : w.requests;
        }
        if (keep) ++it;
        else it = records->erase(it);
      }
    }
    // Chats attached earlier but not chosen now are let go, which also retries releases that
    // failed before.
    for (const auto& chat : attached_) {
      if (!chosen.count(chat)) release.push_back(chat);
    }
    status_["error"] = "";
    for (const auto& [channel, target] : targets) {
      if (!status_.contains(channel) || text_of(status_[channel], "target") != target) {
        status_[channel] = {{"target", target}, {"lastSent", nullptr}, {"error", ""}};
      }
    }
    for (const auto& chat : chosen) {
      const auto& [host, id] = chat;
      std::optional<ChatLook> look;
      try {
        look = options_.source->follow(host, id);
      } catch (const std::exception&) {
        look.reset();
      }
      // Recorded even when follow failed, so that a later release is still attempted.
      attached_.insert(chat);
      if (!look) {
        status_["error"] = kChatUnreachable;
        continue;
      }
      for (auto& row : watches_) {
        if (text_of(row, "id") == id && text_of(row, "host") == host && !look->title.empty() &&
            (text_of(row, "title") != look->title || text_of(row, "cwd") != look->cwd)) {
          row["title"] = look->title;
          row["cwd"] = look->cwd;
          write_json(options_.data_dir / kWatches, watches_);
        }
      }
      if (!look->connected) {
        // A chat that is neither connected nor being probed is set aside until an update, a policy
        // change or new destinations bring it back.
        if (!look->probing) {
          release.push_back(chat);
          dormant_.insert(chat);
        }
        continue;
      }
      const Wants w = effective(host, id);
      bool running = look->active;
      for (const auto& t : look->turns) running = running || text_of(t, "status") == "inProgress";
      const std::string title = look->title.empty() ? "聊天" : look->title;
      for (const auto& [channel, target] : targets) {
        if (w.requests) {
          std::vector<std::string> keys;
          for (const auto& request : look->requests) {
            keys.push_back(event_key(target, host, id, request.is_string() ? request.get<std::string>() : request.dump(), ""));
          }
          dispatch(host, id, channel, target, "request", keys, title);
        }
        if (w.completion) dispatch(host, id, channel, target, "completion", completion_keys(host, id, target, *look), title);
        if (w.requests) {
          const auto k = attention_key(host, id, target, *look);
          dispatch(host, id, channel, target, "attention", k ? std::vector<std::string>{*k} : std::vector<std::string>{},
                   title);
        }
      }
      // An idle chat is followed no further and becomes dormant. Its baselines stay, so turns that
      // finish in between can be found when it is looked at again.
      if (look->requests.empty() && !running) {
        release.push_back(chat);
        dormant_.insert(chat);
      }
    }
    save_state();
    write_status();
  }
  for (const auto& chat : release) {
    bool released = false;
    try {
      released = options_.source->release(chat.first, chat.second);
    } catch (const std::exception&) {
    }
    // Forgotten only after a successful release; otherwise the chat stays attached, and the next
    // scan tries again if it does not choose the chat.
    if (released) {
      MutexLock lock(mutex_);
      attached_.erase(chat);
    }
  }
  poll_desktop(targets, desktop_on);  // the integrations switched on, as read for this scan
  if (deliver) deliver_pending();
}

// ---- delivery -------------------------------------------------------------------------------

void Notifications::deliver_pending() {
  // One drainer at a time; whoever holds the queue drains it to the end.
  if (!delivery_mutex_.try_lock()) return;
  // send_one also returns true for a job it dropped, so the loop ends just when the queue is empty
  // or the service is closing.
  while (send_one()) {
  }
  delivery_mutex_.unlock();
}

bool Notifications::send_one() {
  Job job;
  Json settings;
  {
    MutexLock lock(mutex_);
    if (closing_ || queue_.empty()) return false;
    job = queue_.front();
    queue_.pop_front();
    std::vector<std::string> live;
    // Time has passed since the job was queued, so keys, wishes and destination are checked again
    // under the lock.
    for (const auto& k : job.keys) {
      if (!delivered(k) && due(k)) live.push_back(k);
    }
    job.keys = live;
    settings = read_settings(options_.data_dir);
    const Wants w = effective(job.host, job.chat);
    bool wanted = job.kind == "completion" ? w.completion : w.requests;
    bool target_ok = destination(settings, job.channel) == job.target;
    const auto enabled = channels(settings);
    target_ok = target_ok && std::any_of(enabled.begin(), enabled.end(), [&](const auto& c) { return c.first == job.channel; });
    if (job.kind == "attention") {
      const std::string key = dumps(Json::array({job.host, job.chat, job.target}));
      const std::string pending = attention_.contains(key) ? text_of(attention_[key], "pending") : "";
      // The pending failure may have been cleared or replaced by a later episode; then the stored
      // text no longer gives the job's key and the job is dropped.
      wanted = wanted && !pending.empty() && event_key(job.target, job.host, job.chat, pending, "attention") == job.keys.front();
    }
    if (job.keys.empty() || !wanted || !target_ok) return true;
  }
  if (is_desktop_host(job.host) && !(options_.desktop && options_.desktop->enabled(provider_of(job.host)))) return true;
  const std::string n = std::to_string(job.keys.size());
  Outgoing m;
  m.client = client_name(job.host);
  m.host = job.host;
  m.count = static_cast<std::int64_t>(job.keys.size());
  m.event_id = job.keys.front();
  if (job.kind == "attention") {
    m.title = m.client + " 需要你处理";
    m.body = "本轮运行遇到问题，请打开聊天查看并手动继续或调整模型。";
    m.event = "task.attention";
  } else if (job.kind == "completion") {
    m.title = m.client + " 运行已完成";
    m.body = "有 " + n + " 次运行已完成，请打开聊天查看。";
    m.event = "task.completed";
  } else {
    m.title = m.client + " 需要你的确认";
    m.body = "有 " + n + " 项请求等待处理，请打开聊天查看。";
    m.event = "approval.required";
  }
  if (settings.value("includeTitle", false)) {
    m.session_name = cut(job.title, 120);
    m.body = m.session_name + "\n" + m.body;
  }
  m.click = click_url(settings, job.chat, job.host);
  bool ok = true;
  // Sent without the lock, so a slow server does not hold up scans or settings calls.
  try {
    options_.send(settings, job.channel, m);
  } catch (const std::exception& e) {
    ok = false;
  }
  // A key ends in its 64-digit digest; the first 16 digits are logged, which allows matching with
  // the ledger without writing the chat id.
  const std::string trace = job.keys.front().substr(job.keys.front().size() - 64, 16);
  log_info("notification outbound " + provider_of(job.host) + " " + job.kind + " " + job.channel + " " + trace + " count=" + n + " " +
           (ok ? "accepted" : "failed"));
  MutexLock lock(mutex_);
  if (closing_) return false;
  const double t = now();
  for (const auto& k : job.keys) {
    if (ok) {
      ledger_[k] = {{"delivered", true}, {"time", t}};
    } else {
      const int attempts = ledger_.contains(k) ? ledger_[k].value("attempts", 0) + 1 : 1;
      // The wait doubles with each failure and is capped: 10, 20, 40, 80 and 160 seconds, then
      // 300, since 5 * 64 = 320 exceeds the limit. Capping the exponent at 6 keeps the power
      // small.
      const double wait = std::min(300.0, 5.0 * std::pow(2.0, std::min(attempts, 6)));
      ledger_[k] = {{"delivered", false}, {"attempts", attempts}, {"next", t + wait}, {"time", t}};
    }
  }
  if (ok) {
    status_[job.channel] = {{"target", job.target}, {"lastSent", t}, {"error", ""}};
  } else {
    status_[job.channel] = {{"target", job.target}, {"lastSent", status_.contains(job.channel) ? status_[job.channel].value("lastSent", Json()) : Json()},
                            {"error", kSendFailed}};
  }
  // Saved after each send, so a restart does not repeat messages already recorded as accepted.
  save_state();
  write_status();
  return true;
}

// Returns an empty string when no base address is known, and send_on_channel then sends no link.
// For chat abc on desktop:claude the web form ends in /#abc~desktop%3Aclaude.
std::string Notifications::click_url(const Json& settings, const std::string& chat_id, const std::string& host) const {
  std::string base = text_of(settings, "clickBase");
  if (base.empty() && options_.fallback_click_base) base = options_.fallback_click_base();
  if (base.empty()) return "";
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string chat = percent_encode(chat_id);
  if (settings.value("mobileAppLinks", false)) {
    return "vantry://open?origin=" + percent_encode(base) + "&thread=" + chat + "&host=" + percent_encode(host);
  }
  return base + "/#" + chat + "~" + percent_encode(host);
}

}  // namespace pelorin::notifications
