// What the gateway itself keeps about other desktops' chats: display metadata per display scope
// (a gateway title, project and section of each chat, with the projects and sections the user
// made) in `display-metadata.json`, and native renames carried out through the adapter under
// receipts in `session-renames.json`.
// Threading: each record has its own re-entrant lock, held for a whole read-change-save (and for
// a native rename also across the adapter's call, which the integration's change window already
// serialises).
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "app/service/keyed_ledger.hpp"
#include "core/json.hpp"

namespace pelorin::clients {

class DisplayMetadata {
 public:
  explicit DisplayMetadata(const std::filesystem::path& directory)
      : ledger_(directory / "display-metadata.json") {}

  // {projectId, sectionId, projects, sections, scope: "vantry", sectionScope: "vantry",
  //  status: "confirmed"} for the chat, with its stored title when there is one.
  Json snapshot(const std::string& scope, const std::string& sid);
  // Puts the stored title (keeping the native one as `nativeTitle`), project and section on a row.
  void decorate(const std::string& scope, Json& row);
  // A change {id, kind, title | targetId + expectedId}; answers the snapshot.
  Json change(const std::string& scope, const std::string& sid, const Json& body);
  // Forgets a stored title.
  void clear_alias(const std::string& scope, const std::string& sid);

 private:
  app::KeyedLedger ledger_;
};

class RenameCommands {
 public:
  explicit RenameCommands(const std::filesystem::path& directory) : ledger_(directory / "session-renames.json") {}

  // Renames through the adapter: `read` answers the chat's current row, `dispatch` sends {title}.
  // A request id is answered once; an uncertain earlier rename of the chat must be shown by the
  // read before another is sent.
  Json perform(const std::string& scoped_id, const Json& body, const std::function<Json()>& read,
               const std::function<Json(const Json&)>& dispatch);

 private:
  app::KeyedLedger ledger_;
};

}  // namespace pelorin::clients
