// The user's IP access policy: an optional allowlist, a blocklist and the trusted proxies whose
// forwarding headers are believed. Values are plain data; validation turns the settings form's
// JSON into a policy with canonical, deduplicated addresses. Stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"

namespace pelorin::auth {

inline constexpr std::size_t kMaxPolicyAddresses = 256;

struct IpPolicy {
  bool allowlist_enabled = false;
  std::vector<std::string> allowlist;
  std::vector<std::string> blocklist;
  std::vector<std::string> trusted_proxies;

  bool operator==(const IpPolicy&) const = default;
};

// Validates `value` (absent members count as empty) and canonicalises it; throws InvalidInput with
// the message of the first fault.
IpPolicy validate_policy(const Json& value);

// {"allowlistEnabled", "allowlist", "blocklist", "trustedProxies"}
Json policy_json(const IpPolicy& policy);

bool contains_address(const std::vector<std::string>& list, std::string_view ip);

}  // namespace pelorin::auth
