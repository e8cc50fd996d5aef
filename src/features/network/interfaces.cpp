/*
 * Turns adapter rows into normalized ones and derives from them the IPv4 addresses that LAN access
 * binds. Addresses are checked and ordered as 32-bit numbers with the first part in the top byte;
 * parse_ipv4 reads that form and dotted writes it back. normalize_rows prepares the rows,
 * is_virtual_interface filters them for the default choice, and desired_addresses picks between
 * the user's selection and that default before bindings adds loopback. Stored selections enter
 * through the two selected_ functions, which throw on bad input.
 */
#include "features/network/interfaces.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "core/failure.hpp"

namespace pelorin::network {

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string dotted(std::uint32_t value) {
  return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
         std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

// Prefixes of adapter names that are virtual whatever follows. "bridge" is the name macOS gives
// the virtual switches it creates for Internet Sharing and virtual machines.
constexpr const char* kVirtualPrefixes[] = {"vmenet", "vmnet",   "veth",     "virbr", "docker", "utun",
                                            "tun",    "tap",     "wg",       "awdl",  "llw",    "anpi",
                                            "ap1",    "lo",      "vethernet", "zerotier", "bridge"};
// Words that mark a virtual adapter anywhere in its id or name. Words are split at blanks,
// underscores and punctuation, but not at "-", so that "hyper-v" stays one word.
constexpr const char* kVirtualWords[] = {"hyper-v", "vmware", "wsl", "wireguard", "virtual", "virtualbox",
                                         "docker",  "tap",    "tun", "vpn",       "openvpn"};

// Expects lower-case text, since the results are compared with kVirtualWords by equality. Bytes
// from 0x80 up count as word characters, so a UTF-8 name is not cut inside a character.
std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '-' || u >= 0x80) {
      word += c;
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  // "vEthernet (WSL-Hyper-V)" must still show "wsl" and "hyper-v": a word joined by "-" counts
  // whole and by each run of its parts.
  std::vector<std::string> all = words;
  for (const auto& w : words) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= w.size(); ++i) {
      if (i == w.size() || w[i] == '-') {
        if (i > start) parts.push_back(w.substr(start, i - start));
        start = i + 1;
      }
    }
    // For "wsl-hyper-v" the parts are wsl, hyper and v, and the runs added are wsl, wsl-hyper,
    // wsl-hyper-v, hyper, hyper-v and v.
    for (std::size_t a = 0; a < parts.size(); ++a) {
      std::string joined;
      for (std::size_t b = a; b < parts.size(); ++b) {
        joined += (b == a ? "" : "-") + parts[b];
        all.push_back(joined);
      }
    }
  }
  return all;
}

std::vector<std::string> sorted_as_text(std::vector<std::string> values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

}  // namespace

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t value = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    std::uint32_t part = 0;
    std::size_t digits = 0;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
      part = part * 10 + static_cast<std::uint32_t>(text[i] - '0');
      // Checked at each digit, so part cannot grow far enough to overflow: "256" fails by value,
      // "0001" by length.
      if (++digits > 3 || part > 255) return std::nullopt;
      ++i;
    }
    value = (value << 8) | part;
    if (++parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return value;
}

std::vector<std::string> sort_ipv4(std::vector<std::string> addresses) {
  std::set<std::uint32_t> values;
  for (const auto& a : addresses)
    if (auto v = parse_ipv4(a)) values.insert(*v);
  std::vector<std::string> out;
  for (auto v : values) out.push_back(dotted(v));
  return out;
}

bool usable_address(std::uint32_t a) {
  const std::uint32_t first = a >> 24;
  return first != 127 && a != 0 && (first < 224 || first > 239) && (a >> 16) != 0xA9FE && a != 0xFFFFFFFF;
}

bool is_private_lan(std::uint32_t a) {
  return (a & 4278190080u) == 167772160u || (a & 4293918720u) == 2886729728u || (a & 4294901760u) == 3232235520u;
}

// The first row of a key supplies index and if_type; later ones add addresses and may set the
// virtual mark. A row whose addresses are all filtered out stays, with an empty list.
std::vector<InterfaceRow> normalize_rows(std::vector<InterfaceRow> rows) {
  std::map<std::pair<std::string, std::string>, InterfaceRow> merged;
  std::vector<std::pair<std::string, std::string>> order;
  for (auto& row : rows) {
    // Filled before the key is built, so a nameless row merges with a row of the same id that is
    // named after it.
    if (row.name.empty()) row.name = row.id.empty() ? "unknown" : row.id;
    std::vector<std::string> kept;
    for (const auto& a : row.addresses)
      if (auto v = parse_ipv4(a); v && usable_address(*v)) kept.push_back(a);
    const auto key = std::make_pair(row.id, row.name);
    auto found = merged.find(key);
    if (found == merged.end()) {
      row.addresses = kept;
      merged.emplace(key, std::move(row));
      order.push_back(key);
    } else {
      found->second.addresses.insert(found->second.addresses.end(), kept.begin(), kept.end());
      found->second.is_virtual = found->second.is_virtual || row.is_virtual;
    }
  }
  std::vector<InterfaceRow> out;
  for (const auto& key : order) {
    InterfaceRow row = merged.at(key);
    row.addresses = sort_ipv4(row.addresses);
    out.push_back(std::move(row));
  }
  // Names that differ only in case tie and fall through to the id, then to the lowest address.
  // Dereferencing parse_ipv4 relies on sort_ipv4 having just rebuilt the lists from parsed values.
  std::stable_sort(out.begin(), out.end(), [](const InterfaceRow& a, const InterfaceRow& b) {
    const std::string an = lower(a.name), bn = lower(b.name);
    if (an != bn) return an < bn;
    if (a.id != b.id) return a.id < b.id;
    const auto av = a.addresses.empty() ? std::uint32_t{0} : *parse_ipv4(a.addresses.front());
    const auto bv = b.addresses.empty() ? std::uint32_t{0} : *parse_ipv4(b.addresses.front());
    return av < bv;
  });
  return out;
}

bool is_virtual_interface(const InterfaceRow& row) {
  if (row.is_virtual) return true;
  if (row.if_type && (*row.if_type == 24 || *row.if_type == 131)) return true;
  const std::string text = lower(row.id + " " + row.name);
  for (const char* prefix : kVirtualPrefixes)
    if (text.rfind(prefix, 0) == 0) return true;
  // On Windows the id is a GUID, so "vEthernet (Default Switch)" or "ZeroTier One [..]" show their
  // prefix only in the name. Only unmistakable prefixes are tried there ("lo" would take "Local
  // Area Connection").
  const std::string name = lower(row.name);
  for (const char* prefix : {"vethernet", "zerotier", "vmnet", "vmenet", "virbr", "docker"})
    if (name.rfind(prefix, 0) == 0) return true;
  // Words must match whole, so "tap" does not match "tape". The final substring search picks up
  // forms the split leaves joined, such as "vmware8".
  for (const auto& word : words_of(text))
    for (const char* w : kVirtualWords)
      if (word == w) return true;
  return text.find("vmware") != std::string::npos || text.find("virtualbox") != std::string::npos;
}

std::vector<std::string> eligible_lan_addresses(const std::vector<InterfaceRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (is_virtual_interface(row)) continue;
    for (const auto& a : row.addresses)
      if (auto v = parse_ipv4(a); v && usable_address(*v) && is_private_lan(*v)) out.push_back(a);
  }
  return sort_ipv4(out);
}

// Null means no selection was made, while an empty array returns an empty list, which selects no
// adapter. One bad entry rejects the whole value. Ids are not compared with existing adapters
// here.
std::optional<std::vector<std::string>> selected_interfaces(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array() || value.size() > kSelectionLimit) throw InvalidInput(kInvalidInterfaces);
  std::vector<std::string> out;
  for (const auto& entry : value) {
    if (!entry.is_string()) throw InvalidInput(kInvalidInterfaces);
    std::string text = entry.get<std::string>();
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos || text.size() > kSelectionLimit) throw InvalidInput(kInvalidInterfaces);
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(std::move(text));
  }
  return out;
}

std::optional<std::vector<std::string>> selected_addresses(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_array() || value.size() > kSelectionLimit) throw InvalidInput(kInvalidAddresses);
  std::vector<std::string> out;
  for (const auto& entry : value) {
    const auto parsed = entry.is_string() ? parse_ipv4(entry.get<std::string>()) : std::nullopt;
    // The top four bits are 0xE for 224 to 239, the multicast range. Unlike usable_address, this
    // lets 169.254 addresses through.
    if (!parsed || (*parsed >> 24) == 127 || *parsed == 0 || ((*parsed >> 28) == 0xE) || *parsed == 0xFFFFFFFF)
      throw InvalidInput(kInvalidAddresses);
    const std::string text = dotted(*parsed);
    if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  }
  return out;
}

// Addresses are matched as text, so both sides must use the form dotted writes. An empty address
// list gives an empty id list, not nothing.
std::optional<std::vector<std::string>> migrate_addresses_to_interfaces(const std::vector<InterfaceRow>& rows,
                                                                        const std::vector<std::string>& addresses) {
  std::vector<std::string> ids;
  for (const auto& address : addresses) {
    std::set<std::string> holders, physical;
    for (const auto& row : rows) {
      if (row.id.empty() || std::find(row.addresses.begin(), row.addresses.end(), address) == row.addresses.end())
        continue;
      holders.insert(row.id);
      if (!is_virtual_interface(row)) physical.insert(row.id);
    }
    // Virtual adapters are discounted only to break a tie: an address on en0 and bridge0 resolves
    // to en0, but one held by bridge0 alone resolves to bridge0.
    const std::set<std::string>& candidates = holders.size() > 1 ? physical : holders;
    // Never widened: an address that no single adapter holds leaves the selection unmigrated.
    if (candidates.size() != 1) return std::nullopt;
    if (std::find(ids.begin(), ids.end(), *candidates.begin()) == ids.end()) ids.push_back(*candidates.begin());
  }
  return ids;
}

// An id without a row adds nothing, so a selection whose adapters are gone gives an empty list,
// not a fallback to other adapters.
std::vector<std::string> addresses_for_interfaces(const std::vector<InterfaceRow>& rows,
                                                  const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& row : rows)
    if (std::find(ids.begin(), ids.end(), row.id) != ids.end())
      out.insert(out.end(), row.addresses.begin(), row.addresses.end());
  return sort_ipv4(out);
}

Json row_json(const InterfaceRow& row) {
  return Json{{"id", row.id},
              {"name", row.name},
              {"addresses", row.addresses},
              {"index", row.index ? Json(*row.index) : Json()},
              {"if_type", row.if_type ? Json(*row.if_type) : Json()},
              {"virtual", is_virtual_interface(row)}};
}

Json route_json(const DefaultRoute& route) {
  Json out = Json::object();
  if (route.empty()) return out;
  out["type"] = "default";
  if (route.interface) out["interface"] = *route.interface;
  if (route.index) out["index"] = *route.index;
  if (route.gateway) out["gateway"] = *route.gateway;
  return out;
}

// If the default route runs through a virtual adapter, interfaces is empty but the route is still
// reported.
Json network_signature(const std::vector<InterfaceRow>& rows, const DefaultRoute& route) {
  Json interfaces = Json::array();
  for (const auto& row : rows) {
    if (is_virtual_interface(row)) continue;
    // The route.index test comes first because two absent optionals compare equal, which would
    // match rows without an index.
    if ((route.interface && row.id == *route.interface) || (route.index && row.index == route.index)) {
      interfaces.push_back(Json{{"id", row.id},
                                {"name", row.name},
                                {"addresses", row.addresses},
                                {"if_type", row.if_type ? Json(*row.if_type) : Json()},
                                {"index", row.index ? Json(*row.index) : Json()}});
    }
  }
  return Json{{"interfaces", interfaces}, {"route", route_json(route)}};
}

// The adapter selection wins over the older address list. A selection that is present but empty
// yields no addresses; only an absent one falls through to the next rule.
std::vector<std::string> desired_addresses(const LanPreferences& prefs, const std::vector<InterfaceRow>& rows) {
  if (!prefs.lan) return {};
  if (prefs.lan_interfaces) return sorted_as_text(addresses_for_interfaces(rows, *prefs.lan_interfaces));
  if (prefs.lan_addresses) return sorted_as_text(*prefs.lan_addresses);
  return sorted_as_text(eligible_lan_addresses(rows));
}

// Loopback is present even when LAN is off or nothing is selected.
std::vector<std::string> bindings(const LanPreferences& prefs, const std::vector<InterfaceRow>& rows) {
  std::vector<std::string> out{"127.0.0.1"};
  for (const auto& a : desired_addresses(prefs, rows)) out.push_back(a);
  return out;
}

}  // namespace pelorin::network
