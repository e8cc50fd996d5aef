/*
 * Turns the query of a catalog request into an app::CatalogRequest and answers with what
 * app::chat_catalog returns for the chat. The checks on paging and ids run before that call, so
 * bad input throws InvalidInput before the chat service is used. Start-up puts serve() in the chat
 * action table and adds a step whose work is done at shutdown.
 */
#include "api/catalog_routes.hpp"

#include <algorithm>
#include <charconv>
#include <climits>

#include "api/chat_actions.hpp"
#include "api/gateway_startup.hpp"
#include "api/handler.hpp"
#include "api/query_params.hpp"
#include "app/service/chat_catalog.hpp"
#include "core/failure.hpp"
#include "core/json.hpp"

namespace pelorin::api {

namespace {

constexpr const char* kBadPage = "Skill 分页参数无效";
constexpr const char* kTooManySelected = "最多关联 8 个已选 Skill";
constexpr std::size_t kQueryLength = 200;

// An absent parameter gives `fallback` without a range check. from_chars stops at the first
// character it cannot use, so the end test is what refuses "10x". With `low` at 0 or more, the
// cast cannot turn a negative value into a huge size.
std::size_t page_number(const QueryParams& query, std::string_view name, std::int64_t fallback, std::int64_t low,
                        std::int64_t high) {
  const auto text = query.value(name);
  if (!text) return static_cast<std::size_t>(fallback);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (text->empty() || error != std::errc() || end != text->data() + text->size() || value < low || value > high) {
    throw InvalidInput(kBadPage);
  }
  return static_cast<std::size_t>(value);
}

// The first `limit` code points of `text`.
std::string first_characters(const std::string& text, std::size_t limit) {
  // Counts the bytes that start a code point and cuts before the first one past the limit: "aéb"
  // with limit 2 is cut at byte 3, leaving "aé" whole.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && count++ == limit) return text.substr(0, i);
  }
  return text;
}

void serve(const ChatActionCall& c) {
  app::CatalogRequest request;
  request.kind = c.query.value_or("kind", "");
  request.offset = page_number(c.query, "offset", 0, 0, INT32_MAX);
  request.limit = page_number(c.query, "limit", 200, 1, 500);
  request.query = first_characters(c.query.value_or("q", ""), kQueryLength);
  request.refresh = c.query.value("refresh") == "true";
  for (const auto& id : c.query.values("id")) {
    if (id.empty() || std::find(request.ids.begin(), request.ids.end(), id) != request.ids.end()) continue;
    request.ids.push_back(id);
  }
  // Repeats count here although the loop above kept one of each: nine copies of one id are
  // refused.
  std::size_t given = 0;
  for (const auto& id : c.query.values("id")) given += !id.empty();
  if (given > 8) throw InvalidInput(kTooManySelected);
  c.h.output(200, app::chat_catalog(c.service, c.chat_id, request));
}

}  // namespace

void add_catalog_actions(ChatActionTable& actions) { actions.add("GET", "catalog", serve); }

void add_catalog(GatewayStartup& startup) {
  add_catalog_actions(startup.chat_actions());
  startup.add_step("Model and skill catalog", [] {}, [] { app::stop_all_catalogs(); });
}

}  // namespace pelorin::api
