// A chat's thread settings as the desktop applies them: the three permission presets and the
// settings each sends, the capability facts read (read-only) from a Codex runtime, the reasons an
// option is unavailable, and the checks of a model, effort and Fast-mode choice. Stateless; safe
// from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace pelorin::codex {

namespace settings_text {
inline constexpr const char* kUnknownCapability = "无法确认当前权限能力，请在桌面检查设置后重新打开此面板。";
inline constexpr const char* kRestricted = "当前工作区或管理员策略不允许此权限模式。";
inline constexpr const char* kFullAccessHidden = "请先在 Codex 桌面设置中开启“完全访问权限”选项，再重新打开此面板。";
inline constexpr const char* kAutoReviewUnconfirmed =
    "尚未确认桌面已开放“帮我批准”；请先在桌面选择此模式，再重新打开此面板。";
inline constexpr const char* kAutoReviewDisabled = "当前 Codex 运行时或配置未启用“帮我批准”。";
inline constexpr const char* kProfileUnavailable = "当前运行时未提供此权限配置，请在桌面检查或更新 Codex。";
inline constexpr const char* kBadPreset = "权限设置无效";
inline constexpr const char* kBadRuntime = "会话运行时无效";
inline constexpr const char* kConfirmFullAccess = "请确认完全访问权限";
inline constexpr const char* kBadModel = "模型 ID 格式不正确";
inline constexpr const char* kBadEffort = "请选择有效的推理强度";
inline constexpr const char* kBadFastMode = "Fast 模式开关无效";
inline constexpr const char* kNoEfforts = "未能读取此模型的推理能力，请重新打开模型设置";
inline constexpr const char* kEffortUnsupported = "这个模型不支持所选推理强度";
inline constexpr const char* kNoFastMode = "当前账号、模型或工作区不支持 Fast 模式，请刷新模型设置";
inline constexpr const char* kPermissionsNotApplied = "桌面未应用权限设置，请刷新后重试";
inline constexpr const char* kSettingsNotApplied = "Codex 未应用模型设置，请刷新后重试";
inline constexpr const char* kCannotChangePermissions = "此会话暂不能修改权限";
inline constexpr const char* kCannotChangeModel = "此会话暂不能修改模型设置";
inline constexpr const char* kNoLinuxChecks = "此主机未启用 Linux 权限检查";
}  // namespace settings_text

inline constexpr const char* kPresets[] = {"ask", "auto-review", "full-access"};
bool known_preset(const std::string& preset);
bool known_effort(const std::string& effort);

// The reviewer the auto-review preset sends: `auto_review`, unless the requirements list allowed
// reviewers without it but with `guardian_subagent`.
std::string auto_reviewer(const Json& facts);

// The settings a preset sends (`permissions`, `approvalPolicy`, `approvalsReviewer`, and on the
// desktop `activePermissionProfile`).
Json preset_settings(const std::string& preset, const Json& facts, bool desktop = true);

// The facts a runtime gives through `request(method, params)`: `config`, `requirements`,
// `profiles`, `guardianEnabled`; a step that fails is left out.
Json read_permission_facts(const std::function<Json(const std::string&, const Json&)>& request,
                           const std::string& cwd);

// The desktop's own preferences: {fullAccess: bool or null, autoReview: bool}, from the
// `.codex-global-state.json` document (null: unreadable).
Json desktop_permission_preferences(const Json& global_state, const std::string& host);

// {current, options: [{preset, available, reason}]} for the three presets.
Json permission_options(const Json& facts, const Json& preferences, const std::string& current, bool native);

// The chosen option's reason as InvalidInput when it is unavailable.
void require_permission(const Json& options, const std::string& preset);

}  // namespace pelorin::codex
