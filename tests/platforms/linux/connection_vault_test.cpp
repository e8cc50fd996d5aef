// The connection vault against a real Secret Service: each test process starts its own session
// bus with gnome-keyring-daemon in a temporary home, its login keyring unlocked with a known
// password, so no desktop session (and no root-only setup) is needed.
#include "features/accounts/connection_vault.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "core/json_file.hpp"
#include "core/process.hpp"
#include "platforms/credential_store.hpp"

namespace fs = std::filesystem;
using namespace pelorin;
using namespace pelorin::accounts;

namespace {

// Exercises the vault end to end and checks its answers against the index file and the credential
// store. One keyring session serves the whole fixture suite: its bus address goes into the
// environment before any test calls the vault, while each test gets two fresh data directories.
// The last test stands outside that fixture and runs its body in a child process whose bus address
// leads nowhere. Directories from this helper have unique names, so runs side by side do not
// collide.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "pelorin-vault-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

template <class Condition>
bool poll_until(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a zero limit,
  // and a wait can overrun by about one 10 ms sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// dbus-run-session running gnome-keyring-daemon until this process ends or stop() is called.
class KeyringSession {
 public:
  KeyringSession() : dir_(make_temp_dir()) {
    for (const char* sub : {"home", "data", "config", "run"}) fs::create_directories(dir_ / sub);
    // The XDG rules ask for a runtime directory that only its owner can access.
    fs::permissions(dir_ / "run", fs::perms::owner_all);
    // The address is written to bus.tmp and then renamed, so whoever waits for bus never reads a
    // half-written line. The loop then keeps the session alive, checking every 0.2 s; once the
    // shell ends, dbus-run-session takes the bus down with it.
    const std::string script =
        "gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>\"$D/keyring.log\" || exit 1\n"
        "printf '%s\\n' \"$DBUS_SESSION_BUS_ADDRESS\" > \"$D/bus.tmp\" && mv \"$D/bus.tmp\" \"$D/bus\"\n"
        "while kill -0 \"$P\" 2>/dev/null && [ ! -e \"$D/stop\" ]; do sleep 0.2; done\n";
    ProcessOptions options;
    options.argv = std::vector<std::string>{"dbus-run-session", "--", "sh", "-c", script};
    // P is the test process itself, which the script's loop watches, so the session ends even when
    // the destructor never runs.
    options.env = {{"D", dir_.string()},
                   {"P", std::to_string(::getpid())},
                   {"HOME", (dir_ / "home").string()},
                   {"XDG_DATA_HOME", (dir_ / "data").string()},
                   {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                   {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
                   {"DISPLAY", std::nullopt},
                   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    options.stdin_data = "test keyring password";  // unlocks (and creates) the login keyring
    pid_ = spawn_detached(options, dir_ / "session.log");
    // If the daemon fails to start, the script exits before bus exists, which shows here only as
    // the full 20 second wait followed by the throw.
    if (!poll_until([&] { return fs::exists(dir_ / "bus"); }, std::chrono::seconds(20))) {
      throw std::runtime_error("the keyring session did not start");
    }
    std::ifstream in(dir_ / "bus");
    std::getline(in, address_);
  }
  ~KeyringSession() {
    // Creating the stop file ends the script's loop at its next check. The directory must outlive
    // that check, so it is removed last.
    std::ofstream(dir_ / "stop").put('\n');
    // The result is ignored because SIGTERM follows either way; the negative pid addresses the
    // whole process group, not just the one process.
    poll_until([&] { return ::kill(pid_, 0) != 0; }, std::chrono::seconds(2));
    ::kill(-pid_, SIGTERM);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  const std::string& address() const { return address_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  std::string address_;
};

class ConnectionVaultTest : public ::testing::Test {
 protected:
  // Runs once before the suite's first test. The session is held in a static pointer because
  // GoogleTest builds a new fixture object for each test.
  static void SetUpTestSuite() {
    session_ = new KeyringSession();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", session_->address().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(data_dir_, ignored);
    fs::remove_all(other_dir_, ignored);
  }

  static KeyringSession* session_;
  // The initialisers run for every fixture object, so no test sees an index left by another.
  fs::path data_dir_ = make_temp_dir();
  fs::path other_dir_ = make_temp_dir();
  ConnectionVault vault_;
};

KeyringSession* ConnectionVaultTest::session_ = nullptr;

// The steps share one connection and build on each other, so their order matters: the third adds a
// token to the password and passphrase already saved, and the fourth, clearing with p2, must drop
// all three old values.
TEST_F(ConnectionVaultTest, ReadSaveClearAndOverlayRules) {
  const struct {
    const char* step;
    Json changes;
    Json expected;  // what read answers afterwards
    // Expected of both the index line and the store entry, which must appear and disappear
    // together.
    bool indexed;
  } steps[] = {
      {"first save", {{"password", "p1"}}, {{"password", "p1"}}, true},
      {"a passphrase keeps the password", {{"passphrase", "短语 pp"}}, {{"password", "p1"}, {"passphrase", "短语 pp"}}, true},
      {"an empty text leaves a field as it was", {{"password", ""}, {"tunnelToken", "tok"}},
       {{"password", "p1"}, {"passphrase", "短语 pp"}, {"tunnelToken", "tok"}}, true},
      {"clear with a new password keeps only it", {{"clear", true}, {"password", "p2"}}, {{"password", "p2"}}, true},
      {"clear false overlays", {{"clear", false}, {"passphrase", "x"}}, {{"password", "p2"}, {"passphrase", "x"}}, true},
      {"clear alone deletes the entry and the index line", {{"clear", true}}, Json::object(), false},
      {"clear of an unknown connection does nothing", {{"clear", true}}, Json::object(), false},
      {"clear with only empty fields leaves nothing", {{"clear", true}, {"password", ""}}, Json::object(), false},
  };
  const std::string service = ConnectionVault::service_name(data_dir_);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    vault_.save(data_dir_, "ssh-1", step.changes);
    EXPECT_EQ(vault_.read(data_dir_, "ssh-1"), step.expected);
    // The empty fallback lets a step pass when no index file exists.
    const Json index = read_json(data_dir_ / "connection-vault.json", Json::object());
    EXPECT_EQ(index.contains("ssh-1"), step.indexed);
    EXPECT_EQ(platforms::credential_read(service, "ssh-1").has_value(), step.indexed);
  }
  // Secrets never reach our files.
  vault_.save(data_dir_, "ssh-1", {{"password", "hunter2-secret"}});
  std::ifstream index_file(data_dir_ / "connection-vault.json");
  const std::string index_text((std::istreambuf_iterator<char>(index_file)), {});
  EXPECT_EQ(index_text.find("hunter2-secret"), std::string::npos);
  // The index holds only the connection id mapped to true, with no field names or values.
  EXPECT_EQ(Json::parse(index_text), Json({{"ssh-1", true}}));
  // Masking with perms::all leaves out the set-id and sticky bits; the rest must be exactly 0600.
  EXPECT_EQ(fs::status(data_dir_ / "connection-vault.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConnectionVaultTest, DataDirectoriesNeverShareEntriesAndUnindexedReadsSkipTheStore) {
  EXPECT_NE(ConnectionVault::service_name(data_dir_), ConnectionVault::service_name(other_dir_));
  // Both spellings name the same directory although sub does not exist, so the service name must
  // not depend on how the path is written.
  EXPECT_EQ(ConnectionVault::service_name(data_dir_), ConnectionVault::service_name(data_dir_ / "." / "sub" / ".."));
  // The prefix has 16 characters, so the whole name has 40.
  EXPECT_EQ(ConnectionVault::service_name(data_dir_).size(), std::string("pelorin-gateway.").size() + 24);
  // The same connection id is used in both directories, so only the service name keeps the two
  // entries apart.
  vault_.save(data_dir_, "tunnel", {{"tunnelToken", "a"}});
  vault_.save(other_dir_, "tunnel", {{"tunnelToken", "b"}});
  EXPECT_EQ(vault_.read(data_dir_, "tunnel"), Json({{"tunnelToken", "a"}}));
  EXPECT_EQ(vault_.read(other_dir_, "tunnel"), Json({{"tunnelToken", "b"}}));

  // An entry the index does not name is not read.
  platforms::credential_write(ConnectionVault::service_name(data_dir_), "stray", "stray", R"({"password":"x"})");
  EXPECT_EQ(vault_.read(data_dir_, "stray"), Json::object());
  // A stored entry that is not ours to parse is a read failure, not an empty answer.
  write_json(data_dir_ / "connection-vault.json", {{"tunnel", true}, {"stray", true}});
  platforms::credential_write(ConnectionVault::service_name(data_dir_), "stray", "stray", "not json");
  try {
    // The index now names stray, so this read does reach the store and meets the text that is not
    // JSON.
    vault_.read(data_dir_, "stray");
    FAIL() << "read a broken entry";
  } catch (const Failure& e) {
    EXPECT_EQ(e.message(), "无法读取连接凭据，请解锁系统凭据存储后重试。");
  }
}

TEST_F(ConnectionVaultTest, MalformedChangesAreRefusedBeforeTheStore) {
  const std::string longest(16384, 'x');
  // Each character takes three bytes in UTF-8, so this value is 16384 characters but 49152 bytes.
  // Its acceptance shows that the limit counts characters; one more than 16384 is refused below.
  std::string longest_wide;
  for (int i = 0; i < 16384; ++i) longest_wide += "密";
  vault_.save(data_dir_, "ok", {{"password", longest}, {"passphrase", longest_wide}});
  EXPECT_EQ(vault_.read(data_dir_, "ok")["passphrase"], longest_wide);

  // The string with a NUL is built with an explicit length of 3, since a plain literal would end
  // at "a". The number 1 is refused for clear even beside a valid password, so only a real boolean
  // will do.
  const struct {
    Json changes;
    const char* text;
  } refused[] = {
      {Json::array({"password"}), "连接凭据格式不正确"},
      {"password", "连接凭据格式不正确"},
      {{{"user", "me"}}, "连接凭据格式不正确"},
      {{{"password", 5}}, "连接凭据格式不正确"},
      {{{"password", nullptr}}, "连接凭据格式不正确"},
      {{{"password", std::string("a\0b", 3)}}, "连接凭据格式不正确"},
      {{{"password", longest + "x"}}, "连接凭据格式不正确"},
      {{{"clear", "yes"}}, "清除凭据开关格式不正确"},
      {{{"clear", 1}, {"password", "p"}}, "清除凭据开关格式不正确"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.changes.dump());
    try {
      vault_.save(data_dir_, "bad", c.changes);
      // ADD_FAILURE does not leave the function, so the remaining cases still run.
      ADD_FAILURE() << "saved";
    } catch (const InvalidInput& e) {
      EXPECT_EQ(e.message(), c.text);
    }
  }
  EXPECT_EQ(vault_.read(data_dir_, "bad"), Json::object());
}

// Without a session bus there is no Secret Service and no file fallback. The check runs in a fresh
// process, since a process that reached a bus keeps its connection.
TEST(ConnectionVaultUnavailable, AnswersTheUnavailableTextAndWritesNothing) {
  // The threadsafe style starts the test binary again for the child instead of only forking, which
  // gives the fresh process needed here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child counts mismatches and exits with that count, so only a run without any gives the
  // expected code 0.
  EXPECT_EXIT(
      {
        const fs::path data_dir = make_temp_dir();
        write_json(data_dir / "connection-vault.json", {{"indexed", true}});
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (data_dir / "no-bus").string()).c_str(), 1);
        ::unsetenv("DISPLAY");
        ConnectionVault vault;
        const char* unavailable = "系统凭据存储不可用，请解锁钥匙串或启用 Secret Service；不会明文保存密码。";
        int failures = 0;
        if (vault.read(data_dir, "unindexed") != Json::object()) ++failures;  // the store is not needed
        for (int i = 0; i < 2; ++i) {
          // The first pass reads an indexed connection and the second saves a new one. Both must
          // throw: the increment after them is reached only when a call returns normally.
          try {
            if (i == 0) vault.read(data_dir, "indexed");
            if (i == 1) vault.save(data_dir, "new", {{"password", "p"}});
            ++failures;
          } catch (const Failure& e) {
            if (e.message() != unavailable) ++failures;
          }
        }
        // Nothing was written instead.
        if (read_json(data_dir / "connection-vault.json", Json()) != Json({{"indexed", true}})) ++failures;
        if (std::distance(fs::directory_iterator(data_dir), fs::directory_iterator()) != 1) ++failures;
        fs::remove_all(data_dir);
        std::_Exit(failures);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
