// Model discovery: the read-only model listing of an OpenAI-compatible API (`GET <base>/models`),
// over HTTPS with the gateway's outgoing TLS trust, never following a redirect, within 12 seconds
// and 1 MiB. Stateless; safe from any thread. Upstream error bodies are never shown.
#pragma once

#include <string>
#include <vector>

#include "core/json_fwd.hpp"

namespace pelorin::codex {

// Rows of the answer: `id`, `name`, `efforts` (array of effort names), `defaultEffort` (one of
// them, or null); sorted by id, one per id.
// `headers` (an object of header texts; null or empty: `Authorization: Bearer <key>` when a key is
// given) and `query` (an object, form-encoded; null or empty: none).
Json model_catalog(const std::string& base_url, const std::string& key, const Json& headers, const Json& query);
Json model_catalog(const std::string& base_url, const std::string& key);
std::vector<std::string> model_ids(const std::string& base_url, const std::string& key, const Json& headers);
std::vector<std::string> model_ids(const std::string& base_url, const std::string& key);

// The rows of an answer body (the Codex form with `models`, the OpenAI form with `data`, or a bare
// array). Throws DesktopUnavailable with the user-facing text.
Json parse_model_catalog(const std::string& body);

inline constexpr std::size_t kModelListLimit = 1048576;

}  // namespace pelorin::codex
