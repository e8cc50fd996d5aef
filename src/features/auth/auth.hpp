// Auth: who may use a gateway. Verifies the login password, issues login sessions (random bearer
// tokens stored only as their SHA-256 key), keeps each session's CSRF token, client and lifetime,
// turns companion-app sessions into trusted devices, counts failed logins per IP and blocks an IP
// after five, and applies the IP policy. Everything persists in auth-sessions.json, which the
// gateway and the desktop controller may both change.
//
// Locking: one re-entrant mutex (lock()) guards all state; every operation takes it. Saving also
// takes the cross-process session-file lock, always after the mutex. A save that finds the file
// changed by the other process reloads it, applies its own change onto what it found and writes
// the result, so the object never stays unable to save; a save that fails leaves the in-memory
// state as it was before the change, except for a failed login, which counts (and blocks) in
// memory all the same. Password checks from one client address run one at a time, first come
// first served (a per-address queue entered before the mutex above, never while holding it), so
// a burst of parallel logins cannot outrun the failure limit. Thread-safe.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "features/auth/client_address.hpp"
#include "features/auth/login_settings.hpp"
#include "features/auth/sessions_file.hpp"

namespace pelorin::auth {

inline constexpr int kMaxFailedLogins = 5;
// Failure counts of addresses that are not blocked are kept for at most this many addresses; past
// it the least recently failed ones are forgotten.
inline constexpr std::size_t kMaxFailureRecords = 1000;
inline constexpr int kRememberedHours = 168;
inline constexpr long long kMaxCookieAge = 34560000;  // 400 days
inline constexpr std::size_t kUserAgentLimit = 512;   // characters
inline constexpr const char* kLegacyCookieName = "vantry_session";
inline constexpr const char* kBlockedMessage = "此 IP 已被封禁，请在电脑网关 App 的“登录设备”中解除。";
inline constexpr const char* kForbiddenMessage = "此 IP 已被访问规则禁止";
inline constexpr const char* kChangedMessage = "设备授权已变化，请刷新后重试";

struct IssuedSession {
  std::string token;
  SessionRecord session;
};

class Auth {
 public:
  // `auth` is the configuration's "auth" object. Without a data directory everything stays in
  // memory. Throws InvalidInput for a bad sessionHours or a sessions file whose policy does not
  // validate.
  Auth(const Json& auth, std::optional<std::filesystem::path> data_dir, const Clock& clock = Clock::system());
  Auth(const Auth&) = delete;
  Auth& operator=(const Auth&) = delete;

  const std::string& cookie_name() const { return cookie_name_; }
  bool passwordless() const { return settings_.passwordless; }
  const LoginSettings& settings() const { return settings_; }

  bool permitted(std::string_view ip) const;
  ClientAddress client(std::string_view peer, const ForwardingHeaders& headers, bool secure) const;
  // {attemptsRemaining, attemptLimit, blocked}
  Json login_status(std::string_view ip) const;

  // Throws InvalidInput for a malformed `remember` (null or a boolean), LoginRefused (with the
  // login status) for a blocked IP or wrong credentials.
  IssuedSession login(std::string_view username, std::string_view password, std::string_view ip,
                      std::string_view user_agent, const ClientAddress* client, const Json& remember);
  // Throws Refusal when `ip` is given and not permitted.
  IssuedSession new_session(std::optional<std::string_view> ip, std::string_view user_agent,
                            const ClientAddress* client, std::optional<bool> remember);
  // The live session for `token`, or nothing. With a client it records the client (and slides a
  // remembered session's expiry, upgrades a companion-app session to a trusted device).
  std::optional<SessionRecord> get(std::string_view token, const ClientAddress* client, std::string_view user_agent);
  // Whether `token` names a stored, unexpired session (no side effects).
  bool is_live(std::string_view token) const;
  // 0 without a live session; nothing for a browser-lifetime cookie; else the Max-Age.
  std::optional<long long> cookie_age(std::string_view token) const;
  void logout(std::string_view token);

  static std::string key(std::string_view token);
  bool valid(const SessionRecord& session) const;
  // The Max-Age of a live session's cookie (nothing for a browser-lifetime cookie).
  std::optional<long long> cookie_age_of(const SessionRecord& session) const;

  // Device management from the desktop controller: actions list, save, unblock, revoke, block.
  Json manage(const Json& request);

  // The phone's draft namespace for this gateway.
  std::string draft_identity() const;

  // Keeps the companion-app trusted devices across a password change: rewrites the sessions file
  // under the new identity with only those sessions, then calls `publish` (which saves the new
  // configuration). If publishing fails, the previous file is put back and the failure propagates.
  static void preserve_trusted_on_password_change(const Json& old_auth, const Json& new_auth,
                                                  const std::filesystem::path& data_dir,
                                                  const std::function<void()>& publish,
                                                  const Clock& clock = Clock::system());

  // The lock and the session map, for readers that need a consistent view (pairing, the push
  // session check). Read sessions() only while holding lock().
  std::recursive_mutex& lock() const { return mutex_; }
  const std::map<std::string, SessionRecord>& sessions() const { return state_.sessions; }

  std::optional<std::filesystem::path> sessions_path() const { return path_; }

 private:
  using Change = std::function<void(SessionsState&)>;
  // Applies `change` to a copy of the state and saves it; the copy replaces the state only when
  // the save succeeded. Call with mutex_ held.
  void commit(const Change& change);
  void load();
  SessionsState state_from_disk(const SessionsFileContent& content) const;
  bool expired(const SessionRecord& session, double now) const;
  bool permitted_locked(const std::string& ip) const;
  Json login_status_locked(const std::string& ip) const;
  static void drop_sessions_of(SessionsState& state, const std::string& ip);
  // Counts one failed login of `address` (blocking it at the limit), in memory even when the
  // save fails. Call with mutex_ held.
  void record_failure(const std::string& address);

  // Password checks of one client address take turns in the order they arrived: a ticket queue
  // per address with a check running or waiting (guarded by turns_mutex_).
  class AddressTurn;
  struct TurnQueue {
    unsigned long long next = 0;     // the ticket the next arrival takes
    unsigned long long serving = 0;  // the ticket whose check may run
  };
  std::mutex turns_mutex_;
  std::condition_variable turns_changed_;
  std::map<std::string, TurnQueue> turns_;

  const Clock& clock_;
  LoginSettings settings_;
  std::string identity_;
  std::string legacy_identity_;
  std::optional<std::filesystem::path> path_;
  std::string cookie_name_;

  mutable std::recursive_mutex mutex_;
  SessionsState state_;
  std::optional<std::string> last_bytes_;  // what this object last loaded or wrote
  std::map<std::string, double> failed_at_;  // address → this process's last failed login of it
};

}  // namespace pelorin::auth
