/*
 * Attributes a request to one client address by walking the forwarding header back from the TCP
 * peer. The header counts only when the request is secure and the peer is loopback or a listed
 * proxy; otherwise the peer itself is the answer. Addresses pass through the canonical form first,
 * since trust is decided by comparing text.
 */
#include "features/auth/client_address.hpp"

#include <algorithm>
#include <cctype>

#include "features/auth/ip_address.hpp"

namespace pelorin::auth {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

}  // namespace

bool is_quick_tunnel_host(std::string_view host) {
  // The Host header may carry a port.
  if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(']') == std::string_view::npos)
    host = host.substr(0, colon);
  // Keeps the subtraction below from wrapping when the host is shorter than the suffix.
  if (host.size() < kQuickTunnelSuffix.size()) return false;
  std::string_view tail = host.substr(host.size() - kQuickTunnelSuffix.size());
  return std::equal(tail.begin(), tail.end(), kQuickTunnelSuffix.begin(), kQuickTunnelSuffix.end(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

ClientAddress client_address(std::string_view peer_text, const ForwardingHeaders& headers, bool secure,
                             const std::vector<std::string>& trusted_proxies) {
  const std::string peer = canonical_or_raw(peer_text);
  auto trusted = [&](const std::string& ip) {
    return ip == "127.0.0.1" || ip == "::1" || std::find(trusted_proxies.begin(), trusted_proxies.end(), ip) !=
                                                   trusted_proxies.end();
  };
  if (!secure || !trusted(peer)) return {peer, peer, secure ? "proxy" : "direct"};

  std::string_view raw;
  // The Cloudflare header is used only under a quick tunnel host; elsewhere a client could have
  // sent it, so X-Forwarded-For decides.
  if (headers.host && is_quick_tunnel_host(*headers.host) && headers.cf_connecting_ip &&
      !trim(*headers.cf_connecting_ip).empty()) {
    raw = *headers.cf_connecting_ip;
  } else if (headers.x_forwarded_for) {
    raw = *headers.x_forwarded_for;
  }
  std::vector<std::string> chain;
  for (;;) {
    const auto comma = raw.find(',');
    // With no header at all, raw is empty, parsing fails and the peer is returned.
    auto ip = canonical_ip(trim(raw.substr(0, comma)));
    if (!ip) return {peer, peer, "proxy"};  // a malformed header proves nothing
    chain.push_back(std::move(*ip));
    if (comma == std::string_view::npos) break;
    raw.remove_prefix(comma + 1);
  }
  std::string current = peer;
  // Proxies append on the right, so the walk goes right to left and stops at the first untrusted
  // hop. For "A, B" with B trusted it moves from peer to B to A; with B untrusted it stops at B
  // and A is ignored.
  for (auto it = chain.rbegin(); it != chain.rend() && trusted(current); ++it) current = *it;
  return {current, peer, "forwarded"};
}

}  // namespace pelorin::auth
