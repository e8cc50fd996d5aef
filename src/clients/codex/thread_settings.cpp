/*
 * Turns what a runtime reports about itself into a decision on each permission preset.
 * read_permission_facts collects facts over a caller-supplied request function,
 * desktop_permission_preferences reads the desktop's saved choices, and permission_options
 * combines both into one row per preset. require_permission then enforces the row of the chosen
 * preset. A fact that could not be read is left out rather than guessed, and its absence blocks
 * presets that depend on it.
 */
#include "clients/codex/thread_settings.hpp"

#include <algorithm>

#include "core/failure.hpp"
#include "core/json_fields.hpp"

namespace pelorin::codex {
namespace {

// Ten pages of up to 200 requested items bound the loop in paged(), so a runtime that keeps
// returning a cursor cannot hold it forever.
constexpr int kFactPages = 10;
constexpr int kFactPageLimit = 200;

// Compares as JSON strings, so list elements of another type never match. Callers first check that
// the list is an array.
bool listed(const Json& list, const std::string& value) {
  return std::find(list.begin(), list.end(), Json(value)) != list.end();
}

// Every item of a paged list method; throws when a page is malformed or there are too many pages.
Json paged(const std::function<Json(const std::string&, const Json&)>& request, const std::string& method,
           Json params) {
  Json items = Json::array();
  Json cursor = nullptr;
  for (int page = 0; page < kFactPages; ++page) {
    params["limit"] = kFactPageLimit;
    if (cursor.is_null()) {
      // The first request carries no cursor at all, rather than a null one, and one left in the
      // caller's params is dropped.
      params.erase("cursor");
    } else {
      params["cursor"] = cursor;
    }
    const Json answer = request(method, params);
    const Json* data = field(answer, "data");
    // One bad page or item discards the items gathered so far. The caller then records the fact as
    // unknown instead of working from a partial list.
    if (data == nullptr || !data->is_array()) throw std::runtime_error("malformed page");
    for (const auto& item : *data) {
      if (!item.is_object()) throw std::runtime_error("malformed page");
      items.push_back(item);
    }
    const Json* next = field(answer, "nextCursor");
    // A missing or null nextCursor marks the last page. Other values go back to the runtime
    // unchanged, whatever their type.
    if (next == nullptr || next->is_null()) return items;
    cursor = *next;
  }
  // Reached when the tenth page still names a next one. Truncating instead could make an existing
  // profile look absent.
  throw std::runtime_error("too many pages");
}

// Turns anything but true or false into null, so that later comparisons with true and false both
// fail and the value counts as unknown.
Json optional_bool(const Json& value) { return value.is_boolean() ? value : Json(nullptr); }

}  // namespace

bool known_preset(const std::string& preset) {
  return std::any_of(std::begin(kPresets), std::end(kPresets), [&](const char* p) { return preset == p; });
}

bool known_effort(const std::string& effort) {
  for (const char* e : {"none", "minimal", "low", "medium", "high", "xhigh", "max", "ultra"}) {
    if (effort == e) return true;
  }
  return false;
}

// Falls back only when the requirements prove the need. With ["guardian_subagent"] it answers
// guardian_subagent. With no list, or a list naming neither reviewer, it answers auto_review, and
// permission_options then tests that name against the same list.
std::string auto_reviewer(const Json& facts) {
  const Json& allowed = object_field(facts, "requirements").value("allowedApprovalsReviewers", Json());
  if (allowed.is_array() && !listed(allowed, "auto_review") && listed(allowed, "guardian_subagent")) {
    return "guardian_subagent";
  }
  return "auto_review";
}

Json preset_settings(const std::string& preset, const Json& facts, bool desktop) {
  const bool full = preset == "full-access";
  Json settings = {{"permissions", full ? ":danger-full-access" : ":workspace"},
                   {"approvalPolicy", full ? "never" : "on-request"},
                   {"approvalsReviewer", preset == "auto-review" ? auto_reviewer(facts) : "user"}};
  // The profile id repeats the permissions value, so both are taken from the same field and cannot
  // drift apart.
  if (desktop) settings["activePermissionProfile"] = {{"id", settings["permissions"]}, {"extends", nullptr}};
  return settings;
}

// Each of the four steps has its own try block and assigns its fact only at the end. A failure
// therefore leaves that key absent, never half filled, and does not stop the later steps.
Json read_permission_facts(const std::function<Json(const std::string&, const Json&)>& request,
                           const std::string& cwd) {
  Json facts = Json::object();
  try {
    const Json config = object_field(request("config/read", {{"cwd", cwd}, {"includeLayers", false}}), "config");
    facts["config"] = {{"guardian", optional_bool(object_field(config, "features").value("guardian_approval", Json()))},
                       {"reviewer", config.value("approvals_reviewer", Json())}};
  } catch (const std::exception&) {
  }
  try {
    Json requirements = request("configRequirements/read", Json::object()).value("requirements", Json());
    // A successful answer with null requirements means that nothing is restricted. It becomes an
    // empty object, which keeps it distinct from a failed read, where the key is absent.
    if (requirements.is_null()) requirements = Json::object();
    if (!requirements.is_object()) throw std::runtime_error("malformed requirements");
    Json kept = Json::object();
    for (const char* key : {"allowedApprovalPolicies", "allowedApprovalsReviewers", "allowedSandboxModes"}) {
      const Json value = requirements.value(key, Json());
      // A single malformed entry rejects all the requirements, because ignoring it would look the
      // same as having no restriction.
      if (!value.is_null() && !value.is_array()) throw std::runtime_error("malformed requirements");
      kept[key] = value;
    }
    for (const char* key : {"allowedPermissionProfiles", "featureRequirements"}) {
      const Json value = requirements.value(key, Json());
      if (!value.is_null() && !value.is_object()) throw std::runtime_error("malformed requirements");
      kept[key] = value;
    }
    facts["requirements"] = std::move(kept);
  } catch (const std::exception&) {
  }
  try {
    Json profiles = Json::object();
    for (const auto& item : paged(request, "permissionProfile/list", {{"cwd", cwd}})) {
      const Json* id = field(item, "id");
      const Json* allowed = field(item, "allowed");
      if (id == nullptr || !id->is_string() || allowed == nullptr || !allowed->is_boolean()) {
        throw std::runtime_error("malformed profile");
      }
      // If two items share an id, the later one decides.
      profiles[id->get<std::string>()] = *allowed;
    }
    facts["profiles"] = std::move(profiles);
  } catch (const std::exception&) {
  }
  try {
    bool enabled = false;
    for (const auto& item : paged(request, "experimentalFeature/list", Json::object())) {
      // The feature is recognised by its name, or by its id when the name gives no text.
      const std::string name = text_or(item, "name", text_of(item, "id"));
      if (name == "guardian_approval" && item.value("enabled", Json()) == true) enabled = true;
    }
    // False here means the whole list was read and the feature was not enabled in it. If the list
    // could not be read, the key stays absent.
    facts["guardianEnabled"] = enabled;
  } catch (const std::exception&) {
  }
  return facts;
}

// A null fullAccess means unknown, and permission_options refuses full access for it. Null is
// returned when the state has no usable atom object, or when the visibility has an unexpected type
// such as a string.
Json desktop_permission_preferences(const Json& global_state, const std::string& host) {
  Json preferences = {{"fullAccess", nullptr}, {"autoReview", false}};
  const Json* atoms = field(global_state, "electron-persisted-atom-state");
  if (atoms == nullptr || !atoms->is_object()) return preferences;
  const Json visibility = atoms->value("composer-permission-mode-visibility", Json());
  if (visibility.is_boolean()) {
    preferences["fullAccess"] = visibility;
  } else if (visibility.is_object()) {
    // An object that lacks the full-access key counts as visible. A key that is present but not
    // boolean gives null.
    preferences["fullAccess"] = optional_bool(visibility.value("full-access", Json(true)));
  } else if (visibility.is_null()) {
    // The setting is absent or null although the state itself was readable, which counts as
    // visible.
    preferences["fullAccess"] = true;
  }
  const Json selection = atoms->value("permission-selection-by-host-id:" + host, Json());
  preferences["autoReview"] =
      text_of(selection, "kind") == "agent-mode" && text_of(selection, "agentMode") == "guardian-approvals";
  return preferences;
}

// The checks run from general to specific and the first reason found stays: missing facts,
// restrictions, profile state, then the rules for full-access and auto-review. A preset is
// available only if none of them sets a reason.
Json permission_options(const Json& facts, const Json& preferences, const std::string& current, bool native) {
  Json options = Json::array();
  const Json& requirements = object_field(facts, "requirements");
  const Json& config = object_field(facts, "config");
  for (const char* preset : kPresets) {
    const Json settings = preset_settings(preset, facts, false);
    const std::string profile = settings["permissions"];
    const bool full = std::string(preset) == "full-access";
    const char* reason = nullptr;
    if (!facts.contains("requirements") || !facts.contains("profiles") || !facts.contains("config")) {
      reason = settings_text::kUnknownCapability;
    } else {
      // Null means unrestricted, while an empty array refuses every value. With
      // allowedApprovalPolicies ["on-request"], full-access is refused because it sends "never",
      // while ask passes this test.
      auto refuses = [&](const char* key, const std::string& value) {
        const Json list = requirements.value(key, Json());
        return list.is_array() && !listed(list, value);
      };
      const Json allowed_profiles = requirements.value("allowedPermissionProfiles", Json());
      const Json profile_fact = object_field(facts, "profiles").value(profile, Json());
      // When allowedPermissionProfiles is an object it works as an allow list: a profile it does
      // not mention is refused just like one set to false.
      if (refuses("allowedApprovalPolicies", settings["approvalPolicy"]) ||
          refuses("allowedApprovalsReviewers", settings["approvalsReviewer"]) ||
          refuses("allowedSandboxModes", full ? "danger-full-access" : "workspace-write") ||
          (allowed_profiles.is_object() && allowed_profiles.value(profile, Json()) != true) || profile_fact == false) {
        // A profile the runtime lists as not allowed is restricted. One it does not list at all
        // has a null fact and gets the unavailable reason below.
        reason = settings_text::kRestricted;
      } else if (profile_fact != true) {
        reason = settings_text::kProfileUnavailable;
      }
    }
    if (reason == nullptr && full) {
      if (preferences.value("fullAccess", Json()) == false) {
        reason = settings_text::kFullAccessHidden;
      } else if (preferences.value("fullAccess", Json()) != true) {
        reason = settings_text::kUnknownCapability;
      }
    }
    if (reason == nullptr && std::string(preset) == "auto-review") {
      const Json feature = object_field(requirements, "featureRequirements").value("guardian_approval", Json());
      // An explicit false from any one of the three sources disables the preset. Null does not
      // count as false here.
      if (config.value("guardian", Json()) == false || feature == false || facts.value("guardianEnabled", Json()) == false) {
        reason = settings_text::kAutoReviewDisabled;
      } else if (native) {
        const std::string reviewer = text_of(config, "reviewer");
        // One sign is enough: the chat already uses the preset, the desktop selection names it, or
        // the config names either reviewer. An unread guardianEnabled does not block this branch.
        if (current != "auto-review" && !is_true(preferences, "autoReview") && reviewer != "auto_review" &&
            reviewer != "guardian_subagent") {
          reason = settings_text::kAutoReviewUnconfirmed;
        }
      } else if (facts.value("guardianEnabled", Json()) != true) {
        reason = settings_text::kUnknownCapability;
      }
    }
    options.push_back({{"preset", preset}, {"available", reason == nullptr}, {"reason", reason ? Json(reason) : Json()}});
  }
  return {{"current", current}, {"options", std::move(options)}};
}

// Expects the object built by permission_options. Only a preset missing from its rows gets the
// bad-preset error, and an unavailable row without a reason text falls back to the
// unknown-capability message.
void require_permission(const Json& options, const std::string& preset) {
  for (const auto& option : array_field(options, "options")) {
    if (text_of(option, "preset") != preset) continue;
    if (option.value("available", Json()) == true) return;
    throw InvalidInput(text_or(option, "reason", settings_text::kUnknownCapability));
  }
  throw InvalidInput(settings_text::kBadPreset);
}

}  // namespace pelorin::codex
