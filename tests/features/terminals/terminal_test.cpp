/*
 * Drives real /bin/sh sessions on a pseudo-terminal, directly and through TerminalManager, and
 * then tests path completion and the cutting of long output on their own. Typed text is echoed, so
 * many commands print a computed marker such as mark-$((40+2)): the result mark-42 can come only
 * from the shell. Waiting for a marker also tells a test that the commands before it have
 * finished, which makes the order of the writes matter.
 */
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/failure.hpp"
#include "features/terminals/path_completion.hpp"
#include "features/terminals/pty_terminal.hpp"
#include "features/terminals/state_chunks.hpp"
#include "features/terminals/terminal_manager.hpp"
#include "terminal_fixture.hpp"

namespace pelorin::terminals {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace test_fixture;

// The manager tests pass an empty root because the directory is given to open_session() instead.
// The clock stays null except in the idle test, which moves time by hand.
PtyOptions sh_options(const std::string& root, Clock* clock = nullptr) {
  PtyOptions o;
  o.root = root;
  o.shell = "/bin/sh";
  o.host_program = PELORIN_GATEWAY_PROGRAM;
  o.clock = clock;
  return o;
}

// The search moves on by one character after a match, so overlapping matches count too.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(PtyTerminal, InputIsWrittenAtMostOncePerId) {
  TempDir dir;
  auto t = PtyTerminal::start(sh_options(dir.path));
  EXPECT_EQ(t->write(uuid(1), "echo mark-$((40+2))\n")["accepted"], true);
  EXPECT_EQ(t->write(uuid(1), "echo mark-$((40+2))\n")["accepted"], true);
  // This second input is the end marker. The shell works in order, so a repeated first command
  // would have printed its line before done-2 appears.
  t->write(uuid(2), "echo done-$((1+1))\n");
  const std::string out = read_until(*t, "done-2");
  EXPECT_EQ(count_of(out, "mark-42"), 1u) << out;
  EXPECT_EQ(message_of([&] { t->write(uuid(1), "echo other\n"); }), "输入编号已用于其他内容");

  // Id and data are Json so that a value of the wrong type can be passed. 16,385 bytes is one too
  // many; the write after the loop has 1 + 16,382 + 1 = 16,384 and is accepted.
  const struct {
    Json id;
    Json data;
    std::string message;
  } cases[] = {
      {"not-a-uuid", "x", "无效输入编号"},
      {uuid(3), "", "无效终端输入"},
      {uuid(3), std::string(16385, 'x'), "无效终端输入"},
      {uuid(3), 7, "无效终端输入"},
  };
  for (const auto& c : cases) EXPECT_EQ(message_of([&] { t->write(c.id, c.data); }), c.message) << c.id;
  // Exactly 16,384 bytes are taken (a comment line, so the shell does nothing with it).
  EXPECT_EQ(t->write(uuid(4), "#" + std::string(16382, 'x') + "\n")["accepted"], true);
}

TEST(PtyTerminal, CurrentDirectoryFollowsCdAndResizeReachesTheShell) {
  TempDir dir;
  fs::create_directory(dir.path + "/sub");
  auto t = PtyTerminal::start(sh_options(dir.path));
  // Waits until the shell has answered once, so the directory is not asked for while it is still
  // starting.
  t->write(uuid(9), "echo ready-$((4+4))\n");
  read_until(*t, "ready-8");
  EXPECT_EQ(t->current_cwd(), dir.path);
  // The && prints the marker only after cd has succeeded, so once moved-5 is seen the new
  // directory is in effect.
  t->write(uuid(1), "cd sub && echo moved-$((2+3))\n");
  read_until(*t, "moved-5");
  EXPECT_EQ(t->current_cwd(), dir.path + "/sub");
  // Columns are passed first, but stty prints rows first, hence 41 132 below.
  EXPECT_EQ(t->resize(Json(132), Json(41))["resized"], true);
  t->write(uuid(2), "stty size; echo sized-$((3+4))\n");
  EXPECT_NE(read_until(*t, "sized-7").find("41 132"), std::string::npos);
  // A program in the foreground hides the shell's directory.
  t->write(uuid(3), "sleep 5\n");
  // Gives the shell time to start sleep. While another program is in front, the directory is
  // refused rather than guessed.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(message_of([&] { t->current_cwd(); }), "前台程序运行时无法确认 shell 当前目录");
  EXPECT_EQ(message_of([&] { t->resize(Json(1), Json(40)); }), "无效终端尺寸");
}

TEST(PtyTerminal, ShellExitEndsTheTerminal) {
  TempDir dir;
  auto t = PtyTerminal::start(sh_options(dir.path));
  t->write(uuid(1), "exit 3\n");
  ASSERT_TRUE(t->wait_done(10s));
  const Json r = t->read(0);
  EXPECT_FALSE(r["running"].get<bool>());
  EXPECT_EQ(r["exitCode"], 3);
  EXPECT_EQ(message_of([&] { t->write(uuid(2), "x"); }), "终端已关闭，请重新打开");
  // After the end a write fails with a message, but a resize just reports that nothing was
  // resized.
  EXPECT_EQ(t->resize(Json(80), Json(24))["resized"], false);
}

TEST(PtyTerminal, IdleForAnHourClosesDespiteOutput) {
  TempDir dir;
  // Declared before the terminal, which holds a pointer to it, so it is destroyed later.
  ManualClock clock;
  auto t = PtyTerminal::start(sh_options(dir.path, &clock));
  // The loop keeps printing without further input, which shows that output does not count as
  // activity.
  t->write(uuid(1), "while :; do echo tick; sleep 0.2; done\n");
  read_until(*t, "tick");
  // 59 minutes are not enough, and one more reaches the limit of exactly 60. The manual clock does
  // this without any real waiting.
  clock.advance(59min);
  EXPECT_FALSE(t->check_idle());
  clock.advance(1min);
  EXPECT_TRUE(t->check_idle());
  ASSERT_TRUE(t->wait_done(10s));
  EXPECT_EQ(t->read(0)["message"], "终端闲置 60 分钟，已关闭");
}

TEST(Locale, ChoosesAUtf8Locale) {
  EXPECT_EQ(choose_locale("en_US.UTF-8", {}), std::nullopt);
  // The order of the list does not decide. C.utf8 wins over en_US although it comes last, en_US
  // wins over de_DE, and another UTF-8 locale is taken when neither exists. A current locale that
  // is already UTF-8 needs no change, even with an empty list.
  EXPECT_EQ(choose_locale("C", {"C", "POSIX", "en_US.utf8", "C.utf8"}), "C.utf8");
  EXPECT_EQ(choose_locale("POSIX", {"de_DE.utf8", "en_US.UTF-8"}), "en_US.UTF-8");
  EXPECT_EQ(choose_locale("C", {"de_DE.utf8"}), "de_DE.utf8");
  EXPECT_EQ(message_of([] { choose_locale("C", {"C", "POSIX"}); }), "系统没有可用的 UTF-8 locale，无法启动终端");
}

TEST(TerminalManager, OpenReattachesAndRetiresClosedKeys) {
  TempDir dir;
  TerminalManagerOptions options;
  options.pty = sh_options("");
  TerminalManager m(options);
  m.open_session("me", "chat", uuid(1), dir.path, 80, 24);
  // Opening a running id again attaches to it and takes no second slot: ids 2 to 4 still fit
  // afterwards, and id 5 is the first to be refused.
  EXPECT_TRUE(m.open_session("me", "chat", uuid(1), dir.path, 80, 24)["running"].get<bool>());
  EXPECT_EQ(message_of([&] { m.session("other", "chat", uuid(1)); }), "终端已关闭或不属于当前登录，请重新打开");
  for (int i = 2; i <= 4; ++i) m.open_session("me", "chat", uuid(i), dir.path, 80, 24);
  EXPECT_EQ(message_of([&] { m.open_session("me", "chat", uuid(5), dir.path, 80, 24); }), "请先关闭其他终端");
  m.action("me", "chat", dir.path, "close", Json{{"id", uuid(1)}});
  // Closing only asks the shell to end. The test waits for the end because a finished terminal is
  // what frees the slot for id 5.
  ASSERT_TRUE(m.session("me", "chat", uuid(1))->wait_done(10s));
  m.open_session("me", "chat", uuid(5), dir.path, 80, 24);  // the finished one gave its slot
  EXPECT_EQ(message_of([&] { m.open_session("me", "chat", uuid(1), dir.path, 80, 24); }), "此终端已关闭，请打开新终端");
  EXPECT_EQ(message_of([&] { m.action("me", "chat", dir.path, "poll", Json{{"id", uuid(2)}, {"waitMs", 1001}}); }),
            "无效等待时间");
  EXPECT_EQ(message_of([&] { m.action("me", "chat", dir.path, "poll", Json{{"id", uuid(2)}, {"after", -1}}); }),
            "无效输出游标");
  EXPECT_EQ(message_of([&] { m.action("me", "chat", dir.path, "dance", Json::object()); }), "未知终端操作");
  m.close();
}

TEST(TerminalManager, CompletionStartsFromTheShellsDirectory) {
  TempDir dir;
  fs::create_directories(dir.path + "/sub/inner dir");
  TerminalManagerOptions options;
  options.pty = sh_options("");
  TerminalManager m(options);
  m.open_session("me", "chat", uuid(1), dir.path, 80, 24);
  auto t = m.session("me", "chat", uuid(1));
  t->write(uuid(2), "cd sub; echo in-$((5+5))\n");
  read_until(*t, "in-10");
  // The action is given the project directory, yet the lookup happens in sub, where the shell has
  // moved. The typed inn would match nothing in the project directory itself.
  const Json r = m.action("me", "chat", dir.path, "complete", Json{{"id", uuid(1)}, {"text", "ls inn"}, {"selectionStart", 6}});
  EXPECT_EQ(r["cwd"], dir.path + "/sub");
  ASSERT_EQ(r["candidates"].size(), 1u);
  EXPECT_EQ(r["candidates"][0]["insertText"], "'inner dir/'");
  m.close();
}

TEST(TerminalManager, ShellsDoNotInheritSecrets) {
  setenv("OPENAI_API_KEY", "sk-secret", 1);
  TempDir dir;
  auto t = PtyTerminal::start(sh_options(dir.path));
  // The echoed line still contains the variable names, so the expected text can match only the
  // expanded output. Empty brackets mean that the key did not reach the shell.
  t->write(uuid(1), "echo key=[$OPENAI_API_KEY] term=$TERM end-$((1+1))\n");
  const std::string out = read_until(*t, "end-2");
  EXPECT_NE(out.find("key=[] term=xterm-256color end-2"), std::string::npos) << out;
}

// ---- Path completion

struct CompletionDir {
  // Three names share the prefix src, one of them with a space, to test order, quoting and the
  // common prefix. The apostrophe needs special quoting, and the emoji tests how the cursor is
  // counted.
  CompletionDir() {
    fs::create_directories(dir.path + "/src dir");
    fs::create_directories(dir.path + "/srcs");
    std::ofstream(dir.path + "/src.txt") << "";
    std::ofstream(dir.path + "/it's") << "";
    std::ofstream(dir.path + "/emoji😀.md") << "";
  }
  TempDir dir;
};

TEST(PathCompletion, Table) {
  CompletionDir fixture;
  const CompletionContext posix{fixture.dir.path, "/bin/bash", "/home/me"};
  // The common prefix is null when it adds nothing: for sr the shared src is longer and is
  // offered, for src it is already typed. In the emoji case the cursor is 3 + 5 + 2 = 10.
  const struct {
    std::string text;
    int cursor;
    std::vector<std::string> inserts;
    Json common;
  } cases[] = {
      // Directories first, quoted where the shell needs it; the common prefix only when longer.
      {"ls sr", 5, {"'src dir/'", "srcs/", "src.txt"}, "src"},
      {"ls src", 6, {"'src dir/'", "srcs/", "src.txt"}, nullptr},
      {"cat it", 6, {"'it'\"'\"'s'"}, nullptr},
      {"cat 'src d", 10, {"'src dir/'"}, nullptr},
      {"cat src\\ d", 10, {"'src dir/'"}, nullptr},
      // The cursor after an emoji counts two UTF-16 units for it.
      {"ls emoji😀", 10, {"'emoji😀.md'"}, nullptr},
      {"ls zz", 5, {}, nullptr},
  };
  for (const auto& c : cases) {
    const Json r = complete_path(posix, c.text, c.cursor);
    std::vector<std::string> inserts;
    for (const auto& k : r["candidates"]) inserts.push_back(k["insertText"]);
    EXPECT_EQ(inserts, c.inserts) << c.text;
    EXPECT_EQ(r["commonPrefixInsertText"], c.common) << c.text;
    EXPECT_EQ(r["cwd"], fixture.dir.path);
  }
  const Json r = complete_path(posix, "ls sr", 5);
  // The range covers the typed word sr, not the whole line, so the insert text replaces positions
  // 3 to 5. The label stays unquoted because it is meant for display.
  EXPECT_EQ(r["replaceStart"], 3);
  EXPECT_EQ(r["replaceEnd"], 5);
  EXPECT_EQ(r["candidates"][0]["label"], "src dir/");
  EXPECT_TRUE(r["candidates"][0]["isDirectory"].get<bool>());
}

TEST(PathCompletion, HomeExpandsOnlyUnquoted) {
  CompletionDir fixture;
  // The current directory is the root, so the five entries found for a tilde can come only from
  // the home directory.
  const CompletionContext posix{"/", "/bin/sh", fixture.dir.path};
  const Json home = complete_path(posix, "ls ~", 4);
  EXPECT_EQ(home["candidates"].size(), 5u);
  // The tilde is replaced by the full home path. Since a quoted tilde would no longer expand, the
  // whole path is quoted as one piece when it contains a space.
  EXPECT_EQ(home["candidates"][0]["insertText"], posix_quote(fixture.dir.path + "/src dir/"));
  EXPECT_EQ(complete_path(posix, "ls ~/srcs", 9)["candidates"][0]["insertText"], fixture.dir.path + "/srcs/");
  // Quoted, "~" is a plain directory name (none here).
  EXPECT_EQ(message_of([&] { complete_path(posix, "ls '~/", 6); }), "无法读取当前路径，请检查目录是否仍可访问");
}

TEST(PathCompletion, RefusalsTable) {
  CompletionDir fixture;
  const CompletionContext posix{fixture.dir.path, "/bin/sh", "/home/me"};
  // The shell path selects the rules. CMD.EXE is recognized in upper case and behind backslashes,
  // and then percent signs, carets and drive-relative paths are judged by the Windows rules.
  const CompletionContext cmd{fixture.dir.path, "C:\\Windows\\System32\\CMD.EXE", ""};
  // The cursor cases are tight: ls has length 2, so 3 lies past the end, and the emoji fills units
  // 3 and 4, so a cursor at 4 would split it.
  const struct {
    const CompletionContext* context;
    Json text;
    Json cursor;
    std::string message;
  } cases[] = {
      {&posix, "echo $HOME/sr", 13, "此命令包含暂不支持的 shell 展开或操作符"},
      {&posix, "ls *.txt", 8, "此命令包含暂不支持的 shell 展开或操作符"},
      {&posix, "ls a\\", 5, "路径末尾的转义尚未完成"},
      {&posix, "ls 😀", 4, "光标位于字符中间"},
      {&posix, "ls", 3, "无效光标位置"},
      {&posix, "ls", -1, "无效光标位置"},
      {&posix, "ls", "1", "无效光标位置"},
      {&posix, "a\nb", 1, "仅支持最多 4096 字符的单行终端草稿"},
      {&posix, std::string(4097, 'a'), 1, "仅支持最多 4096 字符的单行终端草稿"},
      {&cmd, "type %PATH%", 5, "此命令包含暂不支持的 shell 展开或操作符"},
      {&cmd, "type a^b", 5, "此命令包含暂不支持的 shell 转义"},
      {&cmd, "dir | more", 3, "此命令包含暂不支持的 shell 操作符"},
      {&cmd, "dir ~", 5, "暂不支持此 Windows 路径形式"},
      {&cmd, "dir C:foo", 9, "暂不支持此 Windows 路径形式"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { complete_path(*c.context, c.text, c.cursor); }), c.message) << c.text;
  }
  // A directory that cannot be read is an error, unlike a readable one without a match, which
  // gives an empty list.
  const CompletionContext gone{fixture.dir.path + "/gone", "/bin/sh", ""};
  EXPECT_EQ(message_of([&] { complete_path(gone, "ls ", 3); }), "无法读取当前路径，请检查目录是否仍可访问");
}

TEST(PathCompletion, CapsAtEightyCandidates) {
  TempDir dir;
  // 85 files match and 80 come back, so truncated is set. The prefix they share is the f already
  // typed, which leaves nothing to insert.
  for (int i = 0; i < 85; ++i) std::ofstream(dir.path + "/f" + std::to_string(i)) << "";
  const Json r = complete_path({dir.path, "/bin/sh", ""}, "ls f", 4);
  EXPECT_EQ(r["candidates"].size(), 80u);
  EXPECT_TRUE(r["truncated"].get<bool>());
  EXPECT_TRUE(r["commonPrefixInsertText"].is_null());
}

}  // namespace
}  // namespace pelorin::terminals

namespace pelorin::terminals {
namespace {

TEST(StateChunks, LongOutputIsCutWithCursorsAtEachEnd) {
  std::string output;
  // Characters of one and three bytes alternate, so 40,000 characters take 80,000 bytes. The three
  // expected pieces of 16,384, 16,384 and 7,232 show that the limit counts characters.
  for (int i = 0; i < 40000; ++i) output += i % 2 ? "界" : "a";
  const Json value{{"output", output}, {"cursor", 40000}, {"reset", true}, {"running", false}};
  const auto chunks = split_read_result(value, 16384);
  ASSERT_EQ(chunks.size(), 3u);
  const std::int64_t cursors[] = {16384, 32768, 40000};
  for (std::size_t i = 0; i < 3; ++i) {
    // The cursor of a piece is the position after its last character, so a reader can continue
    // from there. Only the first piece carries the reset, since a second one would discard the
    // text before it, and only the last reports the end, when the output is complete.
    EXPECT_EQ(chunks[i]["cursor"], cursors[i]);
    EXPECT_EQ(chunks[i]["reset"], i == 0);
    EXPECT_EQ(chunks[i]["running"], i < 2);
  }
  EXPECT_EQ(chunks[0]["output"].get<std::string>() + chunks[1]["output"].get<std::string>() +
                chunks[2]["output"].get<std::string>(),
            output);
  EXPECT_EQ(split_read_result(Json{{"output", "short"}, {"cursor", 5}, {"reset", false}, {"running", true}}, 16384).size(),
            1u);
}

}  // namespace
}  // namespace pelorin::terminals
