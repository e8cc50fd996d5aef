/*
 * Holds a JSON object loaded from its file on first use and writes it back whole after each put or
 * erase. Both change memory first, then save, and put the old value back if the save throws, so
 * callers see the exception and the earlier entry.
 */
#include "app/service/keyed_ledger.hpp"

#include "core/failure.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"

namespace pelorin::app {

Json& KeyedLedger::entries(const char* corrupt) {
  // A failed load leaves entries_ unset, so the next call reads the file again.
  if (!entries_) {
    Json loaded;
    try {
      loaded = read_json(file_, Json::object());
    } catch (const std::exception& e) {
      log_warning("ledger unreadable file=" + file_.filename().string() + ": " + e.what());
      throw DesktopUnavailable(corrupt != nullptr ? corrupt : "网关记录文件无效，请查看本机日志", "store");
    }
    if (!loaded.is_object()) {
      throw DesktopUnavailable(corrupt != nullptr ? corrupt : "网关记录文件无效，请查看本机日志", "store");
    }
    entries_ = std::move(loaded);
  }
  return *entries_;
}

const Json* KeyedLedger::find(const std::string& key) {
  Json& all = entries();
  const auto found = all.find(key);
  return found == all.end() ? nullptr : &*found;
}

void KeyedLedger::put(const std::string& key, Json entry) {
  Json& all = entries();
  const auto found = all.find(key);
  std::optional<Json> before;
  // Copied before the assignment below replaces it; an empty optional tells the rollback to remove
  // the key instead.
  if (found != all.end()) before = *found;
  all[key] = std::move(entry);
  try {
    save();
  } catch (...) {
    if (before) all[key] = std::move(*before);
    else all.erase(key);
    throw;
  }
}

void KeyedLedger::erase(const std::string& key) {
  Json& all = entries();
  const auto found = all.find(key);
  // An absent key costs no write.
  if (found == all.end()) return;
  Json before = *found;
  all.erase(key);
  try {
    save();
  } catch (...) {
    all[key] = std::move(before);
    throw;
  }
}

void KeyedLedger::save() {
  write_file_atomic(file_, json_text(entries()), WriteOptions{.durable = true});
}

}  // namespace pelorin::app
