/*
 * Turns the chat rows of desktop integrations into the same request, completion and attention jobs
 * that other chats get. A pass claims its time slot under the service lock, reads the rows without
 * it, selects wanted chats under it, reads details without it, and finally updates the turn cache
 * and queues jobs under it again. Rows supply the pending requests on each pass, while turns come
 * from a cache refreshed by a limited number of detail reads. Small helpers map host names to
 * providers and reduce rows and turns to a ChatLook.
 */
#include "features/notifications/desktop_watches.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "features/notifications/notifications.hpp"

namespace pelorin::notifications {
namespace {

constexpr const char* kDesktopPrefix = "desktop:";
constexpr double kPollEvery = 10;
constexpr std::size_t kRotationStep = 8;
constexpr std::size_t kDetailReads = 8;

std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json field_or_null(const Json& object, const char* key) {
  if (!object.is_object()) return Json();
  auto it = object.find(key);
  return it != object.end() ? *it : Json();
}

}  // namespace

bool is_desktop_host(const std::string& host) {
  // The bare prefix does not count as a desktop host, so provider_of("desktop:") falls back to
  // "codex".
  return host.starts_with(kDesktopPrefix) && host.size() > std::string_view(kDesktopPrefix).size();
}

std::string provider_of(const std::string& host) {
  return is_desktop_host(host) ? host.substr(std::string_view(kDesktopPrefix).size()) : "codex";
}

std::string client_name(const std::string& host) {
  const std::string provider = provider_of(host);
  if (provider == "claude") return "Claude";
  if (provider == "deepseek") return "DSH";
  return "Codex";
}

bool is_desktop_chat_id(const std::string& id) {
  if (id.empty() || !is_valid_utf8(id) || code_point_count(id) > 512) return false;
  // Bytes of multi-byte UTF-8 characters are 0x80 or above, so this byte check matches only ASCII
  // control characters and DEL.
  return std::none_of(id.begin(), id.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

ChatLook desktop_look(const Json& row, const Json& turns) {
  ChatLook look;
  look.connected = true;
  look.title = text_of(row, "title");
  look.cwd = text_of(row, "cwd");
  look.active = text_of(row, "status") == "active";
  const Json requests = field_or_null(row, "requests");
  if (requests.is_array()) {
    for (const auto& request : requests) {
      // Numeric ids become text, so 7 is kept as "7"; empty strings and other types are skipped.
      const Json id = field_or_null(request, "id");
      if (id.is_string() && !id.get<std::string>().empty()) look.requests.push_back(id);
      else if (id.is_number()) look.requests.push_back(id.dump());
    }
  }
  if (turns.is_array()) {
    for (const auto& turn : turns) {
      if (!turn.is_object() || text_of(turn, "turnId").empty()) continue;
      Json reduced{{"turnId", turn["turnId"]},
                   {"status", field_or_null(turn, "status")},
                   {"willRetry", turn.value("willRetry", Json(false)) == true}};
      if (turn.contains("endReason")) reduced["endReason"] = turn["endReason"];
      look.turns.push_back(std::move(reduced));
    }
  }
  return look;
}

std::map<std::string, bool> Notifications::desktop_enablement() const {
  std::map<std::string, bool> out;
  if (!options_.desktop) return out;
  for (const char* provider : {"claude", "deepseek"}) {
    try {
      out[provider] = options_.desktop->enabled(provider);
    } catch (const std::exception&) {
      // A provider whose state cannot be read counts as switched off for this pass.
      out[provider] = false;
    }
  }
  return out;
}

void Notifications::poll_desktop(const std::vector<std::pair<std::string, std::string>>& targets,
                                 const std::map<std::string, bool>& enablement) {
  if (!options_.desktop || targets.empty()) return;
  {
    MutexLock lock(mutex_);
    if (closing_ || now() < next_desktop_poll_) return;
    // The slot is taken before the rows are read, so a failing rows() call also waits ten seconds
    // for its next try.
    next_desktop_poll_ = now() + kPollEvery;
    // Request jobs are derived again from the rows below.
    queue_.erase(std::remove_if(queue_.begin(), queue_.end(),
                                [](const Job& j) { return j.kind == "request" && is_desktop_host(j.host); }),
                 queue_.end());
  }
  Json rows;
  try {
    rows = options_.desktop->rows();
  } catch (const std::exception& e) {
    log_warning(std::string("notification desktop poll failed: ") + e.what());
    return;
  }
  if (!rows.is_array() || rows.empty()) return;

  struct Pick {
    Json row{};
    std::string host{}, id{}, provider{};
    Json signature{};
    bool read = false;
    std::optional<Json> turns{};
  };
  std::vector<Pick> picks;
  {
    MutexLock lock(mutex_);
    // The start moves on by eight rows a pass so that later chats get their share of detail reads.
    // With 20 rows and a counter at 0, the passes start at 0, 8, 16 and then 24 % 20 = 4.
    const std::size_t start = desktop_rotation_ % rows.size();
    desktop_rotation_ = start + kRotationStep;
    std::size_t reads = 0;
    for (std::size_t n = 0; n < rows.size(); ++n) {
      const Json& row = rows[(start + n) % rows.size()];
      Pick pick;
      pick.row = row;
      pick.host = text_of(row, "host");
      pick.id = text_of(row, "id");
      pick.provider = text_of(row, "provider");
      if (pick.id.empty() || !is_desktop_host(pick.host) || provider_of(pick.host) != pick.provider) continue;
      const auto on = enablement.find(pick.provider);
      if (on == enablement.end() || !on->second) continue;
      const Wants w = effective(pick.host, pick.id);
      if (!w.requests && !w.completion) continue;
      pick.signature = Json::array({field_or_null(row, "updatedAt"), field_or_null(row, "status"),
                                    field_or_null(row, "error")});
      const auto cached = desktop_cache_.find({pick.host, pick.id});
      // A row needs a detail read when its turns were never read, its signature differs or it is
      // active; an idle chat with an unchanged signature is served from the cache.
      const bool changed = cached == desktop_cache_.end() || !cached->second.read ||
                           cached->second.signature != pick.signature || text_of(row, "status") == "active";
      if (changed && reads < kDetailReads) {
        pick.read = true;
        ++reads;
      }
      // Chats beyond the read budget are kept too, as their requests come from the row and their
      // turns may already be cached.
      picks.push_back(std::move(pick));
    }
  }
  // Details are read without the service lock: the manager may take its time.
  for (auto& pick : picks) {
    if (!pick.read) continue;
    try {
      const Json detail = options_.desktop->detail(pick.provider, pick.id);
      // A detail without a connected field counts as connected.
      if (!detail.is_object() || detail.value("connected", Json(true)) == false) continue;
      const auto turns = detail.find("turns");
      if (turns == detail.end() || !turns->is_array()) continue;
      pick.turns = *turns;
    } catch (const std::exception&) {
      // Left for the next pass.
    }
  }
  MutexLock lock(mutex_);
  if (closing_) return;
  // Chats no longer listed lose their cached turns (their baselines stay on disk).
  std::set<std::pair<std::string, std::string>> listed;
  for (const auto& row : rows) listed.insert({text_of(row, "host"), text_of(row, "id")});
  std::erase_if(desktop_cache_, [&](const auto& entry) { return !listed.count(entry.first); });
  for (const auto& pick : picks) {
    DesktopCache& cache = desktop_cache_[{pick.host, pick.id}];
    // The signature is stored only together with freshly read turns, so a chat whose read failed
    // or was put off still looks changed on the next pass.
    if (pick.turns) {
      cache.turns = *pick.turns;
      cache.signature = pick.signature;
      cache.read = true;
    }
    // Evaluated again because the policies may have changed while the lock was released.
    const Wants w = effective(pick.host, pick.id);
    const ChatLook look = desktop_look(pick.row, cache.read ? cache.turns : Json::array());
    const std::string title = look.title.empty() ? "聊天" : look.title;
    for (const auto& [channel, target] : targets) {
      // Passing an empty key list matters too: dispatch then removes a queued job of that kind.
      if (w.requests) dispatch(pick.host, pick.id, channel, target, "request", request_keys(pick.host, pick.id, target, look), title);
      // Turns count only once they were read: a first look sets the baselines.
      if (!cache.read) continue;
      if (w.completion) {
        dispatch(pick.host, pick.id, channel, target, "completion", completion_keys(pick.host, pick.id, target, look), title);
      }
      if (w.requests) {
        const auto key = attention_key(pick.host, pick.id, target, look);
        dispatch(pick.host, pick.id, channel, target, "attention", key ? std::vector<std::string>{*key} : std::vector<std::string>{},
                 title);
      }
    }
  }
  save_state();
}

}  // namespace pelorin::notifications
