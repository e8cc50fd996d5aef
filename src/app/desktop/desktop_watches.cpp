// The desktop shell's list of explicitly watched chats. While the gateway runs it owns the list
// and changes are forwarded to it; while it is stopped a notification service made for the one
// request applies them on the data directory. The answer is always the stored list, each row
// labelled with its host and, for this computer's chats, titled from the Codex chat store.
#include "app/desktop/desktop.hpp"
#include "app/lifecycle/lifecycle_requests.hpp"
#include "core/failure.hpp"
#include "core/json_fields.hpp"
#include "core/json_file.hpp"
#include "features/notifications/notifications.hpp"
#include "features/sessions/session_store.hpp"

namespace fs = std::filesystem;

namespace pelorin::app {

namespace {

constexpr const char* kWatchesFile = "notification-watches.json";
constexpr const char* kWatchRequestFormat = "通知监控操作格式不正确";

std::string chat_name(const Json& chat) {
  for (const char* key : {"name", "title"}) {
    const std::string text = text_of(chat, key);
    if (!text.empty()) return text;
  }
  return {};
}

// This computer's saved chats as a notification service running for one request sees them: it
// follows nothing live, it only knows which chats exist, their names and folders.
class SavedChats : public notifications::ChatSource {
 public:
  explicit SavedChats(const sessions::ChatStore& store) : store_(store) {}

  Json updates() override { return Json::array(); }
  Json candidates() override { return Json::array(); }
  std::optional<notifications::ChatLook> follow(const std::string& host, const std::string& id) override {
    const Json chat = find(host, id);
    if (!chat.is_object()) return std::nullopt;
    notifications::ChatLook look;
    look.title = chat_name(chat);
    look.cwd = text_of(chat, "cwd");
    return look;
  }
  bool release(const std::string&, const std::string&) override { return true; }
  bool exists(const std::string& host, const std::string& id) override { return find(host, id).is_object(); }
  void wait(std::chrono::milliseconds) override {}
  void wake() override {}

 private:
  Json find(const std::string& host, const std::string& id) const {
    if (host != "local") return Json();
    try {
      return store_.get(id);
    } catch (const std::exception&) {
      return Json();
    }
  }

  const sessions::ChatStore& store_;
};

std::unique_ptr<sessions::SessionStore> chat_store(const Json& prefs) {
  return std::make_unique<sessions::SessionStore>(fs::path(expand_home(text_of(prefs, "codexHome"))));
}

}  // namespace

Json Desktop::notification_watches(const Json& request) {
  if (!request.is_object()) throw InvalidInput(kWatchRequestFormat);
  if (request.value("action", Json()) == "list") {
    if (request.size() != 1) throw InvalidInput(kWatchRequestFormat);
    return Json{{"watches", watch_list()}};
  }
  const GatewayStatus st = status();
  if (st.running) {
    if (st.record.value("notificationManagement", false) != true) throw Refusal("请重新启动网关以管理会话通知");
    close_services();
    start_deadline_.reset();
    request_pairing(paths_.data_dir, Json{{"action", "notification-watches"}, {"value", request}},
                    control_timeouts::notification_watches, true);
  } else {
    if (st.record.is_object()) throw Refusal("网关状态暂不可用，请稍后刷新");
    const auto directory = hold_directory(st);
    const auto store = chat_store(preferences());
    SavedChats chats(*store);
    notifications::Notifications service(notifications::NotificationOptions{.data_dir = paths_.data_dir,
                                                                            .source = &chats,
                                                                            .now = {},
                                                                            .send = {},
                                                                            .fallback_click_base = {},
                                                                            .after_drain = {}});
    service.control(request);
  }
  return Json{{"watches", watch_list()}};
}

Json Desktop::watch_list() const {
  Json stored;
  try {
    stored = read_json(paths_.data_dir / kWatchesFile, Json::array());
  } catch (const std::exception&) {
    stored = Json::array();
  }
  if (!stored.is_array()) stored = Json::array();
  std::unique_ptr<sessions::SessionStore> store;
  Json rows = Json::array();
  for (const auto& watch : stored) {
    if (!watch.is_object()) continue;
    Json row = watch;
    const std::string host = text_of(watch, "host");
    // SSH hosts are named by their id until this build keeps a list of them.
    row["hostLabel"] = host == "local" ? "此电脑" : host;
    if (host == "local") {
      try {
        if (!store) store = chat_store(preferences());
        const Json chat = store->get(text_of(watch, "id"));
        const std::string name = chat_name(chat);
        row["title"] = name.empty() ? "未命名聊天" : name;
        row["cwd"] = chat.value("cwd", Json(""));
      } catch (const sessions::ThreadNotFound&) {
        continue;  // the chat is gone
      } catch (const std::exception&) {
        // the store cannot be read right now: the row keeps the title and folder copied into it
      }
    }
    row["notifyOnCompletion"] = watch.value("notifyOnCompletion", Json()) == true;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace pelorin::app
