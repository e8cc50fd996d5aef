/*
 * Runs lists of patch operations against one fixed JSON state and checks either the exact
 * resulting state or that the whole list is refused with PatchError. The accepted cases compare
 * both the value and its serialized text, so the position of members counts too. The refused cases
 * share the same constant state, so no case can affect the next one.
 */
#include "clients/codex/json_patch.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

using namespace pelorin;
using namespace pelorin::codex;

namespace {

// The key "a/b" and its member "~x" can only be reached with pointer escapes: "~1" stands for "/"
// and "~0" for "~", so "/a~1b/~0x" leads to the value 1. The null "meta" is a member that exists,
// so it can be removed but not walked through.
const Json kState = Json::parse(R"({
  "id": "t1",
  "status": "running",
  "turns": [{"id": "a", "items": [1, 2]}, {"id": "b", "items": []}],
  "a/b": {"~x": 1},
  "meta": null
})");

TEST(ApplyPatches, AppliesTheRestrictedOperations) {
  // Operations apply in order, each on the result of the one before. In the array case items [1,2]
  // become [0,1,2] by the insert at 0, then [0,1,2,3] by "-"; after that turn "b" is removed and
  // turn "a" is renamed. An array path takes an index as a number or as a string such as "1". A
  // null expected state means kState must come back unchanged.
  const struct {
    const char* name;
    const char* patches;
    const char* expected;  // the whole resulting state
  } cases[] = {
      {"replace a member", R"([{"op":"replace","path":"/status","value":"idle"}])",
       R"({"id":"t1","status":"idle","turns":[{"id":"a","items":[1,2]},{"id":"b","items":[]}],"a/b":{"~x":1},"meta":null})"},
      {"add and replace both set a missing key",
       R"([{"op":"add","path":"/x","value":{"y":[1]}},{"op":"replace","path":"/z","value":2}])",
       R"({"id":"t1","status":"running","turns":[{"id":"a","items":[1,2]},{"id":"b","items":[]}],"a/b":{"~x":1},"meta":null,"x":{"y":[1]},"z":2})"},
      {"array insert, append with - and remove, through an array path",
       R"([{"op":"add","path":["turns",0,"items",0],"value":0},{"op":"add","path":"/turns/0/items/-","value":3},
           {"op":"remove","path":["turns","1"]},{"op":"replace","path":"/turns/0/id","value":"A"}])",
       R"({"id":"t1","status":"running","turns":[{"id":"A","items":[0,1,2,3]}],"a/b":{"~x":1},"meta":null})"},
      {"escaped pointer segments", R"([{"op":"replace","path":"/a~1b/~0x","value":2},{"op":"remove","path":"/meta"}])",
       R"({"id":"t1","status":"running","turns":[{"id":"a","items":[1,2]},{"id":"b","items":[]}],"a/b":{"~x":2}})"},
      {"add at the end index", R"([{"op":"add","path":"/turns/1/items/0","value":"first"}])",
       R"({"id":"t1","status":"running","turns":[{"id":"a","items":[1,2]},{"id":"b","items":["first"]}],"a/b":{"~x":1},"meta":null})"},
      {"empty path replaces the whole state", R"([{"op":"replace","path":"","value":{"id":"t2"}}])", R"({"id":"t2"})"},
      {"empty array path too", R"([{"op":"replace","path":[],"value":[]},{"op":"add","path":"/-","value":1}])", "[1]"},
      {"no operations", "[]", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json result = apply_patches(kState, Json::parse(c.patches));
    EXPECT_EQ(result, c.expected ? Json::parse(c.expected) : kState);
    // The text also fixes where new members go: the added "x" and "z" come after "meta".
    EXPECT_EQ(result.dump(), (c.expected ? Json::parse(c.expected) : kState).dump());  // member order kept
  }
}

TEST(ApplyPatches, RefusesTheWholeChangeOnAnyBadOperation) {
  // With two turns, replace and remove accept the indexes 0 and 1, while add may also name the
  // end, so "/turns/3" is too far even for add. The "-" segment works for add alone, and signs
  // such as "+1" or "-1" are no index.
  const char* refused[] = {
      R"({"op":"replace","path":"/status","value":"idle"})",                                  // not an array
      R"([{"op":"replace","path":"/status","value":"idle"},{"op":"remove","path":"/nope"}])",  // second fails
      R"([{"op":"add","path":"","value":{}}])",                                                // whole state, not replace
      R"([{"op":"remove","path":""}])",
      R"([{"op":"move","from":"/id","path":"/x"}])",
      R"([{"op":"copy","from":"/id","path":"/x"}])",
      R"([{"op":"test","path":"/id","value":"t1"}])",
      R"([{"op":"replace","path":"/missing/deeper","value":1}])",  // missing intermediate key
      R"([{"op":"replace","path":"/turns/2/id","value":1}])",      // index past the end
      R"([{"op":"replace","path":"/turns/-1/id","value":1}])",
      R"([{"op":"replace","path":"/turns/x/id","value":1}])",
      R"([{"op":"replace","path":"/turns/+1/id","value":1}])",
      R"([{"op":"add","path":"/turns/3","value":1}])",             // insert beyond size
      R"([{"op":"remove","path":"/turns/2"}])",
      R"([{"op":"remove","path":"/turns/-"}])",
      R"([{"op":"replace","path":"/turns/-","value":1}])",
      R"([{"op":"replace","path":"/status/x","value":1}])",        // through a scalar
      R"([{"op":"replace","path":"/meta/x","value":1}])",
      R"([{"op":"replace","path":["turns",-1],"value":1}])",
      R"([{"op":"replace","path":["turns",0.5],"value":1}])",
      R"([{"op":"replace","path":[0],"value":1}])",                // index into an object
      R"([{"op":"replace","path":"status","value":1}])",           // pointer without leading slash
      R"([{"op":"replace","path":"/status"}])",                    // no value
      R"([{"op":"replace","value":1}])",                           // no path
      R"([{"path":"/status","value":1}])",                         // no op
      R"([{"op":"replace","path":7,"value":1}])",
      R"(["replace"])",
  };
  for (const char* patches : refused) {
    SCOPED_TRACE(patches);
    // An exception of another type, such as one from the JSON library, fails the case too, so
    // malformed operations must be caught before they reach a raw JSON access.
    EXPECT_THROW(apply_patches(kState, Json::parse(patches)), PatchError);
  }
}

}  // namespace
