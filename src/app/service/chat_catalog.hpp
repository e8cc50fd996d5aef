// A chat's model and skill catalog: the catalog of the chat's Codex home read for the chat's
// project directory, with the chat's own model, effort and service tier laid over it. One
// `codex::Catalog` per Codex home for the whole process, so every service and route shares its
// memory and its background refreshes.
//
// Threading: any thread. The registry's lock guards only the map of catalogs; each catalog has
// its own locks. `stop_all` ends the background refreshes (at shutdown).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "clients/codex/catalog.hpp"
#include "core/json.hpp"

namespace pelorin::app {

class Vantry;

// The catalog of `codex_home`, created on first use.
std::shared_ptr<codex::Catalog> catalog_for(const std::filesystem::path& codex_home);
// Stops every catalog's background refreshes; later reads still work, without refreshing.
void stop_all_catalogs();

struct CatalogRequest {
  std::string kind;  // "models", "skills", or empty for both
  bool refresh = false;
  std::string query;
  std::size_t offset = 0;
  std::size_t limit = 0;
  std::vector<std::string> ids;
};

// The catalog for one chat (the route's operation). Remote hosts have no catalog here yet.
Json chat_catalog(Vantry& service, const std::string& thread_id, const CatalogRequest& request);

// The chat's project directory (default: the Codex home), as the catalog reads it.
std::filesystem::path chat_catalog_directory(Vantry& service, const std::string& thread_id);

}  // namespace pelorin::app
