// Query strings as the chat routes read them: decoding, blank values, repeated names, integers.
#include <gtest/gtest.h>

#include "api/query_params.hpp"
#include "core/failure.hpp"

namespace pelorin::api {
namespace {

TEST(QueryParams, DecodesPairsAndTreatsBlankValuesAsAbsent) {
  const QueryParams q("q=a+b%20c%E4%BD%A0&host=&id=1&&id=2&id=&flag&bad=%zz%4");
  EXPECT_EQ(q.value("q"), "a b c你");
  EXPECT_EQ(q.value("host"), std::nullopt);
  EXPECT_EQ(q.value_or("host", "local"), "local");
  EXPECT_EQ(q.values("id"), (std::vector<std::string>{"1", "2"}));
  EXPECT_FALSE(q.has("flag"));
  EXPECT_EQ(q.value("bad"), "%zz%4");  // malformed escapes stay as they are
  EXPECT_EQ(q.pairs().size(), 7u);      // every pair, blanks included, for key checks
  EXPECT_EQ(QueryParams("x=%FF").value("x"), "\xEF\xBF\xBD");  // invalid UTF-8 is replaced
}

TEST(QueryParams, IntegersAreDecimalWithAnOptionalSign) {
  const struct {
    const char* text;
    std::optional<std::int64_t> value;  // nothing: refused
  } cases[] = {{"7", 7}, {"-1", -1}, {"%2B3", 3}, {"+12+", 12}, {"1.5", {}}, {"x", {}},
               {"%2B-5", {}}, {"1e3", {}}, {"99999999999999999999", {}}};  // '+' is a blank
  for (const auto& c : cases) {
    const QueryParams q(std::string("n=") + c.text);
    if (c.value) {
      EXPECT_EQ(q.integer("n", 0), *c.value) << c.text;
    } else {
      EXPECT_THROW(q.integer("n", 0), InvalidInput) << c.text;
    }
  }
  EXPECT_EQ(QueryParams("").integer("after", -1), -1);
}

}  // namespace
}  // namespace pelorin::api
