#include "core/failure.hpp"

#include <gtest/gtest.h>

namespace pelorin {
namespace {

TEST(Failure, AtFieldNamesTheFieldOfAnInvalidInput) {
  try {
    at_field("port", [] { throw InvalidInput("端口无效"); }, "conn-1");
    FAIL() << "no failure";
  } catch (const FieldError& e) {
    EXPECT_EQ(e.field, "port");
    EXPECT_EQ(e.connection_id, "conn-1");
    EXPECT_EQ(e.message(), "端口无效");
    EXPECT_EQ(e.kind(), FailureKind::invalid_input);
  }
  // A field error from deeper down keeps its own field; other failures pass untouched.
  try {
    at_field("outer", [] { throw FieldError("inner", "内部字段无效"); });
    FAIL() << "no failure";
  } catch (const FieldError& e) {
    EXPECT_EQ(e.field, "inner");
  }
  EXPECT_THROW(at_field("port", [] { throw Refusal("不允许"); }), Refusal);
  EXPECT_EQ(at_field("port", [] { return 8080; }), 8080);
}

}  // namespace
}  // namespace pelorin
