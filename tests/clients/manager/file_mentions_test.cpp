/*
 * Checks both directions of the mention format: build_file_mentions writes one @path line per file
 * below the message text, and show_file_mentions takes such lines off again and turns them into
 * attachments. The first test feeds the builder's output to the reader, so a change to one side
 * has to be matched by the other. The second covers paths the builder refuses by throwing.
 */
#include "clients/manager/file_mentions.hpp"

#include <gtest/gtest.h>

#include "clients/manager/integration_adapter.hpp"

namespace pelorin::clients {
namespace {

TEST(FileMentions, BuildsTokensAndShowsThemBackAsAttachments) {
  // The double slash at the end of the directory shrinks to one slash, and the space in the second
  // and third paths is what brings the quotes.
  const Json files = Json::array({{{"path", "/home/me/notes.md"}, {"kind", "file"}},
                                  {{"path", "/home/me/My Docs//"}, {"kind", "directory"}},
                                  {{"path", "C:\\Users\\me\\a b.txt"}, {"kind", "file"}}});
  const std::string text = build_file_mentions("look", files);
  EXPECT_EQ(text, "look\n\n@/home/me/notes.md\n@\"/home/me/My Docs/\"\n@\"C:\\Users\\me\\a b.txt\"");
  EXPECT_EQ(build_file_mentions("", Json::array({files[0]})), "@/home/me/notes.md");
  // With false as the last argument, a path with a space is written without quotes.
  EXPECT_EQ(build_file_mentions("look", Json::array({files[1]}), false), "look\n\n@/home/me/My Docs/");

  Json message = {{"role", "user"}, {"text", text}};
  ASSERT_TRUE(show_file_mentions(message));
  EXPECT_EQ(message["text"], "look");
  EXPECT_EQ(message["attachments"],
            Json::array({{{"type", "file"}, {"path", "/home/me/notes.md"}, {"name", "notes.md"}},
                         {{"type", "file"}, {"path", "/home/me/My Docs"}, {"name", "My Docs"}},
                         {{"type", "file"}, {"path", "C:\\Users\\me\\a b.txt"}, {"name", "a b.txt"}}}));

  // A mention inside a line, a relative path, and a block whose last line is no mention: each
  // returns false and leaves the text untouched.
  for (const char* plain : {"see @/tmp/x here", "intro\n\n@relative/path", "intro\n\n@/ok\nnot a mention"}) {
    Json other = {{"text", plain}};
    EXPECT_FALSE(show_file_mentions(other)) << plain;
    EXPECT_EQ(other["text"], plain);
  }
}

TEST(FileMentions, RefusesPathsThatCannotBeNamed) {
  // The last path ends in U+0085, a control character written as two UTF-8 bytes, so checking
  // single ASCII bytes would not catch it.
  for (const char* path : {"relative/a", "/tmp/a\"b", "/tmp/a\nb", "/tmp/\xC2\x85"}) {
    EXPECT_THROW(build_file_mentions("x", Json::array({{{"path", path}}})), ResumePreflightBlocked) << path;
  }
}

}  // namespace
}  // namespace pelorin::clients
