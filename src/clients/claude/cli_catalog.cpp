/*
 * Builds the model, effort and skill lists for a running Claude Code process and applies a chosen
 * model and effort to it. Both directions read the catalog through model_rows, so the ids offered
 * by cli_catalog are the ones apply_cli_settings looks up. Settings are read back from the process
 * with current_settings, and a change counts as done only after that second reading agrees.
 * CliProcess holds the shared state: the catalog, the confirmed model and whether model listing is
 * unsupported.
 */
#include "clients/claude/cli_catalog.hpp"

#include <algorithm>
#include <regex>

#include "core/failure.hpp"
#include "core/json_fields.hpp"

namespace pelorin::claude {

namespace {

constexpr const char* kNoRefresh = "当前 Claude Code 版本不支持刷新模型目录";

// Commands that ship with the CLI itself rather than a user's skills.
const std::set<std::string>& built_in_commands() {
  static const std::set<std::string> names = {"help", "clear", "compact", "config", "cost", "doctor", "init",
                                              "login", "logout", "memory", "model", "permissions", "status",
                                              "resume", "exit", "context", "agents", "hooks", "mcp", "bug"};
  return names;
}

// Turns the CLI's entries into uniform rows. Entries with neither value nor id are dropped, since
// nothing could select them.
Json model_rows(const Json& models) {
  Json rows = Json::array();
  if (!models.is_array()) return rows;
  for (const auto& model : models) {
    if (!model.is_object()) continue;
    std::string value = text_of(model, "value");
    if (value.empty()) value = text_of(model, "id");
    if (value.empty()) continue;
    const std::string resolved = text_of(model, "resolvedModel");
    std::string name = text_of(model, "displayName");
    if (name.empty()) name = text_of(model, "name");
    if (name.empty()) name = value;
    if (!resolved.empty() && name.find(resolved) == std::string::npos) name += " · " + resolved;
    // "default" keeps its own id so that it stays distinct from the model it stands for now. With
    // resolvedModel "m-1", value "default" gives id "default", while value "x" gives id "m-1".
    Json row = {{"id", value == "default" ? value : (resolved.empty() ? value : resolved)},
                {"value", value}, {"name", name}, {"resolvedModel", resolved}, {"efforts", Json::array()}};
    if (is_true(model, "supportsEffort")) {
      Json efforts = Json::array({"auto"});
      const Json& levels = array_field(model, "supportedEffortLevels");
      // Walking the fixed list sets the order and drops unknown levels: ["max","low","other"]
      // becomes ["auto","low","max"].
      for (const char* level : {"low", "medium", "high", "xhigh", "max"}) {
        if (std::find(levels.begin(), levels.end(), Json(level)) != levels.end()) efforts.push_back(level);
      }
      row["efforts"] = efforts;
      row["defaultEffort"] = "auto";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Gives nullopt both when the request fails and when no applied model is reported, so callers have
// a single "cannot verify" case and may index applied.model freely otherwise.
std::optional<Json> current_settings(CliProcess& process) {
  try {
    Json settings = process.control({{"subtype", "get_settings"}});
    if (!object_field(settings, "applied").contains("model") || !settings["applied"]["model"].is_string()) {
      return std::nullopt;
    }
    return settings;
  } catch (const Failure&) {
    return std::nullopt;
  }
}

// A null level counts as unset, which matches how apply_cli_settings clears the effort for "auto".
bool flag_effort_set(const Json& settings) {
  for (const auto& source : array_field(settings, "sources")) {
    if (text_of(source, "source") != "flagSettings") continue;
    const Json* level = field(object_field(source, "settings"), "effortLevel");
    if (level != nullptr && !level->is_null()) return true;
  }
  return false;
}

}  // namespace

std::set<std::string> cli_skill_ids(const CliProcess& process) {
  // Names have 1 to 128 characters and start with a letter or digit; ':' and '/' are allowed
  // inside, so "a:b" passes and "/a" does not.
  static const std::regex name_form("[A-Za-z0-9][A-Za-z0-9_:/-]{0,127}");
  std::set<std::string> ids;
  const Json catalog = process.catalog();
  for (const auto& command : array_field(catalog, "commands")) {
    // A command may be a bare string or an object with a name; an object without one yields an
    // empty string, which the pattern rejects.
    const std::string name = command.is_string() ? command.get<std::string>() : text_of(command, "name");
    if (!std::regex_match(name, name_form) || built_in_commands().count(name)) continue;
    ids.insert(name);
  }
  return ids;
}

Json cli_catalog(CliProcess& process, bool refresh, const std::string& row_model) {
  if (refresh) {
    // An earlier refusal is remembered on the process, so the unsupported request is not sent
    // again.
    if (process.models_unlisted()) throw clients::VantryUnavailable(kNoRefresh);
    Json answer;
    try {
      answer = process.control({{"subtype", "list_models"}});
    } catch (const ControlRefused& refused) {
      // Just this exact refusal means that the CLI lacks the request. Other refusals are passed on
      // and leave later refreshes possible.
      if (refused.reason == "Unsupported control request subtype: list_models") {
        process.mark_models_unlisted();
        throw clients::VantryUnavailable(kNoRefresh);
      }
      throw;
    }
    // The list may come wrapped in an object or as a bare array.
    const Json& models = answer.is_object() && answer.contains("models") ? answer["models"] : answer;
    if (!models.is_array()) throw clients::VantryUnavailable("Claude Code 未返回模型列表");
    // Stored before the catalog is read below, so the rows returned already show the refreshed
    // list.
    process.set_catalog_models(models);
  }
  const Json catalog = process.catalog();
  const Json rows = model_rows(array_field(catalog, "models"));
  const auto settings = current_settings(process);
  const bool verified = settings.has_value();
  // If the settings can't be read, the caller's row_model is shown and the effort stays null.
  std::string current_model = verified ? (*settings)["applied"]["model"].get<std::string>() : row_model;
  Json current_effort = verified ? Json(text_of((*settings)["applied"], "effort")) : Json();
  // An empty effort from readable settings means no explicit level and is shown as "auto". The
  // null of the unverified case does not equal "", so it is left alone.
  if (current_effort == "") current_effort = "auto";
  bool any_efforts = false;
  for (const auto& row : rows) any_efforts = any_efforts || !row["efforts"].empty();
  Json skills = Json::array();
  for (const auto& id : cli_skill_ids(process)) skills.push_back({{"id", id}, {"name", id}, {"selectable", true}});
  // Model and effort choices are offered only when settings were readable, because
  // apply_cli_settings refuses to change anything it can't read back.
  return {{"models", rows},
          {"skills", skills},
          {"currentModel", current_model},
          {"currentEffort", current_effort},
          {"capabilities",
           {{"models", verified}, {"manualModels", verified}, {"manualEffort", verified},
            {"effort", verified && any_efforts}, {"skills", true}}}};
}

// Checks the input, sends the model and then the effort, and reads the settings again to confirm
// them. A throw after set_model does not undo it, so the process may already be using the new
// model.
void apply_cli_settings(CliProcess& process, const Json& body) {
  static const std::regex model_form(R"([^\s\x00-\x1f\x7f]{1,256})");
  static const std::regex effort_form("[A-Za-z0-9_-]{1,64}");
  const Json rows = model_rows(array_field(process.catalog(), "models"));
  std::string model = text_of(body, "model");
  // An empty model means the process's present one, which allows a change of effort alone.
  if (model.empty()) model = process.model();
  const Json* entry = nullptr;
  for (const auto& row : rows) {
    // entry points into rows, which must therefore outlive it and stay unchanged. If ids repeat,
    // the last row wins.
    if (row["id"] == model) entry = &row;
  }
  if (entry == nullptr && !std::regex_match(model, model_form)) throw InvalidInput("请输入有效的模型名称");
  const Json* effort_value = field(body, "effort");
  std::optional<std::string> effort;
  if (effort_value != nullptr && effort_value->is_string()) effort = effort_value->get<std::string>();
  if (effort) {
    // A manual effort needs just a valid form. Otherwise it must be among the row's efforts, so a
    // model whose list is empty refuses even "auto". A model without a row has no list to check
    // against.
    if (is_true(body, "manualEffort")) {
      if (!std::regex_match(*effort, effort_form)) throw InvalidInput("请输入有效的思考强度");
    } else if (entry != nullptr) {
      const Json& efforts = (*entry)["efforts"];
      if (std::find(efforts.begin(), efforts.end(), Json(*effort)) == efforts.end()) {
        throw InvalidInput("该模型不支持此思考强度");
      }
    }
  }
  // Asked before anything is sent: without readable settings the change could not be confirmed
  // afterwards.
  if (!current_settings(process)) throw clients::VantryUnavailable("Claude Code 未报告当前模型设置");
  process.control({{"subtype", "set_model"}, {"model", model}});
  if (effort) {
    // "auto" is sent as null, removing the explicit level instead of naming one.
    process.control({{"subtype", "apply_flag_settings"},
                     {"settings", {{"effortLevel", *effort == "auto" ? Json() : Json(*effort)}}}});
  }
  const auto after = current_settings(process);
  constexpr const char* kUnconfirmed = "Claude Code 未确认模型或思考强度设置，请刷新检查";
  if (!after) throw clients::VantryUnavailable(kUnconfirmed);
  bool resolves = false;
  for (const auto& row : rows) resolves = resolves || !text_of(row, "resolvedModel").empty();
  // A listed model is compared only if some row has a resolved name; otherwise the catalog can't
  // tell what the CLI should report. A typed name must come back unchanged. For id "default"
  // resolved to "m-1", the applied model must be "m-1".
  if (resolves || entry == nullptr) {
    std::string expected = model;
    if (entry != nullptr) {
      expected = text_of(*entry, "resolvedModel");
      if (expected.empty()) expected = text_of(*entry, "value");
    }
    if ((*after)["applied"]["model"] != expected) throw clients::VantryUnavailable(kUnconfirmed);
  }
  if (effort && *effort != "auto" && text_of((*after)["applied"], "effort") != *effort) {
    throw clients::VantryUnavailable(kUnconfirmed);
  }
  // For "auto" the applied level may be whatever the CLI falls back to, so the check is that the
  // flag settings no longer hold a level.
  if (effort && *effort == "auto" && flag_effort_set(*after)) {
    throw clients::VantryUnavailable("Claude Code 未确认默认思考强度，请刷新检查");
  }
  // Reached after all checks passed, and records the name the CLI reports, which can differ from
  // the requested one, as with "default".
  process.confirmed_model((*after)["applied"]["model"].get<std::string>());
}

}  // namespace pelorin::claude
