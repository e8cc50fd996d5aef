// Which referenced files a chat may hand out: the directive and link parsers, and the grant
// rules over a small project with a visualizations folder, files outside, and links.
#include <fstream>

#include <gtest/gtest.h>

#include "../../core/test_support.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"
#include "features/attachments/artifacts.hpp"
#include "features/attachments/references.hpp"

namespace pelorin::attachments {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(ReferenceParsers, DirectivesCountOnlyOutsideCode) {
  const std::string comment = R"(::code-comment{title="t" body="b" file="src/a.cpp" start=3 end=4 priority=1})";
  const struct {
    std::string text;
    std::vector<std::string> files;
  } cases[] = {
      {comment, {"src/a.cpp"}},
      {"see " + comment + " there", {"src/a.cpp"}},
      {"```\n" + comment + "\n```", {}},
      {"> ~~~~\n> " + comment + "\n> ~~~~", {}},
      {"```\n```x\n" + comment, {}},  // the fence is still open: "```x" does not close it
      {"    " + comment, {}},
      {"`" + comment + "`", {}},
      {"\\" + comment, {}},
      {R"(::code-comment{title="t" body="b" file="f" end=4})", {}},
      {R"(::code-comment{title="t" body="b" file="f" start=5 end=4})", {}},
      {R"(::code-comment{title="t" body="b" file="f" priority=4})", {}},
      {R"(::code-comment{title="t" body="b" file="f" file="g"})", {}},
      {R"(::code-comment{title="t" body="b" file="f" colour="red"})", {}},
      {R"(::code-comment{title=" " body="b" file="f"})", {}},
      {R"(::code-comment{title="t"body="b" file="f"})", {}},
      {R"(::code-comment{title="t \"x\"" body="b" file="a\\b"})", {"a\\b"}},
      {R"(::code-comment{title="t" body="b" file="f")", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(code_comment_references(c.text), c.files) << c.text;

  EXPECT_EQ(file_citation_references(R"(:codex-file-citation{path="out/r.pdf" purpose="report"})"),
            std::vector<std::string>{"out/r.pdf"});
  EXPECT_TRUE(file_citation_references(R"(:codex-file-citation{path=12})").empty());
  EXPECT_TRUE(file_citation_references(R"(`:codex-file-citation{path="x"}`)").empty());
}

TEST(ReferenceParsers, MarkdownTargetsAndResolution) {
  EXPECT_EQ(markdown_link_targets("a [r](out/r.md) b ![i](<my shot.png>) `[c](code.md)` [t](x.md \"title\")"),
            (std::vector<std::string>{"out/r.md", "my shot.png", "x.md"}));

  const struct {
    std::string reference;
    std::optional<std::string> path;
  } cases[] = {
      {"src/a.cpp:42", "/p/src/a.cpp"},
      {"/abs/b.txt", "/abs/b.txt"},
      {"file:///abs/c%20d.txt", "/abs/c d.txt"},
      {"file://localhost/abs/e.txt", "/abs/e.txt"},
      {"file://other/abs/e.txt", std::nullopt},
      {"https://example.com/x.png", std::nullopt},
      {"C:\\Users\\x.txt", std::nullopt},
      {"dir/../f.txt", "/p/f.txt"},
  };
  for (const auto& c : cases) {
    const auto path = reference_path(c.reference, "/p");
    EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.path) << c.reference;
  }
  EXPECT_FALSE(reference_path("relative.txt", ""));
}

// A project, a visualizations folder in the Codex home, and files outside both.
class Grants : public ::testing::Test {
 protected:
  void SetUp() override {
    project = fs::canonical(dir.path()) / "project";
    home = fs::canonical(dir.path()) / "home";
    write(project / "src" / "a.cpp", "int main() {}\n");
    write(project / "shot.png", kPng);
    write(home / "visualizations" / "chart.png", kPng);
    write(dir / "outside" / "notes.txt", "outside\n");
    write(dir / "outside" / "screen.png", kPng);
    // A private key whose name even ends in an image suffix: only its bytes tell.
    write(dir / "outside" / "id_ed25519.png", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXk=\n");
    fs::create_directory_symlink(dir / "outside", project / "linked");
    fs::create_symlink(dir / "outside" / "screen.png", dir / "outside" / "alias.png");
  }

  static Json message(const std::string& type, const std::string& text) {
    if (type == "userMessage") {
      return {{"type", type}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}};
    }
    return {{"type", type}, {"text", text}};
  }

  std::map<std::string, ArtifactRecord> grant(const Json& items) {
    const Json state = {{"cwd", project.string()}, {"turns", Json::array({{{"id", "t1"}, {"items", items}}})}};
    return artifact_paths(state, home);
  }

  std::set<std::string> granted_names(const Json& items) {
    std::set<std::string> names;
    for (const auto& [id, record] : grant(items)) names.insert(record.path.lexically_relative(dir.path()).string());
    return names;
  }

  TempDir dir;
  fs::path project, home;
};

TEST_F(Grants, TableOfReferences) {
  const std::string outside = (dir / "outside").string();
  const std::string comment = R"(::code-comment{title="t" body="b" file="src/a.cpp"})";
  const struct {
    const char* what;
    Json items;
    std::set<std::string> granted;
  } cases[] = {
      {"model link inside, with a line suffix", Json::array({message("agentMessage", "[a](src/a.cpp:42)")}),
       {"project/src/a.cpp"}},
      {"model link outside every root", Json::array({message("agentMessage", "[n](" + outside + "/notes.txt)")}), {}},
      {"model link into visualizations", Json::array({message("agentMessage", "[c](" + home.string() + "/visualizations/chart.png)")}),
       {"home/visualizations/chart.png"}},
      {"user link into visualizations", Json::array({message("userMessage", "[c](" + home.string() + "/visualizations/chart.png)")}),
       {}},
      {"user link inside", Json::array({message("userMessage", "[a](src/a.cpp)")}), {"project/src/a.cpp"}},
      {"comment directive in text", Json::array({message("agentMessage", comment)}), {"project/src/a.cpp"}},
      {"comment directive in a fence", Json::array({message("agentMessage", "```\n" + comment + "\n```")}), {}},
      {"comment directive through a link in the project",
       Json::array({message("agentMessage", R"(::code-comment{title="t" body="b" file="linked/notes.txt"})")}), {}},
      {"model link through a link to outside", Json::array({message("agentMessage", "[n](linked/notes.txt)")}), {}},
      {"a markdown image in model text grants nothing outside",
       Json::array({message("agentMessage", "![s](" + outside + "/screen.png)")}), {}},
      {"runtime image view outside the roots", Json::array({{{"type", "imageView"}, {"path", outside + "/screen.png"}}}),
       {"outside/screen.png"}},
      {"runtime image view of a private key", Json::array({{{"type", "ImageView"}, {"path", outside + "/id_ed25519.png"}}}),
       {}},
      {"runtime image view of a link", Json::array({{{"type", "ImageView"}, {"path", outside + "/alias.png"}}}), {}},
      {"runtime image view of a text file", Json::array({{{"type", "ImageView"}, {"path", outside + "/notes.txt"}}}), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(granted_names(c.items), c.granted) << c.what;
}

TEST_F(Grants, OneRecordPerFileWithEveryReference) {
  const auto records = grant(Json::array({message("agentMessage", "[a](src/a.cpp) and [b](" + (project / "src/a.cpp").string() + ")"),
                                          {{"type", "imageView"}, {"path", "file://" + (project / "shot.png").string()}},
                                          message("agentMessage", "![s](shot.png)")}));
  ASSERT_EQ(records.size(), 2u);
  for (const auto& [id, record] : records) {
    EXPECT_EQ(id.size(), 64u);
    if (record.name == "a.cpp") {
      EXPECT_EQ(record.references.size(), 2u);
      EXPECT_FALSE(record.image);
    } else {
      EXPECT_TRUE(record.image);
      EXPECT_EQ(record.reference, "shot.png");  // the shortest plain path wins over the file: URL
    }
  }
}

TEST_F(Grants, DownloadRefusesAFileSwappedAfterTheGrant) {
  auto records = grant(Json::array({message("agentMessage", "[a](src/a.cpp)")}));
  ASSERT_EQ(records.size(), 1u);
  const ArtifactRecord record = records.begin()->second;
  struct stat info {};
  EXPECT_TRUE(open_artifact(record, info));
  fs::create_hard_link(project / "src" / "a.cpp", dir / "kept.cpp");

  // The same name now a link to a file outside the project.
  fs::remove(project / "src" / "a.cpp");
  fs::create_symlink(dir / "outside" / "notes.txt", project / "src" / "a.cpp");
  EXPECT_THROW(open_artifact(record, info), Failure);

  // A different file under the same name is not the granted file either (the granted one is
  // kept elsewhere, so its inode cannot be reused).
  fs::remove(project / "src" / "a.cpp");
  fs::rename(dir / "kept.cpp", dir / "kept-too.cpp");
  write(project / "src" / "a.cpp", "replaced\n");
  EXPECT_THROW(open_artifact(record, info), NotFound);
}

}  // namespace
}  // namespace pelorin::attachments
