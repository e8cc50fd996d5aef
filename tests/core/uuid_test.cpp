/*
 * Checks the three UUID functions: is_thread_id accepts just the canonical lowercase text form,
 * uuid5 reproduces Python's name-based results, and uuid4 yields distinct random ids. The uuid4
 * test runs its results through is_thread_id, so generated ids must also be acceptable thread ids.
 */
#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>

namespace pelorin {
namespace {

// The standard DNS, URL and OID namespaces; they differ only in the last digit of the first group.
constexpr const char* kDns = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kUrl = "6ba7b811-9dad-11d1-80b4-00c04fd430c8";
constexpr const char* kOid = "6ba7b812-9dad-11d1-80b4-00c04fd430c8";

TEST(Uuid, ThreadIdsAreCanonicalLowercase) {
  EXPECT_TRUE(is_thread_id("6f1c0a7e-8a3b-4d2e-9f10-2b3c4d5e6f70"));
  EXPECT_TRUE(is_thread_id("00000000-0000-0000-0000-000000000000"));
  // Some entries, such as the moved hyphen, keep the length of a real id, so checking the length
  // alone would not refuse them.
  const char* refused[] = {
      "",
      "6F1C0A7E-8A3B-4D2E-9F10-2B3C4D5E6F70",   // upper case
      "6f1c0a7e8a3b4d2e9f102b3c4d5e6f70",       // no hyphens
      "{6f1c0a7e-8a3b-4d2e-9f10-2b3c4d5e6f70}",  // braces
      "6f1c0a7e-8a3b-4d2e-9f10-2b3c4d5e6f7",    // short
      "6f1c0a7e-8a3b-4d2e-9f10-2b3c4d5e6f700",  // long
      "6f1c0a7e-8a3b4-d2e-9f10-2b3c4d5e6f70",   // hyphen moved
      "6f1c0a7g-8a3b-4d2e-9f10-2b3c4d5e6f70",   // not hex
      "6f1c0a7e-8a3b-4d2e-9f10-2b3c4d5e6f7\n",
      "../../../../etc/passwd/xxxxxxxxxxxxx",
  };
  for (const char* text : refused) EXPECT_FALSE(is_thread_id(text)) << text;
}

// Expected values come from Python's uuid.uuid5.
TEST(Uuid, Uuid5MatchesPython) {
  struct Case {
    const char* namespace_uuid;
    std::string name;
    const char* expected;
  };
  // The second row repeats the first with an upper-case namespace and expects the same id: letter
  // case must not reach the hash, though is_thread_id would refuse that spelling.
  const Case cases[] = {
      {kDns, "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {"6BA7B810-9DAD-11D1-80B4-00C04FD430C8", "python.org", "886313e1-3b8a-5372-9b90-0c9aee199e5d"},
      {kUrl, "https://example.com/a?b=c", "c33ae727-a88e-54fd-83c1-eb80bc195938"},
      {"6f1c0a7e-8a3b-4d2e-9f10-2b3c4d5e6f70", "提交:42", "ac400fba-07f5-5989-ae3b-83cad2bf4462"},
      {kOid, "", "0a68eb57-c88a-5f34-9e9d-27f85e68af4f"},
  };
  for (const auto& c : cases) EXPECT_EQ(uuid5(c.namespace_uuid, c.name), c.expected) << c.name;

  for (const char* bad : {"", "6ba7b810-9dad-11d1-80b4-00c04fd430c", "6ba7b810x9dad-11d1-80b4-00c04fd430c8",
                          "6ba7b810-9dad-11d1-80b4-00c04fd430cg"}) {
    EXPECT_THROW(uuid5(bad, "x"), std::invalid_argument) << bad;
  }
}

TEST(Uuid, Uuid4IsRandomVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = uuid4();
    // Fatal on failure, because the indexing below relies on the full length.
    ASSERT_TRUE(is_thread_id(id)) << id;
    // Index 14 is the first digit of the third group, the version. Index 19 starts the fourth
    // group, where the variant bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a full count means no id was repeated.
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace pelorin
