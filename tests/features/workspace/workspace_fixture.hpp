// A temporary project directory for the workspace tests, removed with the fixture.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace pelorin::workspace::testing {

// Gives a test its own project root to fill and inspect. SetUp makes a unique base directory with
// the root inside it and must run before the helpers, which resolve relative names against that
// root. Files are written and read in binary mode, so bytes come back unchanged.
class ProjectDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "pelorin workspace XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "project ü";
    std::filesystem::create_directories(root_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }

  std::string root() const { return root_.string(); }
  std::filesystem::path at(const std::string& relative) const { return root_ / relative; }

  void write(const std::string& relative, const std::string& bytes) const {
    // An ofstream does not create missing directories, so the parents come first.
    std::filesystem::create_directories(at(relative).parent_path());
    std::ofstream(at(relative), std::ios::binary) << bytes;
  }
  std::string read(const std::string& relative) const {
    std::ifstream in(at(relative), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path base_;
  std::filesystem::path root_;
};

}  // namespace pelorin::workspace::testing
