// The checks a mutation passes before anything is recorded: the request id (any textual form of
// a UUID, answered in canonical form), the shape of send, create and fork bodies, and the
// operation's fingerprint (SHA-256 of the Python-compatible JSON of [provider, action, chat, body]
// as received), which a repeated request id must match.
// Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace pelorin::clients {

inline constexpr std::size_t kMaxMessageCodePoints = 100000;
inline constexpr std::size_t kMaxMessageAttachments = 10;

// A UUID in any form Python's uuid.UUID accepts ("urn:uuid:" prefix, braces, hyphens anywhere,
// either case), in canonical lowercase 8-4-4-4-12 text; nothing when it is not one.
std::optional<std::string> canonical_uuid(std::string_view text);

// The body's `id` as a canonical request id; InvalidInput "请求 ID 无效" otherwise.
std::string request_id_of(const Json& body);

// The shape checks of send, create and fork (InvalidInput with the phone's texts); other
// actions pass.
void validate_write(const std::string& action, const Json& body);

// SHA-256 hex of python_json_dumps([provider, action, sid or null, body]).
std::string operation_fingerprint(const std::string& provider, const std::string& action, const Json& sid,
                                  const Json& body);

// Unicode-aware trim of the whitespace Python's str.strip() removes (ASCII and the common
// Unicode spaces).
std::string trim_text(std::string_view text);

}  // namespace pelorin::clients
