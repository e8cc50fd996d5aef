/*
 * Turns settings JSON into an IpPolicy and back. Validation builds a fresh policy and throws at
 * the first bad value, so a caller never receives a partly filled one. The output of policy_json
 * uses the same member names and can be validated again.
 */
#include "features/auth/ip_policy.hpp"

#include <algorithm>

#include "core/failure.hpp"
#include "core/json.hpp"
#include "features/auth/ip_address.hpp"

namespace pelorin::auth {

namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> address_list(const Json& policy, const char* name) {
  std::vector<std::string> out;
  const auto it = policy.find(name);
  if (it == policy.end()) return out;
  // The limit counts entries before duplicates are dropped; an explicit null is not an array and
  // is refused, unlike an absent member.
  if (!it->is_array() || it->size() > kMaxPolicyAddresses) throw InvalidInput("IP 列表最多允许 256 个地址");
  for (const auto& entry : *it) {
    const std::string* text = entry.is_string() ? entry.get_ptr<const std::string*>() : nullptr;
    std::optional<std::string> ip;
    // Non-strings and zone ids leave ip empty and so share the error below.
    if (text && text->find('%') == std::string::npos) ip = canonical_ip(trim(*text));
    if (!ip) throw InvalidInput("请填写有效的 IPv4 或 IPv6 地址，每行一个");
    // Duplicates are judged after canonicalising, so two spellings of one address keep only the
    // first, in input order.
    if (std::find(out.begin(), out.end(), *ip) == out.end()) out.push_back(std::move(*ip));
  }
  return out;
}

}  // namespace

IpPolicy validate_policy(const Json& value) {
  if (!value.is_object()) throw InvalidInput("IP 访问规则格式不正确");
  IpPolicy policy;
  if (const auto it = value.find("allowlistEnabled"); it != value.end()) {
    if (!it->is_boolean()) throw InvalidInput("IP 访问规则格式不正确");
    policy.allowlist_enabled = it->get<bool>();
  }
  policy.allowlist = address_list(value, "allowlist");
  policy.blocklist = address_list(value, "blocklist");
  policy.trusted_proxies = address_list(value, "trustedProxies");
  // An enabled but empty allowlist would name nobody who may connect, so it is rejected here.
  if (policy.allowlist_enabled && policy.allowlist.empty())
    throw InvalidInput("启用白名单前，请至少添加一个允许访问的 IP");
  return policy;
}

Json policy_json(const IpPolicy& policy) {
  Json out = Json::object();
  out["allowlistEnabled"] = policy.allowlist_enabled;
  out["allowlist"] = policy.allowlist;
  out["blocklist"] = policy.blocklist;
  out["trustedProxies"] = policy.trusted_proxies;
  return out;
}

// Compares plain text, so ip must already be canonical to match the stored entries.
bool contains_address(const std::vector<std::string>& list, std::string_view ip) {
  return std::find(list.begin(), list.end(), ip) != list.end();
}

}  // namespace pelorin::auth
