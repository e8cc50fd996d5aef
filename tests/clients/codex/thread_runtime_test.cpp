/*
 * Checks the creation, forking and reading back of threads through a runtime process, and the
 * quoting of the trust key path. The fixture points the options at a fake executable, and a test
 * changes its behaviour through the SCHEMA environment variable or a scenario. After the call, a
 * test looks at the result or the exception type and, where it matters, at the requests the fake
 * recorded. The two exception types tell a failure where nothing was created from one where a
 * thread may exist.
 */
#include "clients/codex/thread_runtime.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "../../fakes/fake_codex_harness.hpp"
#include "core/uuid.hpp"

namespace pelorin::codex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The key path read back the way the configuration writer reads it: dot-separated keys, each
// bare or a JSON string.
std::vector<std::string> split_key_path(const std::string& text) {
  std::vector<std::string> keys;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '"') {
      // A backslash skips two characters, so an escaped quote does not end the key. In "a\"b" the
      // scan goes 1, 2, 4, 5 and stops at the last quote; Json::parse then undoes the escapes.
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      keys.push_back(Json::parse(text.substr(i, end + 1 - i)).get<std::string>());
      i = end + 1;
    } else {
      // With no further dot, find returns npos and the minimum clamps it to the end of the text.
      const std::size_t end = std::min(text.find('.', i), text.size());
      keys.push_back(text.substr(i, end - i));
      i = end;
    }
    if (i < text.size()) {
      // A bare key stops at a dot or at the end, so this can be reached only after a quoted key.
      if (text[i] != '.') throw std::runtime_error("stray text after a key in " + text);
      ++i;
    }
  }
  return keys;
}

TEST(TrustKeyPath, NoDirectoryNameChangesWhichKeyIsWritten) {
  const std::vector<std::string> directories = {
      "/home/me/plain",
      "/home/me/dotted.name/v1.2",
      "/home/me/\"quoted\"",
      "/home/me/a\".trust_level.\"b",
      "/home/me/[brackets]/[[x]]",
      "/home/me/line\nbreak",
      "/home/me/back\\slash\\",
      "/home/me/项目 目录",
      "C:\\Users\\me\\proj",
      "/home/me/tab\tand\x01control",
  };
  for (const auto& directory : directories) {
    SCOPED_TRACE(directory);
    const std::string key = trust_key_path(directory);
    // Reading back exactly three keys proves that dots, quotes and brackets in the directory
    // stayed inside the middle key.
    EXPECT_EQ(split_key_path(key), (std::vector<std::string>{"projects", directory, "trust_level"}));
    EXPECT_EQ(key.find('\n'), std::string::npos);
  }
}

class ThreadRuntimeTest : public ::testing::Test {
 protected:
  ThreadRuntimeTest() {
    fs::create_directories(work());
    // The extra script line hands SCHEMA to the fake when it is non-empty, so a test can switch
    // schemas with setenv after the fixture is built.
    const fs::path script = codex_.executable("[ -n \"$SCHEMA\" ] && export FAKE_CODEX_SCHEMA=\"$SCHEMA\"\n");
    options_.executable = script;
    options_.codex_home = codex_.codex_home();
    options_.cwd = work();
    // Bounds the wait in the test whose answer hangs.
    options_.timing.request = 2s;
  }
  // The environment belongs to the whole process, so a value left behind would reach the next
  // test.
  ~ThreadRuntimeTest() override { ::unsetenv("SCHEMA"); }

  fs::path work() const { return codex_.codex_home().parent_path() / "work"; }

  fakes::FakeCodex codex_;
  ThreadRuntime::Options options_;
};

TEST_F(ThreadRuntimeTest, CreatesANamedThreadAndStopsTheRuntime) {
  std::string started;
  const std::string id = create_empty(options_, {.cwd = work(), .title = "Plan"},
                                      [&](const std::string& value) { started = value; });
  EXPECT_TRUE(is_thread_id(id));
  EXPECT_EQ(started, id);
  EXPECT_EQ(codex_.requests("thread/start"), 1U);
  // An empty thread is created without starting a turn.
  EXPECT_EQ(codex_.requests("turn/start"), 0U);
  const auto requests = codex_.events("request");
  ASSERT_GE(requests.size(), 4U);
  EXPECT_EQ(requests[0]["method"], "initialize");
  EXPECT_EQ(requests[0]["params"]["clientInfo"], (Json{{"name", "vantry"}, {"version", "0.2"}}));
  EXPECT_EQ(requests[1]["method"], "initialized");
  EXPECT_EQ(read_thread(options_, id)["name"], "Plan");
}

TEST_F(ThreadRuntimeTest, AnOldRuntimeIsRefusedBeforeAnythingIsCreated) {
  ::setenv("SCHEMA", "old", 1);
  EXPECT_THROW(create_empty(options_, {.cwd = work(), .title = "t", .project_name = "p", .project_required = true}),
               CreationUnavailable);
  ForkRequest fork{.source = "00000000-0000-4000-8000-000000000001", .turn_id = "t1", .cwd = work(),
                   .title = "f", .provider = "openai"};
  EXPECT_THROW(fork_copy(options_, fork), ForkUnavailable);
  ::setenv("SCHEMA", "fail", 1);
  EXPECT_THROW(fork_copy(options_, fork), ForkUnavailable);
  // The sum covers all three refused calls above, so neither a creation nor a fork was sent before
  // the refusal.
  EXPECT_EQ(codex_.requests("thread/start") + codex_.requests("thread/fork"), 0U);
}

TEST_F(ThreadRuntimeTest, FailuresSayWhetherAThreadMayExist) {
  // No answer after thread/start: the thread may exist.
  codex_.set_scenario({{"answers", {{"thread/name/set", {{"hang", true}}}}}});
  try {
    create_empty(options_, {.cwd = work(), .title = "t"});
    FAIL() << "a lost answer succeeded";
  } catch (const CreationUnavailable&) {
    // This handler stands first so that the "nothing created" outcome fails the test by name
    // instead of passing as a general creation error.
    FAIL() << "a lost answer after thread/start was taken as nothing created";
  } catch (const CreationError& e) {
    EXPECT_EQ(e.message(), runtime_text::kTimedOut);
  }
  // The runtime's own error text reaches the phone.
  codex_.set_scenario({{"answers", {{"thread/start", {{"error", {{"code", 1}, {"message", "no room"}}}}}}}});
  try {
    create_empty(options_, {.cwd = work(), .title = "t"});
    FAIL();
  } catch (const CreationError& e) {
    EXPECT_EQ(e.message(), "no room");
  }
  // Neither a runtime nor a directory: nothing can have happened.
  ThreadRuntime::Options missing = options_;
  missing.cwd = work() / "gone";
  EXPECT_THROW(create_empty(missing, {.cwd = missing.cwd, .title = "t"}), CreationUnavailable);
  // The request now names an existing directory, but there is no executable to start.
  missing.executable.reset();
  EXPECT_THROW(create_empty(missing, {.cwd = work(), .title = "t"}), CreationUnavailable);
}

TEST_F(ThreadRuntimeTest, AForkMustLandOnTheRequestedTurn) {
  ForkRequest fork{.source = "00000000-0000-4000-8000-000000000001", .turn_id = "t1", .cwd = work(),
                   .title = "Chat · 分支", .provider = "openai", .settings = {{"modelProvider", "openai"}}};
  const std::string child = fork_copy(options_, fork);
  EXPECT_TRUE(is_thread_id(child));
  EXPECT_EQ(read_thread(options_, child)["name"], "Chat · 分支");
  // The fake now returns a thread whose single turn is t0 while the fork asked for t1, so the
  // answer must be rejected although a child id came back.
  codex_.set_scenario({{"answers", {{"thread/fork", {{"result", {{"thread", {{"id", "00000000-0000-4000-8000-000000000009"},
                                                                            {"turns", {{{"id", "t0"}}}}}},
                                                                 {"modelProvider", "openai"}}}}}}}});
  try {
    fork_copy(options_, fork);
    FAIL();
  } catch (const CreationError& e) {
    EXPECT_EQ(e.message(), runtime_text::kForkPosition);
  }
}

}  // namespace
}  // namespace pelorin::codex
