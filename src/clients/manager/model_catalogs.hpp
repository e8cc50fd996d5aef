// ModelCatalogs: the model picker's catalog of an integration chat, kept in the model catalog
// store (`.vantry/models-v1.sqlite3` of the integration directory) under the chat's execution
// identity — the digest of everything that decides which models the chat would really run with.
// A stored catalog is answered at once; the adapter is asked (through the manager's coalesced
// read) only when nothing is stored or a refresh is asked, and in the background every 12 hours
// while the chat's runtime is live. A failed refresh keeps the stored catalog with the error.
//
// Thread-safe. The model lock guards the per-identity locks, the refreshing set, retry times and
// timers; a per-identity lock serializes adapter reads of one identity, so pickers opened at once
// cause one read. No lock of this object is held while the manager's locks are taken, except the
// per-identity lock around a read.
#pragma once

#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/json.hpp"

namespace pelorin::codex {
class ModelStore;
}

namespace pelorin::clients {

inline constexpr double kModelRefreshSeconds = 43200;
inline constexpr double kModelRetrySeconds = 60;

// The model identity of one chat as its adapter sees it now.
struct ChatModelIdentity {
  std::string identity;      // the store key (digest of the adapter's parts)
  bool live = false;         // the chat's runtime runs
  bool refreshable = false;  // and can list its models
};

class ModelCatalogs {
 public:
  // The adapter's catalog through the manager's coalesced read.
  using Read = std::function<Json(const std::string& provider, const std::string& sid, const Json& body)>;
  // The chat's identity now; nullopt when the integration keeps no catalog for such a chat.
  using Identify =
      std::function<std::optional<ChatModelIdentity>(const std::string& provider, const std::string& sid)>;

  ModelCatalogs(const std::filesystem::path& directory, Read read, Identify identify,
                std::function<double()> now = {});
  ~ModelCatalogs();
  ModelCatalogs(const ModelCatalogs&) = delete;
  ModelCatalogs& operator=(const ModelCatalogs&) = delete;

  // The store key of the adapter's identity parts.
  static std::string digest(const Json& parts);

  // The catalog answer for `{section: "models", refresh?}`, with `cache` and, after a failed
  // refresh, `modelError`.
  Json chat(const std::string& provider, const std::string& sid, const Json& body);
  // Cancels every pending timer and waits for running refreshes. Idempotent.
  void close();

 private:
  struct Timer {
    std::chrono::steady_clock::time_point at;
    std::string provider, sid;
  };
  struct Stored {
    double updated_at = 0;
    Json value;
  };

  std::optional<Stored> load(const std::string& identity);
  ChatModelIdentity identify(const std::string& provider, const std::string& sid);
  void same_identity(const std::string& provider, const std::string& sid, const std::string& identity);
  Json stored_answer(const std::string& provider, const std::string& sid, const ChatModelIdentity& id,
                     const Stored& record, const std::optional<std::string>& error, bool unavailable);
  std::shared_ptr<std::mutex> identity_lock(const std::string& identity);
  void start_refresh(const std::string& provider, const std::string& sid, const std::string& identity);
  void refresh(const std::string& provider, const std::string& sid, const std::string& identity);
  void schedule(const std::string& provider, const std::string& sid, const std::string& identity, double stored_at,
                bool retry);
  void timers_loop();

  const Read read_;
  const Identify identify_;
  const std::function<double()> now_;
  std::unique_ptr<codex::ModelStore> store_;

  std::mutex lock_;
  std::condition_variable wake_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<std::mutex>> identity_locks_;
  std::set<std::string> refreshing_;
  std::map<std::string, double> retry_at_;
  std::map<std::string, Timer> timers_;
  std::thread timer_thread_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<bool> done;  // set under lock_ when the thread's work is over
  };
  std::list<Worker> refresh_threads_;
};

}  // namespace pelorin::clients
