/*
 * Checks how permission choices are derived from facts about the runtime and from desktop
 * preferences. read_permission_facts gathers the facts through a request callback,
 * permission_options turns facts and preferences into presets with a reason when one is refused,
 * require_permission enforces that result, and preset_settings gives the settings for a chosen
 * preset. Most tests feed hand-written JSON to one step, so a change in the shape of the facts has
 * to be made in the helper here as well.
 */
#include "clients/codex/thread_settings.hpp"

#include <gtest/gtest.h>

#include <map>

#include "core/failure.hpp"

namespace pelorin::codex {
namespace {

// Facts of a runtime that allows everything, with `requirements` laid over them.
Json facts_with(const Json& requirements = Json::object(), const Json& profiles = Json()) {
  // The reviewer is "auto_review" by default, which is what lets the auto-review preset through in
  // the cases below although the preferences say autoReview is false.
  Json facts = {{"config", {{"guardian", nullptr}, {"reviewer", "auto_review"}}},
                {"requirements", requirements},
                {"profiles", profiles.is_null() ? Json{{":workspace", true}, {":danger-full-access", true}} : profiles},
                {"guardianEnabled", true}};
  return facts;
}

std::map<std::string, Json> reasons(const Json& options) {
  std::map<std::string, Json> out;
  // Keying by preset makes the comparison independent of the order of the options, while a missing
  // or additional preset still fails it.
  for (const auto& option : options["options"]) out[option["preset"]] = option["reason"];
  return out;
}

const Json kShown = {{"fullAccess", true}, {"autoReview", false}};

TEST(PermissionOptions, ReasonsFollowTheFactsAndPreferences) {
  struct Case {
    const char* name;
    Json facts;
    Json preferences;
    std::string current;
    std::map<std::string, Json> expected;
  };
  // A null reason means the preset is offered; a refused one carries the text to show.
  const Json none = nullptr;
  // Most cases change one thing from the first, fully allowed one, so the preset whose reason
  // changes shows which fact or preference governs it. The last case drops nearly all facts and
  // expects all three presets to be refused, "ask" included.
  const std::vector<Case> cases = {
      {"everything allowed", facts_with(), kShown, "ask", {{"ask", none}, {"auto-review", none}, {"full-access", none}}},
      {"reviewers: only user",
       facts_with({{"allowedApprovalsReviewers", {"user"}}}),
       kShown,
       "ask",
       {{"ask", none}, {"auto-review", settings_text::kRestricted}, {"full-access", none}}},
      {"sandbox: workspace only",
       facts_with({{"allowedSandboxModes", {"workspace-write"}}}),
       kShown,
       "ask",
       {{"ask", none}, {"auto-review", none}, {"full-access", settings_text::kRestricted}}},
      {"profile missing from the runtime",
       facts_with(Json::object(), {{":workspace", true}}),
       kShown,
       "ask",
       {{"ask", none}, {"auto-review", none}, {"full-access", settings_text::kProfileUnavailable}}},
      {"full access hidden on the desktop",
       facts_with(),
       {{"fullAccess", false}, {"autoReview", false}},
       "ask",
       {{"ask", none}, {"auto-review", none}, {"full-access", settings_text::kFullAccessHidden}}},
      {"guardian switched off",
       [] {
         // guardianEnabled stays true in these facts, so the case shows that the requirement set
         // to false wins over it.
         Json f = facts_with({{"featureRequirements", {{"guardian_approval", false}}}});
         return f;
       }(),
       kShown,
       "ask",
       {{"ask", none}, {"auto-review", settings_text::kAutoReviewDisabled}, {"full-access", none}}},
      {"auto review never chosen",
       [] {
         Json f = facts_with();
         // With the reviewer set to "user" and autoReview false in the preferences, no sign is
         // left that auto review was chosen.
         f["config"]["reviewer"] = "user";
         return f;
       }(),
       kShown,
       "ask",
       {{"ask", none}, {"auto-review", settings_text::kAutoReviewUnconfirmed}, {"full-access", none}}},
      {"unknown capability",
       Json{{"config", Json::object()}},
       kShown,
       "ask",
       {{"ask", settings_text::kUnknownCapability},
        {"auto-review", settings_text::kUnknownCapability},
        {"full-access", settings_text::kUnknownCapability}}},
  };
  for (const auto& c : cases) {
    const Json options = permission_options(c.facts, c.preferences, c.current, true);
    EXPECT_EQ(options["current"], c.current) << c.name;
    EXPECT_EQ(reasons(options), c.expected) << c.name;
  }
  try {
    // Enforcement must refuse with the same text that the option list gives as its reason, so the
    // two cannot drift apart.
    require_permission(permission_options(facts_with({{"allowedApprovalsReviewers", {"user"}}}), kShown, "ask", true),
                       "auto-review");
    ADD_FAILURE() << "allowed";
  } catch (const InvalidInput& refused) {
    EXPECT_EQ(refused.message(), settings_text::kRestricted);
  }
}

TEST(PermissionPresets, SettingsAndTheReviewer) {
  EXPECT_EQ(preset_settings("full-access", facts_with()),
            Json::parse(R"({"permissions": ":danger-full-access", "approvalPolicy": "never", "approvalsReviewer": "user",
                            "activePermissionProfile": {"id": ":danger-full-access", "extends": null}})"));
  EXPECT_EQ(preset_settings("auto-review", facts_with())["approvalsReviewer"], "auto_review");
  // Without a restriction the reviewer is "auto_review"; when the allowed list holds just
  // "guardian_subagent", that spelling has to be sent instead.
  EXPECT_EQ(preset_settings("auto-review", facts_with({{"allowedApprovalsReviewers", {"guardian_subagent"}}}))
                ["approvalsReviewer"],
            "guardian_subagent");
  // Passing false leaves activePermissionProfile out. The whole object is compared, so an
  // additional key would fail.
  EXPECT_EQ(preset_settings("ask", facts_with(), false),
            Json::parse(R"({"permissions": ":workspace", "approvalPolicy": "on-request", "approvalsReviewer": "user"})"));
}

TEST(PermissionFacts, ReadStepByStepAndPreferencesFromTheDesktop) {
  std::vector<std::string> asked;
  const Json facts = read_permission_facts(
      [&](const std::string& method, const Json& params) -> Json {
        asked.push_back(method);
        if (method == "config/read") {
          return {{"config", {{"features", {{"guardian_approval", true}}}, {"approvals_reviewer", "user"}}}};
        }
        if (method == "configRequirements/read") return {{"requirements", {{"allowedSandboxModes", "bad"}}}};
        if (method == "permissionProfile/list") {
          // The first page hands out cursor "2" and the second a null cursor, which ends the
          // paging. The expected profiles hold one entry from each page, so both must be merged.
          if (!params.contains("cursor")) return {{"data", {{{"id", ":workspace"}, {"allowed", true}}}}, {"nextCursor", "2"}};
          return {{"data", {{{"id", ":danger-full-access"}, {"allowed", false}}}}, {"nextCursor", nullptr}};
        }
        // Any other method fails here. The reading must survive that and leave the affected fact
        // out, as the missing guardianEnabled shows below.
        throw std::runtime_error("unsupported");
      },
      "/project");
  // features.guardian_approval becomes guardian and approvals_reviewer becomes reviewer.
  EXPECT_EQ(facts["config"], Json({{"guardian", true}, {"reviewer", "user"}}));
  EXPECT_FALSE(facts.contains("requirements"));  // a malformed answer is left out
  EXPECT_EQ(facts["profiles"], Json({{":workspace", true}, {":danger-full-access", false}}));
  EXPECT_FALSE(facts.contains("guardianEnabled"));

  const Json atoms = {{"electron-persisted-atom-state",
                       {{"composer-permission-mode-visibility", {{"full-access", false}}},
                        {"permission-selection-by-host-id:local", {{"kind", "agent-mode"}, {"agentMode", "guardian-approvals"}}}}}};
  // The host id is part of the key, and the agent mode "guardian-approvals" stored under it counts
  // as having chosen auto review.
  EXPECT_EQ(desktop_permission_preferences(atoms, "local"), Json({{"fullAccess", false}, {"autoReview", true}}));
  // Without desktop state fullAccess is null, meaning unknown, which stays distinct from the false
  // of a hidden choice.
  EXPECT_EQ(desktop_permission_preferences(nullptr, "local"), Json({{"fullAccess", nullptr}, {"autoReview", false}}));
}

}  // namespace
}  // namespace pelorin::codex
