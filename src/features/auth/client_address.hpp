// Which client a request is attributed to: the TCP peer, or, for a request that reached the
// gateway through a trusted proxy (a tunnel or forward arriving on loopback with an HTTPS host),
// the first untrusted address of its forwarding header. Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pelorin::auth {

// The domain suffix under which Cloudflare publishes quick tunnels; such hosts carry the client
// address in CF-Connecting-IP and cannot hold event streams open.
inline constexpr std::string_view kQuickTunnelSuffix = ".trycloudflare.com";

struct ClientAddress {
  std::string ip;      // the address the gateway attributes the request to
  std::string peer;    // the TCP peer
  std::string source;  // "direct", "proxy" or "forwarded"

  bool operator==(const ClientAddress&) const = default;
};

struct ForwardingHeaders {
  std::optional<std::string_view> host;
  std::optional<std::string_view> x_forwarded_for;
  std::optional<std::string_view> cf_connecting_ip;
};

// `secure`: the request's Host is one of the gateway's HTTPS hosts. `trusted_proxies` are
// canonical addresses; loopback is always trusted.
ClientAddress client_address(std::string_view peer, const ForwardingHeaders& headers, bool secure,
                             const std::vector<std::string>& trusted_proxies);

bool is_quick_tunnel_host(std::string_view host);

}  // namespace pelorin::auth
