/*
 * Lists IPv4 interfaces and the default route by running `ip`, and opens a netlink socket that
 * reports changes to them. Both listings go through run_ip, where an unsuccessful run or a
 * standard exception becomes an empty listing with format none.
 */
#include "platforms/network.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "core/process.hpp"

namespace pelorin::platforms {

namespace {

NetworkListing run_ip(std::vector<std::string> argv, ListingFormat format) {
  try {
    ProcessOptions options;
    options.argv = std::move(argv);
    options.timeout = std::chrono::seconds(3);
    options.kill_grace = std::chrono::milliseconds(200);
    options.output_limit = 4 * 1024 * 1024;
    const ProcessResult result = run_process(options);
    if (!result.ok()) return {};
    return {format, result.out};
  } catch (const std::exception&) {
    return {};  // no `ip` on this system
  }
}

}  // namespace

NetworkListing interface_listing() {
  return run_ip({"ip", "-j", "-4", "address", "show", "up"}, ListingFormat::ip_json);
}

NetworkListing default_route_listing() {
  return run_ip({"ip", "-4", "route", "show", "default"}, ListingFormat::ip_route);
}

ChangeSocket open_change_socket() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return {};
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  // One bit per multicast group: 1 + 16 + 64 = 81. Binding with this mask joins the groups; with 0
  // the socket would receive no change announcements.
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;  // 81
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return {};
  }
  return {fd, ChangeFormat::netlink};
}

}  // namespace pelorin::platforms
