/*
 * Signs clients in and keeps their sessions, failed-login counts and address policy in one state
 * that is mirrored in a sessions file another process may also write. Each later edit is a
 * function passed to `commit`, which applies it to the newest state and saves it before the result
 * becomes visible in memory. `login` checks one password at a time per address and ends in
 * `record_failure` or `new_session`; `get` then looks a token up by its hash on each request and
 * refreshes its bookkeeping. `mutex_` guards the state, a file lock guards the file.
 */
#include "features/auth/auth.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/crypto.hpp"
#include "core/failure.hpp"
#include "core/json_file.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "core/session_file_lock.hpp"
#include "features/accounts/draft_identity.hpp"
#include "features/auth/ip_address.hpp"
#include "features/auth/password_record.hpp"

namespace fs = std::filesystem;

namespace pelorin::auth {

namespace {

// Seconds per hour; the clock, `expires` and `created` all count in seconds.
constexpr double kHour = 3600.0;
// Seconds between saves of `last_seen`: with the last save at 1000, a request at 1059 writes
// nothing and one at 1060 does.
constexpr double kLastSeenInterval = 60.0;

// The first `limit` code points of UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit) {
  // Counts lead bytes and skips continuation bytes (10xxxxxx), so the cut falls before a whole
  // character. For "aé" (61 C3 A9) and limit 1, C3 arrives with the count already at 1 and the
  // result is "a"; with limit 2 the loop ends and the whole text is returned.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count == limit) return std::string(text.substr(0, i));
    ++count;
  }
  return std::string(text);
}

// Both kinds of block win over the allowlist, and a disabled allowlist admits every address not
// blocked. Takes the state as an argument so that a change can be judged against its own edited
// copy.
bool permitted_in(const SessionsState& state, const std::string& ip) {
  if (state.auto_blocks.count(ip) != 0) return false;
  if (contains_address(state.policy.blocklist, ip)) return false;
  return !state.policy.allowlist_enabled || contains_address(state.policy.allowlist, ip);
}

// An `expires` of 0 means the session has no end; otherwise it is over at the very second
// `expires` names.
bool expired_at(const SessionRecord& session, double now) { return session.expires != 0 && session.expires <= now; }

}  // namespace

// Members initialise in declaration order, so `settings_` must be declared before the two
// identities computed from it. The random cookie name is provisional: `load` replaces it with the
// one in the file, so cookies issued before a restart keep their name.
Auth::Auth(const Json& auth, std::optional<fs::path> data_dir, const Clock& clock)
    : clock_(clock),
      settings_(auth),
      identity_(credential_identity(settings_.auth)),
      legacy_identity_(legacy_credential_identity(settings_.auth)),
      cookie_name_("vantry_session_" + random_id(12)) {
  if (data_dir) path_ = *data_dir / kSessionsFileName;
  load();
}

// ---- Persistence -----------------------------------------------------------------------------

void Auth::load() {
  if (!path_) return;
  create_private_directories(path_->parent_path());
  SessionFileLock file_lock(*path_);
  const auto bytes = read_sessions_file(*path_);
  // A missing file is created at once, so the cookie name drawn by the constructor survives the
  // next start.
  bool rewrite = !bytes;
  if (bytes) {
    const SessionsFileContent content = parse_sessions_file(*bytes);
    if (content.cookie_name) {
      cookie_name_ = *content.cookie_name;
    } else {
      rewrite = true;
    }
    state_ = state_from_disk(content);
    // Sessions of other credentials are discarded: that signs every device out.
    if (content.identity != identity_) rewrite = true;
    last_bytes_ = *bytes;
  }
  if (rewrite) {
    const std::string text = sessions_file_text(identity_, cookie_name_, state_);
    replace_sessions_file(*path_, text);
    last_bytes_ = text;
  }
}

// Policy, blocks and failure counts are taken over whatever the credentials; only sessions depend
// on them. A file under the legacy identity keeps its sessions, and `load` then rewrites it under
// the current one.
SessionsState Auth::state_from_disk(const SessionsFileContent& content) const {
  SessionsState state = content.state;
  state.sessions.clear();
  if (content.identity == identity_ || content.identity == legacy_identity_) {
    const double now = clock_.now();
    for (const auto& [key, session] : content.state.sessions) {
      if (!expired_at(session, now)) state.sessions.emplace(key, session);
    }
  }
  return state;
}

// Works on a copy and assigns `state_` last, so an exception from the change or the save leaves
// memory as it was. The change may run on a state just read from disk, so it must look everything
// up in its argument and not rely on iterators or values taken from `state_`. Callers hold
// `mutex_`.
void Auth::commit(const Change& change) {
  SessionsState next = state_;
  if (path_) {
    SessionFileLock file_lock(*path_);
    const auto disk = read_sessions_file(*path_);
    if (disk && disk != last_bytes_) {
      // The other process saved meanwhile: take what it wrote and apply this change onto it.
      log_info("Login sessions file changed by another process; merging");
      next = state_from_disk(parse_sessions_file(*disk));
    }
    change(next);
    const std::string text = sessions_file_text(identity_, cookie_name_, next);
    // An edit that alters nothing, such as revoking an unknown id, costs no write. A file that has
    // disappeared is written anew from memory.
    if (!disk || *disk != text) replace_sessions_file(*path_, text);
    last_bytes_ = text;
  } else {
    change(next);
  }
  state_ = std::move(next);
}

// ---- Policy and clients ----------------------------------------------------------------------

bool Auth::permitted_locked(const std::string& ip) const { return permitted_in(state_, ip); }

bool Auth::permitted(std::string_view ip) const {
  std::lock_guard lock(mutex_);
  return permitted_locked(canonical_or_raw(ip));
}

// Copies the proxy list so that the headers are evaluated without holding the lock.
ClientAddress Auth::client(std::string_view peer, const ForwardingHeaders& headers, bool secure) const {
  std::vector<std::string> trusted;
  {
    std::lock_guard lock(mutex_);
    trusted = state_.policy.trusted_proxies;
  }
  return client_address(peer, headers, secure, trusted);
}

Json Auth::login_status_locked(const std::string& ip) const {
  // A blocked address reports 0 attempts left even with no failures counted, as when the policy's
  // blocklist names it. Otherwise two failures leave the limit minus 2, never below 0.
  const bool blocked = !permitted_locked(ip);
  long long failures = 0;
  if (const auto it = state_.failures.find(ip); it != state_.failures.end()) failures = it->second;
  Json status = Json::object();
  status["attemptsRemaining"] = blocked ? 0 : std::max<long long>(0, kMaxFailedLogins - failures);
  status["attemptLimit"] = kMaxFailedLogins;
  status["blocked"] = blocked;
  return status;
}

Json Auth::login_status(std::string_view ip) const {
  std::lock_guard lock(mutex_);
  return login_status_locked(canonical_or_raw(ip));
}

// `ip` must already be in canonical form, since only the stored side is converted here.
void Auth::drop_sessions_of(SessionsState& state, const std::string& ip) {
  std::erase_if(state.sessions, [&](const auto& entry) { return canonical_or_raw(entry.second.ip) == ip; });
}

// ---- Login and sessions ----------------------------------------------------------------------

// Holds the turn of one client address for a password check; waits for the checks that arrived
// before it.
class Auth::AddressTurn {
 public:
  AddressTurn(Auth& auth, const std::string& address) : auth_(auth), address_(address) {
    std::unique_lock lock(auth_.turns_mutex_);
    // A ticket queue per address: A takes ticket 0 and runs, B takes 1 and waits. A's destructor
    // raises `serving` to 1, which differs from `next` (2), so the entry stays and B proceeds; B
    // raises it to 2 and the entry is erased. An entry with waiters is therefore never removed,
    // which keeps the reference used by the wait valid.
    TurnQueue& queue = auth_.turns_[address_];
    const unsigned long long ticket = queue.next++;
    auth_.turns_changed_.wait(lock, [&] { return queue.serving == ticket; });
  }
  ~AddressTurn() {
    {
      std::lock_guard lock(auth_.turns_mutex_);
      const auto it = auth_.turns_.find(address_);
      if (++it->second.serving == it->second.next) auth_.turns_.erase(it);
    }
    // One condition variable serves all addresses, so waking a single waiter could pick one from
    // another queue and leave the right one asleep.
    auth_.turns_changed_.notify_all();
  }
  AddressTurn(const AddressTurn&) = delete;
  AddressTurn& operator=(const AddressTurn&) = delete;

 private:
  Auth& auth_;
  const std::string address_;
};

// Called with `mutex_` held. Time and block id are fixed before the change is built, so the retry
// in the catch branch records the same values; it counts the attempt once, because the failed
// `commit` threw its copy away.
void Auth::record_failure(const std::string& address) {
  const double now = clock_.now();
  const std::string block_id = random_id(16);
  failed_at_[address] = now;
  const Change change = [&](SessionsState& state) {
    const long long count = ++state.failures[address];
    if (count >= kMaxFailedLogins) {
      // An existing block keeps its id, time and count; further failures do not renew it.
      if (state.auto_blocks.count(address) == 0) state.auto_blocks[address] = AutoBlock{block_id, address, now, count};
      drop_sessions_of(state, address);
    }
    if (state.failures.size() <= kMaxFailureRecords) return;
    // Forget the least recently failed addresses; counts this process has not seen fail are the
    // oldest. Blocked addresses are held by their block, not by their count.
    std::vector<std::pair<double, std::string>> candidates;
    for (const auto& [ip, n] : state.failures) {
      if (ip == address || state.auto_blocks.count(ip) != 0) continue;
      const auto seen = failed_at_.find(ip);
      candidates.emplace_back(seen == failed_at_.end() ? -1.0 : seen->second, ip);
    }
    std::sort(candidates.begin(), candidates.end());
    // One record over the limit forgets one address. Blocked addresses and the current one are not
    // candidates, so the map may stay above the limit when too few others remain.
    const std::size_t excess = std::min(candidates.size(), state.failures.size() - kMaxFailureRecords);
    for (std::size_t i = 0; i < excess; ++i) state.failures.erase(candidates[i].second);
  };
  try {
    commit(change);
  } catch (const std::exception& e) {
    // The attempt still counts, and the next successful save writes it.
    log_warning(std::string("Failed login could not be saved: ") + e.what());
    change(state_);
  }
  // Keeps the in-memory failure times from outgrowing the counts they belong to.
  std::erase_if(failed_at_, [&](const auto& entry) { return state_.failures.count(entry.first) == 0; });
}

// Throws `InvalidInput` for a malformed `remember` and `LoginRefused` with the login status for a
// blocked address or wrong credentials. `remember` has three meanings: true, false and null for no
// choice made, which `new_session` treats differently.
IssuedSession Auth::login(std::string_view username, std::string_view password, std::string_view ip,
                          std::string_view user_agent, const ClientAddress* client, const Json& remember) {
  if (!remember.is_null() && !remember.is_boolean()) throw InvalidInput("记住密码选项格式不正确");
  const std::string address = canonical_or_raw(ip);
  std::optional<bool> remembered;
  if (remember.is_boolean()) remembered = remember.get<bool>();
  auto refuse_if_blocked = [&] {
    if (!permitted_locked(address)) throw LoginRefused(kBlockedMessage, login_status_locked(address).dump());
  };
  // No credentials are compared here, so there is no failure to count and no turn to wait for; the
  // address policy still applies.
  if (settings_.passwordless) {
    std::lock_guard lock(mutex_);
    refuse_if_blocked();
    return new_session(address, user_agent, client, remembered);
  }

  // One check at a time per address: the count and the block always reflect every earlier
  // attempt, and a blocked address gets the same answer whatever its password.
  const AddressTurn turn(*this, address);
  {
    std::lock_guard lock(mutex_);
    refuse_if_blocked();
  }
  // The key derivation is slow on purpose; it runs without the lock.
  const bool password_ok = verify_password(settings_.auth, password);
  const bool user_ok = constant_time_equal(username, settings_.username);
  // Declared after `turn`, so it is released first: the next attempt from this address starts once
  // the outcome of this one is recorded.
  std::lock_guard lock(mutex_);
  if (!password_ok || !user_ok) {
    record_failure(address);
    // The failure that reaches the limit is answered as blocked, not as wrong credentials.
    refuse_if_blocked();
    throw LoginRefused("账号或密码不正确", login_status_locked(address).dump());
  }
  refuse_if_blocked();  // blocked from elsewhere while the password was checked
  return new_session(address, user_agent, client, remembered);
}

// `login` calls this with `mutex_` held, so the mutex must be re-entrant. Without an `ip` the
// policy check and the clearing of failures are skipped. If saving throws, no session is issued.
IssuedSession Auth::new_session(std::optional<std::string_view> ip, std::string_view user_agent,
                                const ClientAddress* client, std::optional<bool> remember) {
  std::lock_guard lock(mutex_);
  const std::optional<std::string> address = ip ? std::optional(canonical_or_raw(*ip)) : std::nullopt;
  if (address && !permitted_locked(*address)) throw Refusal(kForbiddenMessage);

  const bool trusted = is_companion_user_agent(user_agent);
  // A companion device gets 0, no expiry, whatever was chosen; `session_hours` of 0 means the same
  // for the others. With 12 hours and `now` at 1000, `expires` is 1000 + 43200 = 44200.
  const int hours = trusted ? 0 : remember == true ? kRememberedHours : settings_.session_hours;
  const double now = clock_.now();
  SessionRecord record;
  record.csrf = random_urlsafe(32);
  record.expires = hours == 0 ? 0 : now + hours * kHour;
  // Only an explicit false makes the session non-persistent; no choice counts as persistent.
  record.persistent = trusted || remember != false;
  record.trusted_device = trusted;
  record.remembered = remember == true && !trusted;
  record.created = now;
  record.last_seen = now;
  record.user_agent = first_characters(user_agent, kUserAgentLimit);
  record.ip = client ? client->ip : address.value_or("");
  record.peer = client ? client->peer : address.value_or("");
  record.source = client ? client->source : "direct";

  IssuedSession issued{bearer_secret(), record};
  // The plain token leaves in the return value only; the state is keyed by its hash.
  const std::string session_key = key(issued.token);
  commit([&](SessionsState& state) {
    std::erase_if(state.sessions, [&](const auto& entry) { return expired_at(entry.second, now); });
    state.sessions[session_key] = record;
    if (address) state.failures.erase(*address);
  });
  return issued;
}

// Returns a copy of the live session, or nothing. Without `client` it is a plain lookup; with one
// it also applies the address policy, so a new block takes effect on the next request, and
// refreshes the record.
std::optional<SessionRecord> Auth::get(std::string_view token, const ClientAddress* client, std::string_view user_agent) {
  std::lock_guard lock(mutex_);
  if (client && !permitted_locked(canonical_or_raw(client->ip))) return std::nullopt;
  const std::string session_key = key(token);
  auto it = state_.sessions.find(session_key);
  if (it == state_.sessions.end()) return std::nullopt;
  const double now = clock_.now();
  if (expired_at(it->second, now)) {
    try {
      commit([&](SessionsState& state) {
        auto found = state.sessions.find(session_key);
        // Expiry is tested again because the other process may have extended the session in the
        // file. Whether or not the removal is saved, this request gets no session.
        if (found != state.sessions.end() && expired_at(found->second, now)) state.sessions.erase(found);
      });
    } catch (const std::exception& e) {
      log_warning(std::string("Expired login session could not be removed: ") + e.what());
    }
    return std::nullopt;
  }
  if (!client) return it->second;

  SessionRecord record = it->second;
  const bool upgrade = is_companion_user_agent(user_agent) && !record.trusted_device;
  const bool remembered =
      record.remembered ? *record.remembered
                        : record.persistent && std::fabs(record.expires - record.created - kRememberedHours * kHour) < 1e-3;
  // Only these cases write the file; a remembered session's expiry also moves only then, not on
  // every request.
  const bool changed = upgrade || client->ip != record.ip || now - record.last_seen >= kLastSeenInterval;
  if (upgrade) {
    record.trusted_device = true;
    record.expires = 0;
    record.persistent = true;
    record.remembered = false;
  } else if (remembered && changed) {
    record.expires = now + kRememberedHours * kHour;  // sliding expiry
  }
  record.ip = client->ip;
  record.peer = client->peer;
  record.source = client->source;
  record.user_agent = first_characters(user_agent, kUserAgentLimit);
  if (!changed) {
    // `last_seen` is left alone on purpose: it marks the last recorded refresh, and moving it here
    // would let frequent requests postpone the next save forever.
    it->second = record;
    return record;
  }
  record.last_seen = now;
  try {
    commit([&](SessionsState& state) {
      auto found = state.sessions.find(session_key);
      // Updates but never inserts, so a session revoked in the file is not brought back.
      if (found != state.sessions.end()) found->second = record;
    });
  } catch (const std::exception& e) {
    // Only the session's bookkeeping is lost; the next successful save writes it.
    log_warning(std::string("Login session update could not be saved: ") + e.what());
    it = state_.sessions.find(session_key);
    if (it != state_.sessions.end()) it->second = record;
  }
  // `commit` replaced `state_` as a whole, so the earlier iterator no longer refers to it.
  it = state_.sessions.find(session_key);
  if (it == state_.sessions.end()) return std::nullopt;  // revoked by the other process meanwhile
  return it->second;
}

// Only reads: it neither refreshes `last_seen` nor removes an expired session.
bool Auth::is_live(std::string_view token) const {
  std::lock_guard lock(mutex_);
  const auto it = state_.sessions.find(key(token));
  return it != state_.sessions.end() && !expired_at(it->second, clock_.now());
}

// No value for a session that is not persistent. Time left is rounded up and kept at 1 or more,
// since `cookie_age` uses 0 for a token without a live session: 90.2 seconds left give 91.
std::optional<long long> Auth::cookie_age_of(const SessionRecord& session) const {
  if (!session.persistent) return std::nullopt;
  if (session.expires == 0) return kMaxCookieAge;
  const double left = std::ceil(session.expires - clock_.now());
  return std::clamp<long long>(static_cast<long long>(left), 1, kMaxCookieAge);
}

std::optional<long long> Auth::cookie_age(std::string_view token) const {
  std::lock_guard lock(mutex_);
  const auto it = state_.sessions.find(key(token));
  if (it == state_.sessions.end() || expired_at(it->second, clock_.now())) return 0;
  return cookie_age_of(it->second);
}

void Auth::logout(std::string_view token) {
  std::lock_guard lock(mutex_);
  const std::string session_key = key(token);
  if (state_.sessions.count(session_key) == 0) return;
  commit([&](SessionsState& state) { state.sessions.erase(session_key); });
}

// The hash also serves as the `id` shown by `manage`; presenting that id as a token finds nothing,
// because it would be hashed again.
std::string Auth::key(std::string_view token) { return sha256_hex(token); }

bool Auth::valid(const SessionRecord& session) const { return !expired_at(session, clock_.now()); }

bool Auth::expired(const SessionRecord& session, double now) const { return expired_at(session, now); }

// ---- Device management -----------------------------------------------------------------------

Json Auth::manage(const Json& request) {
  std::string action = "list";
  if (request.is_object()) {
    if (const auto it = request.find("action"); it != request.end()) {
      // A non-string action becomes "?", which matches no branch and is refused; a missing one
      // means "list".
      action = it->is_string() ? it->get<std::string>() : std::string("?");
    }
  }
  auto member = [&](const char* name) {
    if (!request.is_object()) return Json();
    const auto it = request.find(name);
    return it == request.end() ? Json() : *it;
  };
  auto text_member = [&](const char* name) {
    const Json value = member(name);
    return value.is_string() ? value.get<std::string>() : std::string();
  };

  std::lock_guard lock(mutex_);
  if (action == "save") {
    // Validated before `commit`, so a bad policy throws with nothing changed.
    const IpPolicy policy = validate_policy(member("policy"));
    commit([&](SessionsState& state) {
      state.policy = policy;
      // Judges sessions by the edited `state`, whose policy was just set; `state_` still holds the
      // old one.
      std::erase_if(state.sessions,
                    [&](const auto& entry) { return !permitted_in(state, canonical_or_raw(entry.second.ip)); });
    });
  } else if (action == "unblock") {
    const std::string ip = canonical_or_raw(text_member("ip"));
    commit([&](SessionsState& state) {
      // The count goes with the block; otherwise the next single failure would block the address
      // again.
      state.auto_blocks.erase(ip);
      state.failures.erase(ip);
      std::erase(state.policy.blocklist, ip);
    });
  } else if (action == "revoke") {
    const std::string id = text_member("id");
    commit([&](SessionsState& state) { state.sessions.erase(id); });
  } else if (action == "block") {
    const std::string id = text_member("id");
    commit([&](SessionsState& state) {
      // Looked up inside the change because the session may exist only in the merged state. An
      // unknown id changes nothing.
      const auto found = state.sessions.find(id);
      if (found == state.sessions.end()) return;
      const std::string ip = canonical_or_raw(found->second.ip);
      Json policy = policy_json(state.policy);
      policy["blocklist"].push_back(ip);
      // Validates the extended list like a saved policy; an exception here abandons the whole
      // change before anything is written.
      state.policy = validate_policy(policy);
      drop_sessions_of(state, ip);
    });
  } else if (action != "list") {
    throw InvalidInput("未知设备管理操作");
  }

  Json answer = Json::object();
  answer["policy"] = policy_json(state_.policy);
  // Every accepted action answers with the full listing after the change. The pointers refer into
  // `state_` and hold because the lock is kept to the end.
  std::vector<const AutoBlock*> blocks;
  for (const auto& [ip, block] : state_.auto_blocks) blocks.push_back(&block);
  std::stable_sort(blocks.begin(), blocks.end(), [](auto* a, auto* b) { return a->blocked_at > b->blocked_at; });
  answer["autoBlocks"] = Json::array();
  for (const auto* block : blocks) answer["autoBlocks"].push_back(auto_block_json(*block));
  const double now = clock_.now();
  std::vector<std::pair<const std::string*, const SessionRecord*>> live;
  for (const auto& [session_key, session] : state_.sessions) {
    if (!expired_at(session, now)) live.emplace_back(&session_key, &session);
  }
  std::stable_sort(live.begin(), live.end(), [](const auto& a, const auto& b) { return a.second->last_seen > b.second->last_seen; });
  answer["sessions"] = Json::array();
  for (const auto& [session_key, session] : live) {
    Json entry = Json::object();
    entry["id"] = *session_key;
    entry.update(session_json(*session));
    // The listing covers other devices' sessions, whose CSRF tokens are of no use to the caller.
    entry.erase("csrf");
    answer["sessions"].push_back(std::move(entry));
  }
  return answer;
}

std::string Auth::draft_identity() const {
  return accounts::draft_identity({"gateway", cookie_name_, settings_.username});
}

// ---- Password change ---------------------------------------------------------------------------

void Auth::preserve_trusted_on_password_change(const Json& old_auth, const Json& new_auth, const fs::path& data_dir,
                                               const std::function<void()>& publish, const Clock& clock) {
  // Edits the file directly, under its lock, which stays held while `publish` runs. Without a file
  // there are no sessions to keep and publishing is all that remains.
  const fs::path path = data_dir / kSessionsFileName;
  SessionFileLock file_lock(path);
  const auto previous = read_sessions_file(path);
  if (!previous) {
    publish();
    return;
  }
  SessionsFileContent content = parse_sessions_file(*previous);
  // Refuses before anything is written or published when the file does not belong to the old
  // credentials.
  if (content.identity != credential_identity(old_auth)) throw InvalidInput(kChangedMessage);
  const double now = clock.now();
  // Only unexpired trusted sessions with a companion user agent survive; every other device has to
  // sign in again.
  std::erase_if(content.state.sessions, [&](const auto& entry) {
    const SessionRecord& s = entry.second;
    return expired_at(s, now) || !s.trusted_device || !is_companion_user_agent(s.user_agent);
  });
  const std::string cookie = content.cookie_name.value_or("vantry_session_" + random_id(12));
  const std::string written = sessions_file_text(credential_identity(new_auth), cookie, content.state);
  // Written before `publish`, so the file already carries the new identity when the new
  // credentials take effect.
  replace_sessions_file(path, written);
  try {
    publish();
  } catch (...) {
    try {
      // Puts the old content back only if the file is still the one written here. A failed restore
      // is just logged, so the caller receives the original error from `publish`.
      if (read_sessions_file(path) == written) replace_sessions_file(path, *previous);
    } catch (const std::exception& e) {
      log_warning(std::string("Login sessions could not be restored after a failed password change: ") + e.what());
    }
    throw;
  }
}

}  // namespace pelorin::auth
