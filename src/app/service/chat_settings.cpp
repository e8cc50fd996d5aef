// A chat's permission preset and model settings, applied by the chat's owner; see service.hpp.

#include <chrono>

#include "app/service/chat_catalog.hpp"
#include "app/service/live_session.hpp"
#include "app/service/service.hpp"
#include "clients/codex/catalog.hpp"
#include "clients/codex/ipc_error.hpp"
#include "clients/codex/thread_settings.hpp"
#include "core/failure.hpp"
#include "core/json_fields.hpp"
#include "core/json_file.hpp"
#include "features/sessions/chat_normalization.hpp"

namespace pelorin::app {
namespace {

namespace text = codex::settings_text;
constexpr std::chrono::seconds kConfirmation{5};

#if defined(__linux__)
constexpr bool kLinuxHost = true;
#else
constexpr bool kLinuxHost = false;
#endif

// Best effort: a missing, unreadable or malformed file gives null instead of an error, because the
// non-throwing parse reports bad JSON as a discarded value.
Json global_state(const std::filesystem::path& codex_home) {
  try {
    const auto bytes = read_file_if_exists(codex_home / ".codex-global-state.json");
    if (!bytes) return nullptr;
    Json document = Json::parse(*bytes, nullptr, false);
    return document.is_discarded() ? Json() : document;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::filesystem::path directory_of(LiveSession& session, const std::filesystem::path& fallback) {
  MutexLock lock(session.mutex);
  const std::string cwd = text_of(session.source_state(), "cwd");
  return cwd.empty() ? fallback : std::filesystem::path(cwd);
}

void require_access(LiveSession& session, const char* key, const char* refusal) {
  MutexLock lock(session.mutex);
  if (!is_true(session.access, key)) throw InvalidInput(refusal);
}

// Waits until `done(state)` holds for the chat's live state, at most kConfirmation.
bool confirm(LiveSession& session, const std::function<bool(const Json&)>& done) {
  const auto until = std::chrono::steady_clock::now() + kConfirmation;
  std::int64_t seen = 0;
  for (;;) {
    {
      MutexLock lock(session.mutex);
      if (done(session.state)) return true;
      // Read under the same lock as the check, so a change made between the unlock and the wait is
      // not taken for one already examined.
      seen = session.sequence;
    }
    // The deadline is tested after the state, so a change that lands during the last wait still
    // counts as confirmed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    session.wait_for_change(seen, left, [] { return false; });
  }
}

// Falls back to the collaboration mode's settings when latestModel is missing or empty.
std::string live_model(const Json& state) {
  std::string model = text_of(state, "latestModel");
  if (model.empty()) model = text_of(object_field(object_field(state, "latestCollaborationMode"), "settings"), "model");
  return model;
}

// The fallback here depends on the type: an empty string in latestReasoningEffort is kept as it
// is, and just a missing or non-string value moves on to latestThreadSettings.
std::string live_effort(const Json& state) {
  const Json* effort = field(state, "latestReasoningEffort");
  if (effort == nullptr || !effort->is_string()) effort = field(object_field(state, "latestThreadSettings"), "effort");
  return effort != nullptr && effort->is_string() ? effort->get<std::string>() : std::string();
}

}  // namespace

Json Vantry::permission_options(const std::string& thread_id) {
  if (!kLinuxHost || host() != "local") throw InvalidInput(text::kNoLinuxChecks);
  const auto live = session(thread_id, false);
  // The facts are read for the chat's own directory, or for the Codex home when the chat has no
  // cwd. The chat's lock is released before the catalog is asked.
  const Json facts = catalog_for(codex_home())->permission_facts(directory_of(*live, codex_home()));
  std::string current;
  {
    MutexLock lock(live->mutex);
    current = sessions::permission_mode(live->source_state(), true);
  }
  return codex::permission_options(facts, codex::desktop_permission_preferences(global_state(codex_home()), host()),
                                   current, true);
}

Json Vantry::permissions(const std::string& thread_id, const std::string& preset, bool confirmed,
                         const std::optional<std::string>& expected_runtime) {
  // Arguments are checked before gated(), so a bad preset, a bad runtime name or an unconfirmed
  // full-access request is refused without looking up the chat.
  if (!codex::known_preset(preset)) throw InvalidInput(text::kBadPreset);
  if (expected_runtime && *expected_runtime != "cli" && *expected_runtime != "desktop") {
    throw InvalidInput(text::kBadRuntime);
  }
  if (preset == "full-access" && !confirmed) throw InvalidInput(text::kConfirmFullAccess);
  return gated([&]() -> Json {
    const auto live = target(thread_id);
    require_access(*live, "canChangePermissions", text::kCannotChangePermissions);
    // Held through the request and its confirmation, so another settings change to this chat
    // cannot slip in between and be confirmed in its place.
    std::lock_guard acting(live->action_lock);
    if (expected_runtime) {
      MutexLock lock(live->mutex);
      // Every runtime other than cli counts as desktop. A panel opened for one kind is refused
      // once the chat has moved to the other, since the user chose under different conditions.
      const std::string runtime = live->runtime_can().name == "cli" ? "cli" : "desktop";
      if (runtime != *expected_runtime) throw InvalidInput("会话运行时已变化，请重新打开权限面板");
    }
    const bool linux_checks = kLinuxHost && host() == "local";
    Json facts = Json::object();
    if (linux_checks) {
      facts = catalog_for(codex_home())->permission_facts(directory_of(*live, codex_home()));
      std::string current;
      {
        MutexLock lock(live->mutex);
        current = sessions::permission_mode(live->source_state(), true);
      }
      // Checks the preset against the same options that permission_options() offers, built from
      // fresh facts, so a choice that has since become unavailable is refused before the owner is
      // asked.
      codex::require_permission(
          codex::permission_options(facts, codex::desktop_permission_preferences(global_state(codex_home()), host()),
                                    current, true),
          preset);
    }
    const Json settings = codex::preset_settings(preset, facts, true);
    const Json result = ask_owner(live, [&](sessions::ChatRuntime& owner, const sessions::ChatHandle& chat) {
      return owner.update_settings(chat, settings);
    });
    if (!is_true(result, "applied")) throw codex::IPCError(text::kPermissionsNotApplied);
    // The owner has accepted by now; this waits for the live state to show the preset. On timeout
    // the call still succeeds, with confirmed set to false.
    const bool done = confirm(*live, [&](const Json& state) {
      return sessions::permission_mode(state, linux_checks) == preset;
    });
    return {{"applied", true}, {"confirmed", done}, {"permissionMode", preset}};
  });
}

Json Vantry::settings(const std::string& thread_id, const std::string& model, const std::string& effort,
                      std::optional<bool> fast_mode) {
  if (!codex::valid_model_id(model)) throw InvalidInput(text::kBadModel);
  if (!codex::known_effort(effort)) throw InvalidInput(text::kBadEffort);
  return gated([&]() -> Json {
    const auto live = target(thread_id);
    require_access(*live, "canChangeModel", text::kCannotChangeModel);
    std::lock_guard acting(live->action_lock);
    CatalogRequest read;
    read.kind = "models";
    // Fast mode depends on what the catalog currently allows, so a request that sets it, on or
    // off, asks for a refresh; a plain model change does not.
    read.refresh = fast_mode.has_value();
    const Json catalog = chat_catalog(*this, thread_id, read);
    const Json* row = nullptr;
    for (const auto& candidate : array_field(catalog, "models")) {
      // Without a match row stays null, which leaves the effort list empty and the fast tier null
      // below.
      if (text_of(candidate, "id") == model) row = &candidate;
    }
    const Json efforts = row != nullptr ? array_field(*row, "efforts") : Json::array();
    // An empty effort list is refused when the models come from codex. With another source the
    // list may be unknown, so any effort that passed known_effort() goes through.
    if (text_of(catalog, "modelSource") == "codex" && efforts.empty()) throw InvalidInput(text::kNoEfforts);
    if (!efforts.empty() && std::find(efforts.begin(), efforts.end(), Json(effort)) == efforts.end()) {
      throw InvalidInput(text::kEffortUnsupported);
    }
    Json settings = {{"model", model}, {"effort", effort}};
    std::string tier;
    if (fast_mode) {
      const Json fast_tier = row != nullptr ? row->value("fastTier", Json()) : Json();
      // Turning fast mode on needs both the catalog's permission and a tier named by this model;
      // turning it off needs neither and sends the tier "default".
      if (*fast_mode && (!is_true(object_field(catalog, "fastMode"), "allowed") || !fast_tier.is_string())) {
        throw InvalidInput(text::kNoFastMode);
      }
      tier = *fast_mode ? fast_tier.get<std::string>() : "default";
      // Set just when the caller chose a fast mode, so a change of model or effort alone sends no
      // service tier.
      settings["serviceTier"] = tier;
    }
    const Json result = ask_owner(live, [&](sessions::ChatRuntime& owner, const sessions::ChatHandle& chat) {
      return owner.update_settings(chat, settings);
    });
    if (!is_true(result, "applied")) throw codex::IPCError(text::kSettingsNotApplied);
    // All requested values must show in one and the same state; the tier is compared just when it
    // was sent.
    const bool done = confirm(*live, [&](const Json& state) {
      return live_model(state) == model && live_effort(state) == effort &&
             (!fast_mode || text_of(object_field(state, "latestThreadSettings"), "serviceTier") == tier);
    });
    Json answer = {{"applied", true}, {"confirmed", done}, {"model", model}, {"effort", effort}};
    if (fast_mode) answer["serviceTier"] = tier;
    return answer;
  });
}

}  // namespace pelorin::app
