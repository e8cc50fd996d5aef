/*
 * Turns the output of system tools, adapter lists and raw kernel messages into interface rows,
 * default routes and a yes or no on whether a change matters. The functions work only on the data
 * passed in and run no commands. The row parsers collect what they can and finish through
 * normalize_rows. Input that does not fit gives empty or partial results instead of an error, and
 * the two message scanners stop at the first broken length.
 */
#include "features/network/interface_parsers.hpp"

#include <cstdint>
#include <cstring>
#include <sstream>

#include "core/json.hpp"

namespace pelorin::network {

namespace {

std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> out;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The views point into the caller's text and must not outlive it. A final newline adds no empty
// line: "a\nb\n" gives "a" and "b".
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const auto end = text.find('\n');
    out.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

// memcpy avoids an unaligned read, since messages may start at any offset. The caller checks that
// the bytes are there.
std::uint32_t read_u32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;  // host order, as the kernel writes it
}

std::uint16_t read_u16(std::string_view bytes, std::size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, bytes.data() + at, 2);
  return v;
}

}  // namespace

std::vector<InterfaceRow> parse_ip_addresses(std::string_view json_text) {
  Json items;
  try {
    items = Json::parse(json_text);
  } catch (const std::exception&) {
    return {};
  }
  if (!items.is_array()) return {};
  std::vector<InterfaceRow> rows;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    InterfaceRow row;
    if (item.contains("ifname") && item["ifname"].is_string()) row.id = item["ifname"].get<std::string>();
    // Fallbacks for an item without a usable "ifname": the first entry of "altnames", then
    // "altname". The id may still be empty after both.
    if (row.id.empty() && item.contains("altnames") && item["altnames"].is_array() && !item["altnames"].empty() &&
        item["altnames"][0].is_string())
      row.id = item["altnames"][0].get<std::string>();
    if (row.id.empty() && item.contains("altname") && item["altname"].is_string())
      row.id = item["altname"].get<std::string>();
    row.name = row.id;
    if (item.contains("addr_info") && item["addr_info"].is_array()) {
      for (const auto& info : item["addr_info"]) {
        // Only IPv4 entries are taken; "inet6" ones are passed over.
        if (info.is_object() && info.value("family", Json()) == "inet" && info.contains("local") &&
            info["local"].is_string())
          row.addresses.push_back(info["local"].get<std::string>());
      }
    }
    rows.push_back(std::move(row));
  }
  return normalize_rows(std::move(rows));
}

DefaultRoute parse_ip_route(std::string_view text) {
  DefaultRoute route;
  for (auto line : lines(text)) {
    const auto w = words(line);
    if (w.empty()) continue;
    // Stops one word early, so a trailing "dev" or "via" without a value is not read past the end.
    for (std::size_t i = 0; i + 1 < w.size(); ++i) {
      if (w[i] == "dev" && !route.interface) route.interface = w[i + 1];
      if (w[i] == "via" && !route.gateway) route.gateway = w[i + 1];
    }
    break;
  }
  return route;
}

std::vector<InterfaceRow> parse_ifconfig(std::string_view text) {
  std::vector<InterfaceRow> rows;
  for (auto line : lines(text)) {
    if (line.empty()) continue;
    // A line starting in the first column opens an interface; indented lines belong to the row
    // opened last.
    if (line.front() != ' ' && line.front() != '\t') {
      const auto colon = line.find(':');
      if (colon == std::string_view::npos || colon == 0) continue;
      InterfaceRow row;
      row.id = row.name = std::string(line.substr(0, colon));
      rows.push_back(std::move(row));
      continue;
    }
    if (rows.empty()) continue;
    const auto w = words(line);
    // The word must be exactly "inet", so "inet6" lines do not count, and the address must parse
    // as IPv4.
    if (w.size() >= 2 && w[0] == "inet" && parse_ipv4(w[1])) rows.back().addresses.push_back(w[1]);
  }
  return normalize_rows(std::move(rows));
}

// Unlike parse_ip_route, looks at each line, and a repeated label overwrites the earlier value.
DefaultRoute parse_route_get(std::string_view text) {
  DefaultRoute route;
  for (auto line : lines(text)) {
    const auto w = words(line);
    if (w.size() < 2) continue;
    if (w[0] == "interface:") route.interface = w[1];
    if (w[0] == "gateway:") route.gateway = w[1];
  }
  return route;
}

std::vector<InterfaceRow> windows_rows(const std::vector<WindowsAdapter>& adapters) {
  std::vector<InterfaceRow> rows;
  for (const auto& adapter : adapters) {
    InterfaceRow row;
    row.id = adapter.adapter_name;
    row.name = !adapter.friendly_name.empty() ? adapter.friendly_name
               : !adapter.description.empty() ? adapter.description
                                              : adapter.adapter_name;
    row.index = adapter.if_index;
    row.if_type = adapter.if_type;
    // At most 256 addresses are taken from one adapter; the rest are ignored.
    const std::size_t walked = std::min<std::size_t>(adapter.unicast.size(), 256);
    row.addresses.assign(adapter.unicast.begin(), adapter.unicast.begin() + static_cast<std::ptrdiff_t>(walked));
    rows.push_back(std::move(row));
  }
  return normalize_rows(std::move(rows));
}

bool netlink_change_relevant(std::string_view bytes) {
  std::size_t at = 0;
  while (at + 16 <= bytes.size()) {
    const std::uint32_t length = read_u32(bytes, at);
    const std::uint16_t type = read_u16(bytes, at + 4);
    // A length under 16 would not cover the header, and 0 would keep the loop in place for ever. A
    // message cut off by the end of the buffer ends the scan too.
    if (length < 16 || at + length > bytes.size()) break;
    if (type == 16 || type == 17 || type == 20 || type == 21 || type == 24 || type == 25) return true;
    // Messages start on 4-byte boundaries, so the step is rounded up: a length of 18 moves on by
    // 20.
    at += (length + 3) & ~std::size_t{3};
  }
  return false;
}

bool routing_message_relevant(std::string_view bytes) {
  std::size_t at = 0;
  while (at + 4 <= bytes.size()) {
    const std::uint16_t length = read_u16(bytes, at);
    if (length < 4 || at + length > bytes.size()) break;
    const auto version = static_cast<unsigned char>(bytes[at + 2]);
    const auto type = static_cast<unsigned char>(bytes[at + 3]);
    // Messages of another version are stepped over by their length, not treated as an error.
    if (version == 5) {
      if (type == 12 || type == 13 || type == 14 || type == 18) return true;
      // The length test comes first because the flags lie in bytes 8 to 11. A message with bit
      // 1024 set does not count as a change.
      if ((type == 1 || type == 2 || type == 3 || type == 6) && length >= 12 &&
          (read_u32(bytes, at + 8) & 1024u) == 0)
        return true;
    }
    at += length;
  }
  return false;
}

}  // namespace pelorin::network
