/*
 * Compares python_json_dumps with answers recorded from Python, read one JSON record per line from
 * a table kept beside the test sources. Each record carries the input, the three options and the
 * expected text. Two more tests build their values directly in C++: one for non-finite floats, one
 * for byte strings that must be refused with an exception.
 */
#include "core/python_json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>
#include <string>

#include "core/json.hpp"

namespace pelorin {
namespace {

std::filesystem::path cases_file() {
  // An empty variable counts as unset; joined to it, the path would become relative to the working
  // directory.
  if (const char* root = std::getenv("PELORIN_SOURCE_ROOT"); root != nullptr && *root != '\0') {
    return std::filesystem::path(root) / "tests" / "core" / "python_json_cases.jsonl";
  }
  return std::filesystem::path(__FILE__).parent_path() / "python_json_cases.jsonl";
}

// The table is written by python_json_cases.py with Python's own json.dumps.
TEST(PythonJson, MatchesPythonKnownAnswers) {
  std::ifstream in(cases_file());
  ASSERT_TRUE(in) << "cannot open " << cases_file();
  std::string line;
  int line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    if (line.empty()) continue;
    const Json record = Json::parse(line);
    const Json& options = record.at("options");
    const PythonJsonOptions python_options{options.at("sort_keys").get<bool>(),
                                           options.at("ensure_ascii").get<bool>(),
                                           options.at("compact").get<bool>()};
    EXPECT_EQ(python_json_dumps(record.at("input"), python_options), record.at("expected").get<std::string>())
        << "line " << line_number;
  }
  // A table with no lines would otherwise pass with nothing compared.
  EXPECT_GT(line_number, 0);
}

// NaN and the infinities cannot travel through the JSON table.
TEST(PythonJson, NonFiniteFloatsAsPythonSpellsThem) {
  const double inf = std::numeric_limits<double>::infinity();
  const Json value = Json::array({std::nan(""), inf, -inf, Json::object({{"b", -inf}, {"a", 0.5}})});
  EXPECT_EQ(python_json_dumps(value), R"([NaN, Infinity, -Infinity, {"a": 0.5, "b": -Infinity}])");
}

TEST(PythonJson, RefusesTextPythonCouldNotHold) {
  // In order: a byte that never occurs in UTF-8, an encoded surrogate, an overlong '/', and a
  // three-byte character cut after two.
  for (const char* bad : {"\xff", "\xed\xa0\x80", "\xc0\xaf", "abc\xe4\xb8"}) {
    EXPECT_THROW(python_json_dumps(Json(bad)), std::invalid_argument);
    // The same bytes are refused as an object key, and also when non-ASCII text is not escaped.
    EXPECT_THROW(python_json_dumps(Json::object({{bad, 1}}), {.ensure_ascii = false}), std::invalid_argument);
  }
}

}  // namespace
}  // namespace pelorin
