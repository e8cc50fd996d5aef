/*
 * Checks logins, sessions, address blocks and the sessions file through calls on Auth, with a
 * clock that most tests move by hand so that weeks pass at once. The Auth objects made by the
 * fixture work on one temporary directory, so making another one acts as a restart: it knows only
 * what was saved. Tests compare the answers from memory with the JSON on disk, and some edit that
 * file or put a directory in its place to produce old records and failing saves. The last group
 * starts this same binary as a child process, to have two processes change one file.
 */
#include "features/auth/auth.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <vector>

#include "auth_fixture.hpp"
#include "core/failure.hpp"
#include "core/process.hpp"
#include "core/python_json.hpp"
#include "features/auth/login_settings.hpp"

namespace pelorin::auth {
namespace {

using namespace std::chrono_literals;
using testing::kBrowserAgent;
using testing::kCompanionAgent;
using testing::password_settings;

// An unknown user name and a wrong password get the same text, so the answer does not tell which
// of them was wrong.
constexpr const char* kWrong = "账号或密码不正确";

// Auth objects are locals of the tests and so are destroyed before the directory and the clock
// they were given. Moving clock_ changes what an existing Auth takes as the present time.
class AuthTest : public ::testing::Test {
 protected:
  Json settings_ = password_settings("admin", "correct horse");
  ManualClock clock_;
  testing::TempDir dir_;

  // Each call opens a new Auth on the same directory; only the saved file carries state from one
  // to the next.
  std::unique_ptr<Auth> make(const Json& settings) { return std::make_unique<Auth>(settings, dir_.path(), clock_); }
  std::unique_ptr<Auth> make() { return make(settings_); }
  // Reads the disk anew on each call. A file that is missing or is not JSON makes the parser
  // throw, which fails the test.
  Json file() const {
    std::ifstream in(dir_.path() / kSessionsFileName);
    return Json::parse(in);
  }
  // A client without a proxy in between has the same value in both address fields.
  static ClientAddress direct(const std::string& ip) { return {ip, ip, "direct"}; }

  // The refusal of a login attempt: message and status.
  static std::pair<std::string, Json> refusal(Auth& auth, const std::string& user, const std::string& password,
                                              const std::string& ip) {
    const ClientAddress client = direct(ip);
    try {
      // The null Json is the remember option left unset. Exceptions other than LoginRefused pass
      // through and fail the test.
      auth.login(user, password, ip, kBrowserAgent, &client, Json());
    } catch (const LoginRefused& e) {
      return {e.message(), Json::parse(e.login_status_json)};
    }
    // FAIL would return without a value, which a function with a result cannot do. The failure is
    // recorded and an empty pair is returned instead.
    ADD_FAILURE() << "login of " << user << " from " << ip << " succeeded";
    return {};
  }
};

TEST_F(AuthTest, FailedLoginsCountPerAddressAndTheFifthBlocksAndSignsThatAddressOut) {
  auto auth = make();
  const ClientAddress a = direct("192.0.2.10");
  const ClientAddress b = direct("192.0.2.11");
  const auto session_a = auth->login("admin", "correct horse", a.ip, kBrowserAgent, &a, Json());
  // The second address is the control: it must keep its session when the first one is blocked.
  const auto session_b = auth->login("admin", "correct horse", b.ip, kBrowserAgent, &b, Json());

  // The answers count down 4, 3, 2, 1. The second attempt has the wrong name, and the count goes
  // on without a gap.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    // A wrong user name with the right password counts like a wrong password.
    auto [message, status] = refusal(*auth, attempt == 2 ? "root" : "admin", attempt == 2 ? "correct horse" : "x", a.ip);
    EXPECT_EQ(message, kWrong);
    EXPECT_EQ(status, (Json{{"attemptsRemaining", 5 - attempt}, {"attemptLimit", 5}, {"blocked", false}}));
  }
  // Failures alone do not end a session of that address; only the block does.
  EXPECT_TRUE(auth->is_live(session_a.token));

  auto [message, status] = refusal(*auth, "admin", "x", a.ip);
  EXPECT_EQ(message, kBlockedMessage);
  EXPECT_EQ(status, (Json{{"attemptsRemaining", 0}, {"attemptLimit", 5}, {"blocked", true}}));
  EXPECT_FALSE(auth->is_live(session_a.token));
  EXPECT_TRUE(auth->is_live(session_b.token));
  EXPECT_FALSE(auth->permitted("192.0.2.10"));
  EXPECT_FALSE(auth->permitted("::ffff:192.0.2.10"));  // the same address

  // Even the right password is refused now, and the block is on disk for the other process.
  EXPECT_EQ(refusal(*auth, "admin", "correct horse", a.ip).first, kBlockedMessage);
  const Json saved = file();
  // The refused login with the right password was not added to the count, which stays at five.
  EXPECT_EQ(saved["autoBlocks"]["192.0.2.10"]["attempts"], 5);
  // Exact equality works because the manual clock has not moved since the block.
  EXPECT_EQ(saved["autoBlocks"]["192.0.2.10"]["blockedAt"], clock_.now());
  // Only the session of the second address is left in the file.
  EXPECT_EQ(saved["sessions"].size(), 1u);

  // Unblocking from the desktop clears the block and the count.
  auth->manage(Json{{"action", "unblock"}, {"ip", "192.0.2.10"}});
  // The full five attempts are back. Had the old count stayed, the next mistake would block the
  // address again at once.
  EXPECT_EQ(auth->login_status(a.ip)["attemptsRemaining"], 5);
  EXPECT_NO_THROW(auth->login("admin", "correct horse", a.ip, kBrowserAgent, &a, Json()));
}

TEST_F(AuthTest, SuccessClearsTheCountAndCountsHaveNoTimeWindow) {
  auto auth = make();
  const ClientAddress a = direct("2001:db8::7");
  // The four failures are spread over 120 days and still add up, leaving one attempt.
  for (int i = 0; i < 4; ++i) {
    refusal(*auth, "admin", "x", a.ip);
    clock_.advance(std::chrono::hours(24 * 30));
  }
  EXPECT_EQ(auth->login_status(a.ip)["attemptsRemaining"], 1);
  auth->login("admin", "correct horse", a.ip, kBrowserAgent, &a, Json());
  EXPECT_EQ(auth->login_status(a.ip)["attemptsRemaining"], 5);
  // The entry is erased, not set to zero, so the file does not collect addresses that have signed
  // in.
  EXPECT_FALSE(file()["failures"].contains("2001:db8::7"));
}

TEST_F(AuthTest, ParallelLoginsFromOneAddressAreCheckedInTurnsAndTheBlockAnswersAlike) {
  // A slower key derivation, so that the whole burst is waiting before the first check ends.
  auto auth = make(password_settings("admin", "correct horse", 100000));
  const std::string ip = "192.0.2.20";
  constexpr int kBurst = 40;
  // All slots exist before the threads start, and each thread writes only its own, so the answers
  // need no lock. The extra slot is for the login with the right password.
  std::vector<std::pair<std::string, Json>> answers(kBurst + 1);
  std::atomic<int> started = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kBurst; ++i) {
    threads.emplace_back([&, i] {
      // Counted before the login call, so the main thread can tell that the whole burst is under
      // way.
      ++started;
      answers[i] = refusal(*auth, "admin", "guess " + std::to_string(i), ip);
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Waits until all threads run and at least one failure is counted. The deadline lets a stuck
  // login end the wait.
  while ((started < kBurst || auth->login_status(ip)["attemptsRemaining"] == 5) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  // The right password arrives while the guesses are still queued.
  threads.emplace_back([&] { answers[kBurst] = refusal(*auth, "admin", "correct horse", ip); });
  // Joining makes the threads' answers visible here, so nothing may read them earlier.
  for (auto& thread : threads) thread.join();

  const Json blocked = {{"attemptsRemaining", 0}, {"attemptLimit", 5}, {"blocked", true}};
  int wrong = 0;
  for (int i = 0; i < kBurst; ++i) {
    // Which guesses are checked first depends on scheduling, so the answers are counted and not
    // expected at fixed indexes.
    if (answers[i].first == kWrong) {
      ++wrong;
    } else {
      EXPECT_EQ(answers[i], std::pair(std::string(kBlockedMessage), blocked)) << i;
    }
  }
  // The fifth wrong guess is already answered as blocked. That leaves four plain refusals and 36
  // answers that must be identical.
  EXPECT_EQ(wrong, 4);
  // The right password gets the very answer the queued guesses got, so a burst cannot reveal that
  // it was right.
  EXPECT_EQ(answers[kBurst], std::pair(std::string(kBlockedMessage), blocked));
  const Json saved = file();
  EXPECT_EQ(saved["failures"][ip], 5);  // only five guesses were ever checked
  EXPECT_EQ(saved["autoBlocks"][ip]["attempts"], 5);
}

TEST_F(AuthTest, FailedLoginsCountAndBlockEvenWhenTheyCannotBeSaved) {
  auto auth = make();
  const std::string ip = "192.0.2.21";
  const auto path = dir_.path() / kSessionsFileName;
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);  // reading and replacing the file fail
  // The count goes down although no save succeeds, so a full or broken disk does not grant
  // unlimited guesses.
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(refusal(*auth, "admin", "x", ip).second["attemptsRemaining"], 5 - i);
  EXPECT_EQ(refusal(*auth, "admin", "x", ip).first, kBlockedMessage);
  EXPECT_EQ(refusal(*auth, "admin", "correct horse", ip).first, kBlockedMessage);

  std::filesystem::remove(path);
  refusal(*auth, "admin", "x", "192.0.2.22");  // the next save writes what was kept in memory
  EXPECT_EQ(file()["autoBlocks"][ip]["attempts"], 5);
}

TEST_F(AuthTest, FailureCountsAreBoundedForgettingTheLeastRecent) {
  // Without a directory nothing is written to disk, which keeps the thousands of logins below in
  // memory.
  Auth auth(settings_, std::nullopt, clock_);
  const std::string blocked = "198.51.100.1";
  for (int i = 0; i < kMaxFailedLogins; ++i) refusal(auth, "admin", "x", blocked);
  // Spreads the index over the last two parts of the address: 300 becomes 10.0.1.44.
  auto address = [](std::size_t i) { return "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256); };
  const std::size_t total = kMaxFailureRecords + 2;
  for (std::size_t i = 0; i < total; ++i) {
    // Gives each failure its own time, so that there is one definite order from oldest to newest.
    clock_.advance(1s);
    refusal(auth, "admin", "x", address(i));
  }
  // Together with the blocked address, three addresses more than the maximum have failed. The
  // three forgotten are 0, 1 and 2, not the blocked one, although its failures are the oldest.
  for (std::size_t i : {0, 1, 2}) EXPECT_EQ(auth.login_status(address(i))["attemptsRemaining"], 5) << i;
  for (std::size_t i : {std::size_t{3}, total - 1}) EXPECT_EQ(auth.login_status(address(i))["attemptsRemaining"], 4) << i;
  // A block must outlast the trimming; otherwise failures from many other addresses would lift it.
  EXPECT_FALSE(auth.permitted(blocked));
}

TEST_F(AuthTest, PasswordlessModeStillIssuesSessionsAndCsrfTokens) {
  Json settings = settings_;
  settings["mode"] = "none";
  auto auth = make(settings);
  EXPECT_TRUE(auth->passwordless());
  const ClientAddress a = direct("192.0.2.1");
  // Any name and password will do in this mode, yet a full session is issued, so the later session
  // and CSRF checks have something to work on.
  const auto issued = auth->login("anyone", "anything", a.ip, kBrowserAgent, &a, Json());
  EXPECT_EQ(issued.token.size(), 43u);
  EXPECT_EQ(issued.session.csrf.size(), 43u);
  EXPECT_TRUE(auth->is_live(issued.token));
}

TEST_F(AuthTest, MalformedRememberIsInvalidInput) {
  auto auth = make();
  const ClientAddress a = direct("192.0.2.1");
  try {
    // The credentials are right, so only the remember value can be the cause. A string is not read
    // as true; it is refused as bad input and not as a failed login.
    auth->login("admin", "correct horse", a.ip, kBrowserAgent, &a, Json("yes"));
    FAIL();
  } catch (const InvalidInput& e) {
    EXPECT_EQ(e.message(), "记住密码选项格式不正确");
  }
}

TEST_F(AuthTest, LifetimesFollowDeviceRememberAndSessionHours) {
  struct Case {
    const char* name;
    int session_hours;
    const char* agent;
    // Unset and false are different: unset gives a persistent session, false gives one meant to
    // end with the browser.
    std::optional<bool> remember;
    double lifetime_hours;  // 0 = never expires
    bool persistent, trusted, remembered;
    // Unset means a cookie without an age, which the browser drops when it closes.
    std::optional<long long> cookie_age;
  };
  const Case cases[] = {
      {"ordinary", 12, kBrowserAgent, std::nullopt, 12, true, false, false, 12 * 3600},
      {"remembered", 12, kBrowserAgent, true, 168, true, false, true, 168 * 3600},
      {"browser lifetime", 12, kBrowserAgent, false, 12, false, false, false, std::nullopt},
      {"companion app", 12, kCompanionAgent, true, 0, true, true, false, kMaxCookieAge},
      {"sessionHours 0", 0, kBrowserAgent, std::nullopt, 0, true, false, false, kMaxCookieAge},
      {"long sessionHours", 87600, kBrowserAgent, std::nullopt, 87600, true, false, false, kMaxCookieAge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json settings = settings_;
    settings["sessionHours"] = c.session_hours;
    // A new Auth for each case, without a file, so no session or setting is carried over.
    Auth auth(settings, std::nullopt, clock_);
    const ClientAddress a = direct("192.0.2.1");
    const auto issued = auth.new_session(a.ip, c.agent, &a, c.remember);
    const SessionRecord& s = issued.session;
    // Zero is a marker for no expiry and not a time. Otherwise the hours are added to the current
    // time: 168 hours are 604800 seconds.
    EXPECT_EQ(s.expires, c.lifetime_hours == 0 ? 0 : clock_.now() + c.lifetime_hours * 3600);
    EXPECT_EQ(s.persistent, c.persistent);
    EXPECT_EQ(s.trusted_device, c.trusted);
    // The companion app asked to be remembered but is recorded only as trusted; its session has no
    // expiry that would need extending.
    EXPECT_EQ(s.remembered, c.remembered);
    // The 87600-hour case gets the same cookie age as a session without expiry, while its record
    // holds the full 315360000 seconds.
    EXPECT_EQ(auth.cookie_age(issued.token), c.cookie_age);
  }
}

TEST_F(AuthTest, SessionHoursOutsideTheRangeStopConstruction) {
  // -1 and 87601 lie just outside the range. The others are of the wrong type; true is among them
  // because it could otherwise pass as 1.
  for (const Json& value : {Json(-1), Json(87601), Json(1.5), Json("12"), Json(true)}) {
    Json settings = settings_;
    settings["sessionHours"] = value;
    try {
      Auth auth(settings, std::nullopt, clock_);
      // Records the failure and goes on, so one accepted value does not hide the results for the
      // rest.
      ADD_FAILURE() << value.dump();
    } catch (const InvalidInput& e) {
      EXPECT_EQ(e.message(), "登录有效期必须为 0–87600 的整数小时");
    }
  }
}

TEST_F(AuthTest, RememberedSessionSlidesAtMostOnceAMinuteAndExpiresUnused) {
  auto auth = make();
  const ClientAddress a = direct("192.0.2.1");
  const auto issued = auth->new_session(a.ip, kBrowserAgent, &a, true);
  const double created = clock_.now();

  clock_.advance(30s);
  // Use within the first minute leaves the expiry alone, which spares a file write on each
  // request.
  EXPECT_EQ(auth->get(issued.token, &a, kBrowserAgent)->expires, created + 168 * 3600);
  clock_.advance(std::chrono::hours(100));
  // The new expiry is counted from this use and not added to the old one. The line below checks
  // that it was saved as well.
  EXPECT_EQ(auth->get(issued.token, &a, kBrowserAgent)->expires, clock_.now() + 168 * 3600);
  EXPECT_EQ(file()["sessions"][Auth::key(issued.token)]["expires"], clock_.now() + 168 * 3600);

  // One hour more than the 168 hours granted at the last use.
  clock_.advance(std::chrono::hours(169));
  EXPECT_FALSE(auth->is_live(issued.token));
  // Zero tells the browser to drop the cookie, unlike the unset age of a browser-lifetime session.
  EXPECT_EQ(auth->cookie_age(issued.token), 0);
  EXPECT_FALSE(auth->get(issued.token, &a, kBrowserAgent));
  // By now the expired record has also left the file and is not just ignored.
  EXPECT_TRUE(file()["sessions"].empty());
}

TEST_F(AuthTest, LegacyRememberedRecordIsRecognisedByItsLifetime) {
  auto auth = make();
  const ClientAddress a = direct("192.0.2.1");
  const auto issued = auth->new_session(a.ip, kBrowserAgent, &a, true);
  // A record written before "remembered" existed.
  Json saved = file();
  saved["sessions"][Auth::key(issued.token)].erase("remembered");
  {
    std::ofstream out(dir_.path() / kSessionsFileName);
    out << python_json_dumps(saved, PythonJsonOptions{false, true, false});
  }
  // The first object still has the complete record in memory, so a second one is needed to read
  // the edited file.
  auto reloaded = make();
  clock_.advance(std::chrono::hours(2));
  // The record still has the 168-hour lifetime of a remembered session, which is all that marks it
  // now. The moved expiry shows that it was recognised.
  EXPECT_EQ(reloaded->get(issued.token, &a, kBrowserAgent)->expires, clock_.now() + 168 * 3600);
}

TEST_F(AuthTest, BrowserSessionIsUpgradedWhenTheCompanionAppPresentsIt) {
  auto auth = make();
  const ClientAddress a = direct("192.0.2.1");
  // Starts from the weakest kind of session, one that is not persistent, so each upgraded field
  // differs from its start or is shown to stay.
  const auto issued = auth->new_session(a.ip, kBrowserAgent, &a, false);
  const auto upgraded = auth->get(issued.token, &a, kCompanionAgent);
  ASSERT_TRUE(upgraded);
  EXPECT_TRUE(upgraded->trusted_device);
  // Zero again means no expiry; the twelve-hour or remembered limits no longer apply.
  EXPECT_EQ(upgraded->expires, 0);
  EXPECT_TRUE(upgraded->persistent);
  EXPECT_EQ(upgraded->remembered, false);
  // The upgrade is saved at once, so it is not lost in a restart.
  EXPECT_EQ(file()["sessions"][Auth::key(issued.token)]["trustedDevice"], true);
}

TEST_F(AuthTest, ClientChangesAreRecordedAndSavedOnlyWhenTheyMatter) {
  auto auth = make();
  const ClientAddress a = direct("192.0.2.1");
  const auto issued = auth->new_session(a.ip, kBrowserAgent, &a, std::nullopt);
  const std::string key = Auth::key(issued.token);

  clock_.advance(10s);
  // The request now comes through a proxy: the client's address and the connecting address differ.
  const ClientAddress moved{"198.51.100.4", "127.0.0.1", "forwarded"};
  const auto seen = auth->get(issued.token, &moved, "Other agent");
  EXPECT_EQ(seen->ip, "198.51.100.4");
  EXPECT_EQ(seen->last_seen, clock_.now());
  // Only ten seconds have passed, but a new address or source is saved without waiting for the
  // minute.
  EXPECT_EQ(file()["sessions"][key]["source"], "forwarded");

  clock_.advance(10s);
  auth->get(issued.token, &moved, "Third agent");
  // A new user agent alone is not worth a write so soon, so the file still has the agent from the
  // previous save.
  EXPECT_EQ(file()["sessions"][key]["userAgent"], "Other agent");  // nothing that matters changed

  // The user agent is kept to its first 512 characters.
  clock_.advance(61s);
  const std::string long_agent = std::string(600, 'x');
  EXPECT_EQ(auth->get(issued.token, &moved, long_agent)->user_agent.size(), 512u);
}

TEST_F(AuthTest, CredentialIdentityChangeSignsEveryoneOutAtTheNextStart) {
  const ClientAddress a = direct("192.0.2.1");
  // Declared outside the blocks so that they outlive the Auth objects, each of which is destroyed
  // before the next one opens the file.
  std::string token;
  std::string cookie;
  {
    auto auth = make();
    token = auth->new_session(a.ip, kBrowserAgent, &a, std::nullopt).token;
    cookie = auth->cookie_name();
    EXPECT_EQ(cookie.size(), std::string("vantry_session_").size() + 24);
  }
  {
    auto same = make();
    EXPECT_TRUE(same->is_live(token));
    EXPECT_EQ(same->cookie_name(), cookie);  // stable per installation
  }
  // Changing sessionHours alone keeps sessions; the user name, password or mode do not.
  Json hours = settings_;
  hours["sessionHours"] = 48;
  EXPECT_TRUE(make(hours)->is_live(token));

  Json renamed = settings_;
  renamed["username"] = "someone";
  auto changed = make(renamed);
  EXPECT_FALSE(changed->is_live(token));
  // The cookie name does not depend on the user name, so browsers keep sending the same cookie
  // after such a change.
  EXPECT_EQ(changed->cookie_name(), cookie);
  // Construction alone has rewritten the file: the new identity is stored and the old sessions are
  // gone, before anyone signs in.
  EXPECT_EQ(file()["identity"], credential_identity(renamed));
  EXPECT_TRUE(file()["sessions"].empty());
}

TEST_F(AuthTest, LegacyIdentityKeepsSessionsAndIsRewritten) {
  const ClientAddress a = direct("192.0.2.1");
  std::string token;
  {
    auto auth = make();
    token = auth->new_session(a.ip, kBrowserAgent, &a, std::nullopt).token;
  }
  Json saved = file();
  // Puts the older form of the identity for the same credentials into the file, as if an earlier
  // release had written it.
  saved["identity"] = legacy_credential_identity(settings_);
  {
    std::ofstream out(dir_.path() / kSessionsFileName);
    out << python_json_dumps(saved, PythonJsonOptions{false, true, false});
  }
  auto auth = make();
  EXPECT_TRUE(auth->is_live(token));
  // The old form is accepted as a match and replaced while the object is constructed. Without the
  // match, all sessions would have been dropped.
  EXPECT_EQ(file()["identity"], credential_identity(settings_));
}

TEST(CredentialIdentity, MatchesTheKnownAnswers) {
  std::string hash;
  for (int i = 0; i < 32; ++i) hash += "ab";
  // The user name is not ASCII, so key order, spacing and escaping all affect the hash. A change
  // to any of them gives a different identity, which would sign everyone out at the next start.
  const Json auth = {{"mode", "password"},       {"username", "管理员"},
                     {"algorithm", "pbkdf2-sha256"}, {"iterations", 1000},
                     {"salt", "00112233445566778899aabbccddeeff"},
                     {"hash", hash},
                     {"sessionHours", 24}};
  // Values produced by Python's json.dumps(sort_keys=True) and hashlib.
  EXPECT_EQ(credential_identity(auth), "c742873cd2227d6fdd9f5859a7b81ed74bd9faf1e0f3d5735ff11678d27a9a19");
  EXPECT_EQ(legacy_credential_identity(auth), "660e9a6b35c69bac10b3df86dc3c21a4cb2da0f2f1a6a6384801e8e758612393");
  // Missing settings also give a fixed identity and no error.
  EXPECT_EQ(credential_identity(Json::object()), "32a0e1d8e775a206b98c3b4ebe381fae7a62c5a767ed8765eacc672c21be5424");
}

TEST_F(AuthTest, FailedSaveOfANewSessionLeavesNothingHalfMade) {
  auto auth = make();
  const ClientAddress a = direct("192.0.2.1");
  const auto first = auth->new_session(a.ip, kBrowserAgent, &a, std::nullopt);
  // The file's place is taken by a directory: reading and replacing it fail.
  const auto path = dir_.path() / kSessionsFileName;
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  // The caller must see the failure; a token it got here would belong to a session that was never
  // saved.
  EXPECT_ANY_THROW(auth->new_session(a.ip, kBrowserAgent, &a, std::nullopt));
  {
    // The session table is shared state and is read under the object's lock. The inner block
    // releases the lock before the next login.
    std::lock_guard lock(auth->lock());
    // The session that could not be saved has been taken out of memory again, so only the first
    // one is left.
    EXPECT_EQ(auth->sessions().size(), 1u);
  }
  std::filesystem::remove(path);
  const auto second = auth->new_session(a.ip, kBrowserAgent, &a, std::nullopt);
  EXPECT_TRUE(auth->is_live(first.token));
  // Both sessions reach the file once it can be written, the first one from memory.
  EXPECT_EQ(file()["sessions"].size(), 2u);
  (void)second;
}

TEST_F(AuthTest, BlockedAddressCannotStartOrUseSessions) {
  auto auth = make();
  const ClientAddress a = direct("192.0.2.1");
  const auto issued = auth->new_session(a.ip, kBrowserAgent, &a, std::nullopt);
  Json policy = {{"blocklist", {"192.0.2.9"}}};
  auth->manage(Json{{"action", "save"}, {"policy", policy}});
  const ClientAddress blocked = direct("192.0.2.9");
  // It is the address presenting the token that is checked, not the one the session was created
  // from. The token itself is valid.
  EXPECT_FALSE(auth->get(issued.token, &blocked, kBrowserAgent));
  EXPECT_TRUE(auth->is_live(issued.token));  // the session stays stored
  try {
    auth->new_session(blocked.ip, kBrowserAgent, &blocked, std::nullopt);
    FAIL();
  } catch (const Refusal& e) {
    // Creating a session directly gives the general refusal, while the login call below answers
    // with the block message.
    EXPECT_EQ(e.message(), kForbiddenMessage);
  }
  EXPECT_EQ(refusal(*auth, "admin", "correct horse", blocked.ip).first, kBlockedMessage);
}

TEST_F(AuthTest, DeviceManagement) {
  auto auth = make();
  const ClientAddress a = direct("192.0.2.1");
  const ClientAddress b = direct("192.0.2.2");
  const auto s1 = auth->new_session(a.ip, kBrowserAgent, &a, std::nullopt);
  // The five-second steps give the sessions different times, which the order of the list depends
  // on.
  clock_.advance(5s);
  const auto s2 = auth->new_session(a.ip, kCompanionAgent, &a, std::nullopt);
  clock_.advance(5s);
  const auto s3 = auth->new_session(b.ip, kBrowserAgent, &b, std::nullopt);

  // A request without an action changes nothing and just returns the current state.
  Json listed = auth->manage(Json::object());
  ASSERT_EQ(listed["sessions"].size(), 3u);
  EXPECT_EQ(listed["sessions"][0]["id"], Auth::key(s3.token));  // most recent first
  // The list goes to a client, so the secret that guards each session's requests is left out.
  EXPECT_FALSE(listed["sessions"][0].contains("csrf"));
  EXPECT_EQ(listed["policy"], (Json{{"allowlistEnabled", false}, {"allowlist", Json::array()},
                                    {"blocklist", Json::array()}, {"trustedProxies", Json::array()}}));

  auth->manage(Json{{"action", "revoke"}, {"id", Auth::key(s3.token)}});
  EXPECT_FALSE(auth->is_live(s3.token));

  // Blocking by session id looks up the address of that session and adds it to the blocklist.
  Json blocked = auth->manage(Json{{"action", "block"}, {"id", Auth::key(s1.token)}});
  EXPECT_EQ(blocked["policy"]["blocklist"], Json::array({"192.0.2.1"}));
  // The two sessions of that address are dropped together and the third was revoked before, so
  // none remain.
  EXPECT_TRUE(blocked["sessions"].empty());
  EXPECT_FALSE(auth->is_live(s2.token));  // every session of that address

  // An allowlist drops sessions it no longer permits.
  const auto s4 = auth->new_session(b.ip, kBrowserAgent, &b, std::nullopt);
  auth->manage(Json{{"action", "save"}, {"policy", {{"allowlistEnabled", true}, {"allowlist", {" 192.0.2.3 "}}}}});
  EXPECT_FALSE(auth->is_live(s4.token));
  EXPECT_EQ(file()["policy"]["allowlist"], Json::array({"192.0.2.3"}));

  try {
    auth->manage(Json{{"action", "explode"}});
    FAIL();
  } catch (const InvalidInput& e) {
    EXPECT_EQ(e.message(), "未知设备管理操作");
  }
}

TEST(IpPolicy, ValidationMessages) {
  const std::string many = [] {
    Json list = Json::array();
    for (int i = 0; i < 257; ++i) list.push_back("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    return list.dump();
  }();
  // A list given as a plain string gets the message about the count. An address with a zone suffix
  // and a number are both refused as invalid addresses.
  const std::pair<Json, const char*> cases[] = {
      {Json::array(), "IP 访问规则格式不正确"},
      {{{"allowlistEnabled", "yes"}}, "IP 访问规则格式不正确"},
      {{{"blocklist", "10.0.0.1"}}, "IP 列表最多允许 256 个地址"},
      {{{"blocklist", Json::parse(many)}}, "IP 列表最多允许 256 个地址"},
      {{{"blocklist", {"10.0.0.300"}}}, "请填写有效的 IPv4 或 IPv6 地址，每行一个"},
      {{{"trustedProxies", {"fe80::1%eth0"}}}, "请填写有效的 IPv4 或 IPv6 地址，每行一个"},
      {{{"allowlist", {1}}}, "请填写有效的 IPv4 或 IPv6 地址，每行一个"},
      {{{"allowlistEnabled", true}}, "启用白名单前，请至少添加一个允许访问的 IP"},
  };
  for (const auto& [value, message] : cases) {
    try {
      validate_policy(value);
      ADD_FAILURE() << value.dump();
    } catch (const InvalidInput& e) {
      EXPECT_EQ(e.message(), message) << value.dump();
    }
  }
  const IpPolicy ok = validate_policy(
      Json{{"blocklist", {"2001:DB8:0:0::1", "2001:db8::1", "::ffff:10.0.0.1", " 10.0.0.1"}}});
  // Four entries become two: the IPv6 spellings are the same address, and the mapped form and the
  // padded one are both 10.0.0.1. The order of first appearance is kept.
  EXPECT_EQ(ok.blocklist, (std::vector<std::string>{"2001:db8::1", "10.0.0.1"}));
}

TEST_F(AuthTest, SessionsFilePolicyThatNoLongerValidatesStopsConstruction) {
  // Creates the sessions file to be edited; the returned object is destroyed at once.
  make();
  Json saved = file();
  // The allowlist is still empty, so this policy would let nobody in. The constructor must refuse
  // it instead of starting with the rules ignored.
  saved["policy"]["allowlistEnabled"] = true;
  {
    std::ofstream out(dir_.path() / kSessionsFileName);
    out << saved.dump();
  }
  try {
    make();
    FAIL();
  } catch (const InvalidInput& e) {
    EXPECT_EQ(e.message(), "启用白名单前，请至少添加一个允许访问的 IP");
  }
}

TEST_F(AuthTest, FileFormatIsOneLineWithAsciiEscapesAndPrivateMode) {
  auto auth = make();
  const ClientAddress a = direct("192.0.2.1");
  auth->new_session(a.ip, "浏览器", &a, std::nullopt);
  std::ifstream in(dir_.path() / kSessionsFileName);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_NE(text.find("\"userAgent\": \"\\u6d4f\\u89c8\\u5668\""), std::string::npos);
  // A reverse search limited to position 0 tests whether the text starts with this, so identity
  // has to be the first key.
  EXPECT_EQ(text.rfind("{\"identity\": ", 0), 0u);
  const auto mode = std::filesystem::status(dir_.path() / kSessionsFileName).permissions();
  // Comparing against all permission bits shows that group and others have no access, not merely
  // that the owner has.
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(AuthTest, TrustedDevicesSurviveAPasswordChange) {
  const ClientAddress a = direct("192.0.2.1");
  std::string phone, browser;
  {
    auto auth = make();
    phone = auth->new_session(a.ip, kCompanionAgent, &a, std::nullopt).token;
    // The browser is remembered, which makes its session long but not trusted. The test relies on
    // that difference.
    browser = auth->new_session(a.ip, kBrowserAgent, &a, true).token;
  }
  const Json changed = password_settings("admin", "a new password");

  // A failing publish puts the previous file back.
  const auto before = file();
  // The callback publishes the new settings and its exception reaches the caller. The sessions
  // file must then still fit the old password.
  EXPECT_THROW(Auth::preserve_trusted_on_password_change(settings_, changed, dir_.path(),
                                                         [] { throw std::runtime_error("disk full"); }, clock_),
               std::runtime_error);
  EXPECT_EQ(file(), before);

  bool published = false;
  Auth::preserve_trusted_on_password_change(settings_, changed, dir_.path(), [&] { published = true; }, clock_);
  EXPECT_TRUE(published);
  // Normally a changed password gives a new identity and drops all sessions at this point; the
  // call above has already moved the file to the new one.
  auto auth = make(changed);
  EXPECT_TRUE(auth->is_live(phone));
  // A password change is meant to sign browsers out, remembered ones too.
  EXPECT_FALSE(auth->is_live(browser));

  // The file now belongs to the new credentials: the old ones no longer match.
  try {
    // The same arguments as before, but the file no longer matches settings_. The callback does
    // nothing because the refusal should come first.
    Auth::preserve_trusted_on_password_change(settings_, changed, dir_.path(), [] {}, clock_);
    FAIL();
  } catch (const InvalidInput& e) {
    EXPECT_EQ(e.message(), kChangedMessage);
  }
}

TEST_F(AuthTest, DraftIdentityNamesTheGatewayInstallationAndUser) {
  auto auth = make();
  const std::string id = auth->draft_identity();
  EXPECT_EQ(id.size(), 64u);
  // A second object on the same directory gives the same value, so drafts saved under it are found
  // again after a restart.
  EXPECT_EQ(make()->draft_identity(), id);
  Json other = settings_;
  other["username"] = "other";
  EXPECT_NE(make(other)->draft_identity(), id);
}

// ---- Two processes over one file ---------------------------------------------------------------

// Runs in a child process started by the test below (skipped otherwise): opens its own Auth over
// the shared directory and performs one change.
TEST(SessionsFileChild, PerformsOneChange) {
  // Both variables are set only by run_child, so a normal run of all tests skips this one.
  const char* dir = std::getenv("PELORIN_AUTH_CHILD_DIR");
  const char* action = std::getenv("PELORIN_AUTH_CHILD_ACTION");
  if (!dir || !action) GTEST_SKIP() << "runs only as the child of TwoProcessesShareTheFile";
  const Json settings = password_settings("admin", "correct horse");
  Auth auth(settings, std::filesystem::path(dir));
  const ClientAddress c{"198.51.100.20", "198.51.100.20", "direct"};
  if (std::string(action) == "session") {
    // The prefix lets the parent find the token among the other lines the test framework prints.
    std::cout << "TOKEN=" << auth.new_session(c.ip, kBrowserAgent, &c, std::nullopt).token << "\n";
  } else if (std::string(action) == "fail") {
    try {
      // The refusal is expected and is caught so that the child exits successfully. What matters
      // is the failure it leaves in the file.
      auth.login("admin", "wrong", c.ip, kBrowserAgent, &c, Json());
    } catch (const LoginRefused&) {
    }
  }
}

// Runs one change in a separate process and returns the token it printed, or an empty string for
// an action that prints none.
std::string run_child(const std::filesystem::path& dir, const char* action) {
  ProcessOptions options;
  // Resolves to the path of the running test binary, so the child is the same build; the filter
  // limits it to the one test.
  options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=SessionsFileChild.PerformsOneChange"};
  options.env["PELORIN_AUTH_CHILD_DIR"] = dir.string();
  options.env["PELORIN_AUTH_CHILD_ACTION"] = std::string(action);
  options.timeout = std::chrono::seconds(30);
  const ProcessResult result = run_process(options);
  // A failing child also fails this test, and its output is shown, since it would be lost
  // otherwise.
  EXPECT_TRUE(result.ok()) << result.out << result.err;
  const auto at = result.out.find("TOKEN=");
  // Skips the six characters of the prefix and takes the 43 of the token, which leaves out the
  // line end and what follows. A change in token length must be made here too.
  return at == std::string::npos ? std::string() : result.out.substr(at + 6, 43);
}

TEST_F(AuthTest, TwoProcessesShareTheFileAndMergeTheirChanges) {
  Auth gateway(settings_, dir_.path());  // the system clock, like the child's
  const ClientAddress a = direct("192.0.2.1");
  const auto mine = gateway.new_session(a.ip, kBrowserAgent, &a, std::nullopt);

  // The other process adds a session and counts a failed login while this object holds its state.
  const std::string theirs = run_child(dir_.path(), "session");
  // Stops here if the child returned no token, because the checks below would then be about an
  // empty string.
  ASSERT_EQ(theirs.size(), 43u);
  run_child(dir_.path(), "fail");
  EXPECT_FALSE(gateway.is_live(theirs));  // not seen until the next save

  // This object's next change meets the conflict: it merges onto the file instead of failing.
  const auto another = gateway.new_session(a.ip, kBrowserAgent, &a, std::nullopt);
  // The merge works in both directions: this object learns the child's session, and the file keeps
  // the sessions of both.
  EXPECT_TRUE(gateway.is_live(theirs));
  EXPECT_TRUE(gateway.is_live(mine.token));
  EXPECT_TRUE(gateway.is_live(another.token));
  // The child's one failed login now counts here as well, leaving four of five attempts.
  EXPECT_EQ(gateway.login_status("198.51.100.20")["attemptsRemaining"], 4);
  EXPECT_EQ(file()["sessions"].size(), 3u);
  EXPECT_EQ(file()["failures"]["198.51.100.20"], 1);

  // And the file stays writable for both: the child's next change keeps ours.
  run_child(dir_.path(), "session");
  // Three sessions and the child's new one. This object has not read the file since, so its own
  // view is out of date again.
  EXPECT_EQ(file()["sessions"].size(), 4u);
  gateway.logout(mine.token);
  // Only the session that signed out is gone. Had the logout written this object's older view, the
  // child's latest session would be lost too and two would remain.
  EXPECT_EQ(file()["sessions"].size(), 3u);
}

}  // namespace
}  // namespace pelorin::auth
