// What the terminal tests share: ids, a private temporary directory, the message of a failure,
// and reading a terminal until some text appears.
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include <stdlib.h>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "features/terminals/terminal.hpp"

namespace pelorin::terminals::test_fixture {

inline std::string uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// A fresh directory under /tmp (its canonical path), removed with everything in it.
struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/terminals-test-XXXXXX";
    path = std::filesystem::canonical(mkdtemp(tmpl)).string();
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
};

// The user-facing message `f` fails with, or "" when it succeeds.
inline std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Failure& e) {
    return e.message();
  }
  return "";
}

// Reads until `needle` appears in everything the terminal printed, it ends, or `limit` passes.
inline std::string read_until(Terminal& t, const std::string& needle,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  std::string all;
  std::int64_t cursor = 0;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (all.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    const Json r = t.read(cursor, std::chrono::milliseconds(200));
    all += r["output"].get<std::string>();
    cursor = r["cursor"];
    if (!r["running"].get<bool>()) break;
  }
  return all;
}

}  // namespace pelorin::terminals::test_fixture
