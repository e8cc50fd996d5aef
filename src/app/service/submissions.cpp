// What the phone sends into a chat: messages (send, steer, queue) recorded in the submission
// ledger before anything leaves the gateway, the queue dispatcher, receipts from saved history,
// answers to approvals, questions, plans and forms, interrupts, complete history, and the queue
// editor. At most once is the rule throughout: a recorded message is never sent again, and a
// message whose answer was lost stays unconfirmed until saved history or the user settles it.
//
// Lock order: the operation gate → a chat's action lock → the ledger's submit_lock (a leaf; a
// chat's condition lock is never taken while it is held). No lock but the action lock and the
// gate is held across a desktop request.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <set>

#include "app/service/chat_catalog.hpp"
#include "app/service/live_session.hpp"
#include "app/service/service.hpp"
#include "core/json_fields.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/python_json.hpp"
#include "core/utf8.hpp"
#include "core/uuid.hpp"
#include "features/sessions/chat_normalization.hpp"
#include "features/sessions/native_history.hpp"
#include "features/workspace/workspace.hpp"

namespace pelorin::app {

using namespace std::chrono_literals;
using codex::IPCError;

namespace {

// These texts reach the user as the message of InvalidInput or SubmissionRefused; the two
// constants after the last of them, kImplementPlan and kPlanMethod, are protocol text instead.
constexpr const char* kInvalidThreadId = "会话标识无效";
constexpr const char* kInvalidSubmissionId = "消息标识无效";
constexpr const char* kInvalidReferences = "项目文件引用无效，请重新选择";
constexpr const char* kTextInvalid = "请输入 1–100000 字的消息";
constexpr const char* kUnknownMode = "未知发送方式";
constexpr const char* kUnknownWorkMode = "未知工作模式";
constexpr const char* kSteerWorkMode = "补充当前任务时不能切换工作模式";
constexpr const char* kTooManyFiles = "每条消息最多添加 10 个不同附件";
constexpr const char* kTooManySkills = "最多选择 8 个 Skill";
constexpr const char* kSkillsUnavailable = "此会话暂不能选择 Skill";
constexpr const char* kSkillGone = "Skill 不可用，请刷新列表";
constexpr const char* kGoalText = "目标需在当前任务结束后直接发送，且不超过 4000 字";
constexpr const char* kGoalFiles = "目标模式暂不支持附件";
constexpr const char* kGoalSkills = "目标模式只接受纯文本目标";
constexpr const char* kModesUnavailable = "此会话暂不能切换工作模式";
constexpr const char* kOtherContent = "同一消息标识不能用于不同内容";
constexpr const char* kBusy = "Codex 正在执行。请选择「排队发送」或「补充当前任务」。";
constexpr const char* kTurnEnded = "当前任务已经结束，请使用普通发送";
constexpr const char* kNoModel = "尚未取得模型设置，请重新连接后再切换模式";
constexpr const char* kPlanGone = "此计划已处理或已过期，请刷新后查看最新计划";
constexpr const char* kPlanChanged = "计划已更新，请刷新后重试";
constexpr const char* kPlanOther = "此计划已经提交了不同操作，请查看会话结果";
constexpr const char* kAnswerAll = "请回答所有问题";
constexpr const char* kRequestGone = "此请求已处理或已过期";
constexpr const char* kDesktopOnly = "此类请求请在桌面 App 中处理";
constexpr const char* kPlanEmpty = "计划内容尚未加载，请刷新后重试";
constexpr const char* kPlanChoice = "请选择执行计划或填写修改意见";
constexpr const char* kDecisionChoice = "只支持本次批准、拒绝或取消";
constexpr const char* kDecisionUnavailable = "该审批不支持所选操作";
constexpr const char* kPermissionChoice = "请选择批准或拒绝";
constexpr const char* kAnswersMissing = "请填写问题答案";
constexpr const char* kAnswersInvalid = "答案不完整或格式不正确";
constexpr const char* kElicitationAction = "未知确认操作";
constexpr const char* kScopeInvalid = "此请求不支持所选授权范围";
constexpr const char* kFormDesktop = "此表单需要在桌面填写";
constexpr const char* kFormMissing = "请填写表单";
constexpr const char* kFormIncomplete = "表单字段不完整";
// This text and the next two end in a colon because validate_form appends the key of the field
// that failed.
constexpr const char* kFormFormat = "表单字段格式不正确：";
constexpr const char* kFormLength = "表单文本长度不正确：";
constexpr const char* kFormRange = "表单数值超出范围：";
constexpr const char* kNothingToStop = "当前没有可停止的任务";
constexpr const char* kLeftQueue = "此消息已离开队列，请查看会话";
constexpr const char* kOnlyUnknown = "只能忽略发送结果未确认的记录";
constexpr const char* kAccountChanged = "账号接入已变化，请刷新会话后重试";
constexpr const char* kQueueChanged = "消息队列已变化，请刷新后重试";
constexpr const char* kManageInvalid = "消息管理参数无效";
constexpr const char* kManageAction = "消息管理操作无效";
constexpr const char* kNotOperable = "此消息已离开队列或状态不可操作";
constexpr const char* kEditUsed = "此编辑请求已处理，请刷新后核对";
constexpr const char* kReceiptsInvalid = "消息回执请求无效";
// The heading placed before a plan that the user accepts. respond builds the message with it and
// send builds it again to compare, so both have to use this constant.
constexpr const char* kImplementPlan = "Implement the following plan:\n\n";
constexpr const char* kPlanMethod = "item/plan/requestImplementation";

// Text limits count code points, not bytes, so a Chinese character counts as one. kTextInvalid
// names the same number and has to change with this one.
constexpr std::size_t kTextLimit = 100000;
constexpr std::size_t kAnswerLimit = 20000;
constexpr std::size_t kReceiptLimit = 16;
// How many background reads start_receipt_refresh spends on one unchanged set of unconfirmed
// messages.
constexpr int kReceiptAttempts = 4;

// Gives a shared null when `value` is not an object or lacks the key, so lookups can be chained
// through missing levels. A key holding null looks the same as a missing one. The result refers
// into `value`, which therefore has to outlive it.
const Json& field(const Json& value, const char* key) {
  static const Json none;
  if (!value.is_object()) return none;
  const auto found = value.find(key);
  return found == value.end() ? none : *found;
}

// The array under `key`, or an empty one (a reference that outlives any loop over it).
const Json& array_field(const Json& value, const char* key) {
  static const Json empty = Json::array();
  const Json& found = field(value, key);
  return found.is_array() ? found : empty;
}

// Only ASCII white space counts, so a text of full-width spaces is not blank; an empty text is.
bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos; }

// The limit is inclusive: a text of exactly `limit` code points passes.
bool nonblank_text(const Json& value, std::size_t limit) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return !blank(text) && code_point_count(text) <= limit;
}

// Phones may send upper-case UUIDs; receipts in saved history are canonical lowercase.
std::string canonical_id(const Json& value, const char* message) {
  if (!value.is_string()) throw InvalidInput(message);
  std::string id = value.get<std::string>();
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!is_thread_id(id)) throw InvalidInput(message);
  return id;
}

void require_thread_id(const std::string& thread_id) {
  if (!is_thread_id(thread_id)) throw InvalidInput(kInvalidThreadId);
}

// Key-order-independent equality of two JSON values.
bool same(const Json& a, const Json& b) {
  try {
    // The two dumps are compared as text, with keys sorted but lists left in their order. If
    // dumping throws, the plain comparison below still gives an answer.
    return python_json_dumps(a, {.sort_keys = true, .ensure_ascii = false}) ==
           python_json_dumps(b, {.sort_keys = true, .ensure_ascii = false});
  } catch (const std::exception&) {
    return a == b;
  }
}

// An absent or empty list and null mean the same: nothing.
Json nothing_if_empty(const Json& value) {
  // Zero and false are kept: only null and an empty list, object or text turn into null.
  if (value.is_null() || ((value.is_array() || value.is_object() || value.is_string()) && value.empty())) return Json();
  return value;
}

// Reduces skills to a sorted list of distinct ids, because a request may name them as texts while
// an entry stores objects with id, name and path. ["b", "a", "b"] and objects with the ids a and b
// both give ["a", "b"]. Items of another shape go in as their dump, so they still count in a
// comparison; no skills give null.
Json skill_ids(const Json& skills) {
  std::set<std::string> ids;
  if (skills.is_array()) {
    for (const auto& skill : skills) {
      if (skill.is_string()) ids.insert(skill.get<std::string>());
      else if (skill.is_object() && skill.contains("id")) ids.insert(text_of(skill, "id"));
      else ids.insert(skill.dump());
    }
  }
  Json out = Json::array();
  for (const auto& id : ids) out.push_back(id);
  return out.empty() ? Json() : out;
}

// What a repeated submission id must match: the content of the message, not its outcome.
Json content_of(const Json& text, const Json& mode, const Json& skills, const Json& work_mode,
                const Json& plan_response, const Json& attachments, const Json& references,
                const Json& goal_activation) {
  // Skills are compared without regard to order, but attachments and references as lists: the same
  // files in another order are other content.
  return {{"text", text},
          {"mode", mode},
          {"skills", skill_ids(skills)},
          {"workMode", nothing_if_empty(work_mode)},
          {"planResponse", nothing_if_empty(plan_response)},
          {"attachments", nothing_if_empty(attachments)},
          {"references", nothing_if_empty(references)},
          {"goalActivation", nothing_if_empty(goal_activation)}};
}

// Gives a stored entry the same shape as a request. A field added to content_of also has to be
// stored by send, or an honest repeat would be taken for other content.
Json content_of_entry(const Json& entry) {
  return content_of(field(entry, "text"), field(entry, "mode"), field(entry, "skills"), field(entry, "workMode"),
                    field(entry, "planResponse"), field(entry, "attachments"), field(entry, "references"),
                    field(entry, "goalActivation"));
}

std::string runtime_status(const Json& state) { return text_of(field(state, "threadRuntimeStatus"), "type"); }

// The model in latestCollaborationMode serves only when latestModel is empty. An empty result
// means no model is known yet, and send, send_activation_locked and dispatch refuse a work mode
// then.
std::string live_model(const Json& state) {
  std::string model = text_of(state, "latestModel");
  if (model.empty()) model = text_of(field(field(state, "latestCollaborationMode"), "settings"), "model");
  return model;
}

// A request id as the desktop's pending requests are compared: as text.
std::string id_text(const Json& id) { return id.is_string() ? id.get<std::string>() : id.dump(); }

// An entry made by a goal activation. The phone's rows, the editor's lists and reordering leave it
// out, yet it waits in the same queue and send_queued sends it in its turn.
bool is_hidden(const Json& entry) { return entry.is_object() && entry.contains("goalActivation"); }

// Names of the files sent with a message, for the phone's rows.
Json attachment_names(const Json& entry) {
  const Json& names = field(entry, "attachmentNames");
  return names.is_array() ? names : Json::array();
}

void validate_form(const Json& schema, const Json& value) {
  if (!sessions::form_supported(schema)) throw InvalidInput(kFormDesktop);
  if (!value.is_object()) throw InvalidInput(kFormMissing);
  const Json& properties_value = field(schema, "properties");
  const Json properties = properties_value.is_object() ? properties_value : Json::object();
  // Unknown keys are refused before the last loop, which indexes the const `properties` with each
  // key and needs that key to exist.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!properties.contains(it.key())) throw InvalidInput(kFormIncomplete);
  }
  for (const auto& required : array_field(schema, "required")) {
    if (!required.is_string() || !value.contains(required.get<std::string>())) throw InvalidInput(kFormIncomplete);
  }
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const Json& v = it.value();
    const Json& property = properties[key];
    // A property without a type is treated as text.
    const std::string type = property.contains("type") ? text_of(property, "type") : "string";
    // Stays false for a type not named below, so such a field is refused. An integer may arrive as
    // 3.0, which equals its floor; 3.5 does not and fails.
    bool fits = false;
    if (type == "string") fits = v.is_string();
    else if (type == "boolean") fits = v.is_boolean();
    else if (type == "number") fits = v.is_number();
    else if (type == "integer") fits = v.is_number() && (v.is_number_integer() || std::floor(v.get<double>()) == v.get<double>());
    if (!fits) throw InvalidInput(kFormFormat + key);
    const Json& choices = field(property, "enum");
    if (choices.is_array() && std::find(choices.begin(), choices.end(), v) == choices.end()) {
      throw InvalidInput(kFormFormat + key);
    }
    if (type == "string") {
      const std::size_t length = code_point_count(v.get_ref<const std::string&>());
      const Json& min = field(property, "minLength");
      const Json& max = field(property, "maxLength");
      // Without limits in the schema a text may have 0 to 20000 code points, both ends included.
      const double low = min.is_number() ? min.get<double>() : 0;
      const double high = max.is_number() ? max.get<double>() : 20000;
      if (static_cast<double>(length) < low || static_cast<double>(length) > high) throw InvalidInput(kFormLength + key);
    } else if (type == "number" || type == "integer") {
      // A bound applies only when the schema gives it as a number, and the bound itself is an
      // allowed value.
      const double number = v.get<double>();
      const Json& min = field(property, "minimum");
      const Json& max = field(property, "maximum");
      if ((min.is_number() && number < min.get<double>()) || (max.is_number() && number > max.get<double>())) {
        throw InvalidInput(kFormRange + key);
      }
    }
  }
}

// The chat's project directory, as its state (live or saved) names it.
std::string project_directory(LiveSession& session) {
  // Takes the session's mutex itself, so it has to be called with that mutex free.
  MutexLock lock(session.mutex);
  const std::string cwd = text_of(session.source_state(), "cwd");
  // The saved directory serves only when the state names none; with neither, the result is empty.
  return cwd.empty() && session.saved_cwd ? *session.saved_cwd : cwd;
}

// Project files referenced by a message, resolved against the chat's project directory: each
// must still be the file the phone chose (the workspace's reference rules).
Json reference_files(const std::string& project, const Json& references) {
  Json files = Json::array();
  // Returns before the workspace is asked, so a message without references needs no project
  // directory.
  if (nothing_if_empty(references).is_null()) return files;
  for (const auto& file : workspace::operate(project, "references", {{"references", references}})) {
    // The null image makes dispatch pass a project file on as an ordinary file, even when it is a
    // picture.
    files.push_back({{"name", file["name"]}, {"path", file["path"]}, {"image", nullptr}});
  }
  return files;
}

// The uploads of a message, as files: images are marked so that the text does not name them.
Json upload_files(attachments::Uploads& uploads, const std::string& thread_id, const Json& upload_ids) {
  Json files = Json::array();
  if (nothing_if_empty(upload_ids).is_null()) return files;
  for (const auto& record : uploads.resolve(thread_id, upload_ids)) {
    // A text under "image" is what marks an image; dispatch tests for exactly that.
    const Json image = record.value("image", Json());
    Json file = {{"name", record["name"]}, {"path", record["path"]}, {"image", image}};
    if (image.is_string()) file["isImage"] = true;
    files.push_back(std::move(file));
  }
  return files;
}

// The files of a message (its uploads, then its project references), resolved again for sending.
Json resolve_files(const Json& entry, LiveSession& session, attachments::Uploads& uploads) {
  // Works from the ids and references stored in the entry, since a message may have waited in the
  // queue long after send looked its files up.
  Json files = upload_files(uploads, session.id, field(entry, "attachments"));
  for (auto& file : reference_files(project_directory(session), field(entry, "references"))) {
    files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

// ---- sending -----------------------------------------------------------------------------------

Json Vantry::send(const std::string& thread_id, const Json& text, const Json& submission_id,
                  const SendOptions& options) {
  require_thread_id(thread_id);
  // Made canonical first, so the upper-case and lower-case forms of one UUID find the same entry.
  const std::string id = canonical_id(submission_id, kInvalidSubmissionId);
  // Built from the raw options before any check, because a repeat has to be recognised even when,
  // for example, its upload can no longer be resolved.
  const Json content = content_of(text, options.mode, options.skills, options.work_mode, options.plan_response,
                                  options.attachments, options.references, Json());
  // A repeated id answers its recorded outcome before anything else happens: no validation, no
  // activation, no desktop request. At most once holds while the desktop is offline too.
  const auto recorded = [&]() -> std::optional<Json> {
    MutexLock lock(submissions_->submit_lock);
    const Json* entry = submissions_->find(thread_id, id);
    if (entry == nullptr) return std::nullopt;
    // Answering with the old outcome would hide that the new text was not sent, so the same id
    // with other content is an error.
    if (!same(content_of_entry(*entry), content)) throw InvalidInput(kOtherContent);
    return Json{{"status", field(*entry, "status")}, {"duplicate", true}, {"id", id}};
  };
  if (auto outcome = recorded()) return *outcome;

  if (!options.references.is_null() && !options.references.is_array()) throw InvalidInput(kInvalidReferences);
  // Resolved here for the count, the names and the text rule below; dispatch resolves the files
  // again when the message leaves.
  Json files = upload_files(*uploads_, thread_id, options.attachments);
  if (!nothing_if_empty(options.references).is_null()) {
    for (auto& file : reference_files(project_directory(*session(thread_id, true, true)), options.references)) {
      files.push_back(std::move(file));
    }
  }
  if (files.size() > attachments::kMessageAttachments) throw InvalidInput(kTooManyFiles);
  // Files may stand for the text: then an empty text is a message too.
  const bool text_fits = text.is_string() && code_point_count(text.get_ref<const std::string&>()) <= kTextLimit;
  // Two ways pass: a non-blank text within the limit, or a blank one within the limit together
  // with at least one file. A text that is not a string fails both.
  if (!nonblank_text(text, kTextLimit) && !(text_fits && !files.empty())) throw InvalidInput(kTextInvalid);
  // A mode that is not a text becomes empty and falls into the refusal on the next line; the work
  // mode below is handled alike.
  const std::string mode = options.mode.is_string() ? options.mode.get<std::string>() : "";
  if (mode != "send" && mode != "steer" && mode != "queue") throw InvalidInput(kUnknownMode);
  std::optional<std::string> work_mode;
  if (!options.work_mode.is_null()) {
    const std::string value = options.work_mode.is_string() ? options.work_mode.get<std::string>() : "";
    if (value != "default" && value != "plan" && value != "goal") throw InvalidInput(kUnknownWorkMode);
    work_mode = value;
  }
  // Naming a work mode at all is refused with steer, "default" included.
  if (mode == "steer" && work_mode) throw InvalidInput(kSteerWorkMode);
  if (work_mode == "goal") {
    if (mode != "send" || !nonblank_text(text, 4000)) throw InvalidInput(kGoalText);
    if (!files.empty()) throw InvalidInput(kGoalFiles);
    if (!nothing_if_empty(options.skills).is_null()) throw InvalidInput(kGoalSkills);
    const std::string locale = normalize_locale(options.ui_locale);
    // A goal leaves here with no submission recorded by this function, so none of the steps below
    // apply to it.
    return gated([&] { return send_goal_message(target(thread_id), text.get<std::string>(), id, locale); });
  }
  // The selected skills: up to 8 ids (texts, or objects with an id), checked by the catalog below.
  std::vector<std::string> selected;
  if (!nothing_if_empty(options.skills).is_null()) {
    // The list is counted as given, duplicates included; skill_ids folds them only afterwards.
    if (!options.skills.is_array() || options.skills.size() > codex::kMaxSelectedSkills) {
      throw InvalidInput(kTooManySkills);
    }
    for (const auto& id : skill_ids(options.skills)) selected.push_back(id.get<std::string>());
  }

  return gated([&]() -> Json {
    const auto session = target(thread_id);
    if (work_mode) {
      MutexLock lock(session->mutex);
      // A missing or non-boolean canUseModes counts as no.
      if (!field(session->access, "canUseModes").is_boolean() || !session->access["canUseModes"].get<bool>()) {
        throw InvalidInput(kModesUnavailable);
      }
    }
    Json skills = Json::array();
    if (!selected.empty()) {
      {
        // The mutex is released before project_directory, which takes it itself, and before the
        // catalog is asked.
        MutexLock lock(session->mutex);
        if (!is_true(session->access, "canSelectSkills")) throw InvalidInput(kSkillsUnavailable);
      }
      std::filesystem::path cwd = project_directory(*session);
      // A chat without a known directory has its skills looked up from the Codex home directory
      // instead.
      if (cwd.empty()) cwd = codex_home_;
      const auto records = catalog_for(codex_home_)->validate_skills(cwd, selected);
      for (const auto& id : selected) {
        const auto found = std::find_if(records.begin(), records.end(),
                                        [&](const codex::SkillRecord& record) { return record.skill_id == id; });
        // One id without a record refuses the whole message, so it cannot go out with fewer skills
        // than the user chose.
        if (found == records.end()) throw InvalidInput(kSkillGone);
        // Name and path are stored because dispatch sends those two, while a repeated request is
        // matched by id alone.
        skills.push_back({{"id", found->skill_id}, {"name", found->name}, {"path", found->path}});
      }
    }
    // Taken after the skill lookup, which does not need it, and held until dispatch returns, so
    // sends to one chat run one after another.
    std::lock_guard acting(session->action_lock);
    // Asked a second time under the lock. Two requests with the same id can both find nothing the
    // first time; the later one must then see the entry the earlier one recorded, or `record`
    // would throw for a duplicate key.
    if (auto outcome = recorded()) return *outcome;
    {
      MutexLock lock(session->mutex);
      const std::string status = runtime_status(session->state);
      // send wants a chat that is not active and steer an active one, while queue is taken in
      // either case. Nothing is recorded yet, so after a refusal the phone may use the same id
      // with another mode.
      if (mode == "send" && status == "active") throw SubmissionRefused(kBusy);
      if (mode == "steer" && status != "active") throw SubmissionRefused(kTurnEnded);
      if (work_mode && live_model(session->state).empty()) throw InvalidInput(kNoModel);
      if (!options.plan_response.is_null()) {
        const std::string wanted = id_text(field(options.plan_response, "requestId"));
        // Points into session->state, so it is good only while the mutex is held.
        const Json* request = nullptr;
        for (const auto& candidate : array_field(session->state, "requests")) {
          if (candidate.is_object() && id_text(field(candidate, "id")) == wanted &&
              text_of(candidate, "method") == kPlanMethod) {
            request = &candidate;
          }
        }
        if (request == nullptr) throw InvalidInput(kPlanGone);
        // Acceptance is tied to the exact plan: the text has to equal the heading plus the plan as
        // it stands now. A plan that changed after respond read it is refused instead of being
        // carried out.
        if (text_of(options.plan_response, "action") == "implement" &&
            text.get<std::string>() != kImplementPlan + text_of(field(*request, "params"), "planContent")) {
          throw InvalidInput(kPlanChanged);
        }
      }
    }
    // "status" is set by the ledger as it records the entry; the key holds its place.
    Json entry = {{"text", text}, {"mode", mode}, {"skills", std::move(skills)}, {"status", nullptr}, {"at", clock_->now()}};
    if (work_mode) entry["workMode"] = *work_mode;
    // respond looks for this field under the plan's id to recognise a plan that was answered
    // before.
    if (!options.plan_response.is_null()) entry["planResponse"] = options.plan_response;
    if (!files.empty()) {
      // Attachments and references are stored as the phone gave them, both for comparing a repeat
      // and for resolving them again. The names are stored apart, so rows can be shown without
      // touching the files.
      if (!nothing_if_empty(options.attachments).is_null()) entry["attachments"] = options.attachments;
      if (!nothing_if_empty(options.references).is_null()) entry["references"] = options.references;
      Json names = Json::array();
      for (const auto& file : files) names.push_back(file["name"]);
      entry["attachmentNames"] = std::move(names);
    }
    {
      MutexLock lock(submissions_->submit_lock);
      // A failed save throws from here and undoes the entry, so dispatch is not reached and the
      // phone can try again with the same id.
      submissions_->commit([&](SubmissionLedger::Change& change) {
        change.record(thread_id, id, mode == "queue" ? SubmissionEvent::queue : SubmissionEvent::send, std::move(entry));
      });
    }
    {
      // Taken only after submit_lock is released, because nothing may be locked under that one.
      MutexLock lock(session->mutex);
      session->changed();
    }
    // A queued message does not leave from here even when the chat is idle; send_queued takes it
    // out.
    if (mode == "queue") return {{"status", "queued"}, {"id", id}};
    return dispatch(session, id);
  });
}

// Follows the steps of send for a message that sets a goal in motion: a known id answers first,
// then the state is read, the entry recorded and, unless the chat is active, dispatched. Unlike
// send it does not take the chat's action lock itself.
Json Vantry::send_activation_locked(const std::shared_ptr<LiveSession>& session, const std::string& text,
                                   const std::string& id, const Json& activation) {
  const Json content = content_of(text, "send", Json::array(), "default", Json(), Json(), Json(), activation);
  {
    MutexLock lock(submissions_->submit_lock);
    if (const Json* entry = submissions_->find(session->id, id)) {
      // The mode is picked below from the chat's state, not by the caller. A repeat may therefore
      // meet an entry stored as send or as queue, and both count as the same content.
      if (!same(content_of_entry(*entry), content) &&
          !same(content_of_entry(*entry),
                content_of(text, "queue", Json::array(), "default", Json(), Json(), Json(), activation))) {
        throw InvalidInput(kOtherContent);
      }
      return {{"status", field(*entry, "status")}, {"duplicate", true}, {"id", id}};
    }
  }
  bool active = false;
  {
    MutexLock lock(session->mutex);
    active = runtime_status(session->state) == "active";
    if (live_model(session->state).empty()) throw InvalidInput(kNoModel);
  }
  // One reading of `active` picks the stored mode, the recording event and the answer, so the
  // three agree even if the chat's state moves on.
  const std::string mode = active ? "queue" : "send";
  Json entry = {{"text", text},   {"mode", mode},           {"skills", Json::array()},
                {"status", nullptr}, {"at", clock_->now()}, {"workMode", "default"},
                {"goalActivation", activation}};
  {
    MutexLock lock(submissions_->submit_lock);
    submissions_->commit([&](SubmissionLedger::Change& change) {
      change.record(session->id, id, active ? SubmissionEvent::queue : SubmissionEvent::send, std::move(entry));
    });
  }
  {
    MutexLock lock(session->mutex);
    session->changed();
  }
  if (active) return {{"status", "queued"}, {"id", id}};
  return dispatch(session, id);
}

// Sends an entry that is already recorded as unknown. The status is not checked here: send and
// send_activation_locked record it that way, and send_queued moves it there first. When the
// request throws, the entry stays unknown and the exception goes on to the caller.
Json Vantry::dispatch(const std::shared_ptr<LiveSession>& session, const std::string& submission_id) {
  Json entry;
  {
    MutexLock lock(submissions_->submit_lock);
    const Json* found = submissions_->find(session->id, submission_id);
    if (found == nullptr) throw std::logic_error("dispatching a submission that is not recorded");
    // Copied, because the pointer from `find` is good only until the next commit and the lock ends
    // with this block.
    entry = *found;
  }
  const Json files = resolve_files(entry, *session, *uploads_);
  bool attachments_in_text = false;
  Json state;
  {
    MutexLock lock(session->mutex);
    attachments_in_text = session->runtime_can().attachments_in_text;
    // Copied so that the model and effort can be read later without the mutex, which must not be
    // held across the request.
    state = session->state;
  }
  sessions::TurnRequest turn;
  turn.submission_id = submission_id;
  turn.text = text_of(entry, "text");
  // Only a runtime that reads attachments from the text gets them written into it; the file and
  // image lists below are filled in either case.
  if (attachments_in_text) turn.text = sessions::attachment_prompt(turn.text, files);
  for (const auto& file : files) {
    const bool image = file.value("image", Json()).is_string();
    // An image goes into both lists: its path here, and its name and path with the image mark
    // among the files.
    if (image) turn.images.push_back(text_of(file, "path"));
    turn.files.push_back({text_of(file, "name"), text_of(file, "path"), image});
  }
  const std::string work_mode = text_of(entry, "workMode");
  if (!work_mode.empty()) {
    const std::string model = live_model(state);
    // send made the same check, but a queued message may leave much later, when the live state has
    // changed.
    if (model.empty()) throw InvalidInput(kNoModel);
    Json effort = field(state, "latestReasoningEffort");
    // The thread settings supply the effort only when the state has no latest one; it stays null
    // if both are missing.
    if (effort.is_null()) effort = field(field(state, "latestThreadSettings"), "effort");
    turn.work = sessions::WorkSettings{work_mode == "plan" ? "plan" : "default", model, effort};
  }
  for (const auto& skill : array_field(entry, "skills")) {
    turn.skills.emplace_back(text_of(skill, "name"), text_of(skill, "path"));
  }

  // Only steer joins the running turn. A message stored with mode "queue" starts a turn just as
  // "send" does.
  const bool steer = text_of(entry, "mode") == "steer";
  Json result = ask_owner(session, [&](sessions::ChatRuntime& owner, const sessions::ChatHandle& chat) {
    return steer ? owner.steer_turn(chat, turn) : owner.start_turn(chat, turn);
  });
  {
    MutexLock lock(submissions_->submit_lock);
    // The desktop has the message: a failed save is logged, not thrown. The file still says
    // unknown, which is safe: it only waits for a receipt after a restart.
    submissions_->commit(
        [&](SubmissionLedger::Change& change) { change.apply(session->id, submission_id, SubmissionEvent::deliver); },
        SubmissionLedger::IfSaveFails::keep);
  }
  {
    MutexLock lock(session->mutex);
    session->changed();
  }
  return {{"status", "accepted"}, {"id", submission_id}, {"result", result}};
}

// Sends one queued message if its turn has come: the chat is idle, the message is first in the
// queue and no stop holds it. The returns before the commit leave the entry as it was, so a later
// call can try again.
void Vantry::send_queued(const std::shared_ptr<LiveSession>& session, const std::string& submission_id) {
  gated([&] {
    std::lock_guard acting(session->action_lock);
    {
      MutexLock lock(session->mutex);
      // Read under the action lock, so another send to this chat cannot come between this test and
      // the dispatch below.
      if (!session->idle()) return;
    }
    // Held from the goal check until the verdict is stored, so a goal change made under the same
    // lock cannot slip in between.
    std::unique_lock goals(goal_lock_);
    // A goal activation leaves only while its goal is still the active one it was made for.
    std::optional<SubmissionEvent> activation_verdict;
    Json activation;
    {
      MutexLock lock(submissions_->submit_lock);
      const Json* entry = submissions_->find(session->id, submission_id);
      // Copied out, since the goal is looked up after submit_lock has been released.
      if (entry != nullptr && is_hidden(*entry)) activation = (*entry)["goalActivation"];
    }
    if (!activation.is_null()) {
      try {
        const Json goal = native_goal_state(*session, true).goal;
        // The goal has to be active and have the same objective, surrounding white space aside. It
        // also has to match the stored identity, if the activation has one.
        const bool same_goal = !goal.is_null() && text_of(goal, "status") == "active" &&
                               trimmed(text_of(goal, "objective")) == trimmed(text_of(activation, "objective")) &&
                               (field(activation, "goal").is_null() || field(activation, "goal") == goal_identity(goal));
        // A goal that no longer matches drops the message for good through reject, which makes it
        // cancelled. A failed lookup, handled below, only leaves it waiting.
        activation_verdict = same_goal ? SubmissionEvent::dispatch : SubmissionEvent::reject;
      } catch (const std::exception& e) {
        // Not provable now: it waits in the queue for the next pass.
        log_info(std::string("Goal activation waits: ") + e.what());
        return;
      }
    }
    {
      MutexLock lock(submissions_->submit_lock);
      const auto queued = submissions_->ids_in_status(session->id, SubmissionStatus::queued);
      // Read again under the lock, as the queue may have been edited since the caller picked this
      // id. Only the front may leave, so a held front message also keeps back those behind it.
      if (queued.empty() || queued.front() != submission_id) return;
      // Held by a stop: the queue waits, in order, until the user lets it go.
      if (field(*submissions_->find(session->id, submission_id), "_held") == true) return;
      // Ordinary messages have no verdict and leave by dispatch.
      const SubmissionEvent leaving = activation_verdict.value_or(SubmissionEvent::dispatch);
      // From here the file says unknown, so a crash during the send ends in waiting for a receipt,
      // not in a second send.
      submissions_->commit(
          [&](SubmissionLedger::Change& change) { change.apply(session->id, submission_id, leaving); });
    }
    // The verdict is stored, so the send itself no longer depends on the goal lock.
    goals.unlock();
    // The destructor reports the change on every way out from here, also when dispatch throws. It
    // takes the session's mutex, which is why the blocks below have to release theirs before the
    // function ends.
    struct Changed {
      LiveSession& session;
      ~Changed() {
        MutexLock lock(session.mutex);
        session.changed();
      }
    } changed{*session};
    {
      MutexLock lock(submissions_->submit_lock);
      // A rejected activation is cancelled by now and stops here. `find` cannot give null, because
      // a Change has no way to remove an entry.
      if (status_of(*submissions_->find(session->id, submission_id)) != SubmissionStatus::unknown) return;
    }
    dispatch(session, submission_id);
  });
}

// The ids are a copy of one moment. A message may have left or moved before it is handed to
// send_queued, which is why that function looks at the queue again.
std::vector<std::string> Vantry::queued_submissions(const std::string& thread_id) {
  MutexLock lock(submissions_->submit_lock);
  return submissions_->ids_in_status(thread_id, SubmissionStatus::queued);
}

bool Vantry::submissions_block(const std::optional<std::vector<std::string>>& thread_ids) {
  MutexLock lock(submissions_->submit_lock);
  return submissions_->blocks(thread_ids);
}

// ---- receipts ----------------------------------------------------------------------------------

void Vantry::reconcile_submissions(const std::shared_ptr<LiveSession>& session) {
  std::vector<std::string> persisted;
  {
    MutexLock lock(session->mutex);
    // Without saved history there is nothing that could prove a message arrived.
    if (session->history_state.is_null()) return;
    // Copied out under the session's mutex, which is released before submit_lock is taken.
    persisted = sessions::persisted_submission_ids(session->history_state, session->id);
  }
  if (persisted.empty()) return;
  bool changed = false;
  {
    MutexLock lock(submissions_->submit_lock);
    submissions_->commit([&](SubmissionLedger::Change& change) {
      // apply stands first in the expression so that it runs for every id; with `changed` in
      // front, the first success would skip the rest. The table takes a receipt only for an
      // unknown entry, so ids that are accepted already return false and cause no save.
      for (const auto& id : persisted) changed = change.apply(session->id, id, SubmissionEvent::receipt) || changed;
    });
  }
  if (changed) {
    MutexLock lock(session->mutex);
    session->changed();
  }
}

// Starts a background read of saved history while messages are unconfirmed, at most
// kReceiptAttempts times for the same situation. A session remembers the situation as a key, along
// with the count of reads and the earliest time for the next one.
void Vantry::start_receipt_refresh(const std::shared_ptr<LiveSession>& session) {
  if (host_ != "local") return;  // SSH hosts refresh through their own cache
  std::vector<std::string> unknown;
  {
    MutexLock lock(submissions_->submit_lock);
    unknown = submissions_->ids_in_status(session->id, SubmissionStatus::unknown);
  }
  if (unknown.empty()) return;
  // Sorted so that the key built below depends on which messages wait and not on their order in
  // the ledger.
  std::sort(unknown.begin(), unknown.end());
  {
    MutexLock lock(session->mutex);
    // One read at a time: history_refreshing is tested here and set below under the same hold of
    // the mutex, so two callers cannot both start one.
    if (session->history_refreshing || closed_) return;
    std::string finished;
    const Json turns = sessions::ordered_turns(session->state);
    // Walks from the newest turn back to the last one that has ended; `finished` stays empty if
    // there is none.
    for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
      const std::string status = text_of(*it, "status");
      if (status == "completed" || status == "interrupted" || status == "failed") {
        finished = id_text(field(*it, "turnId"));
        break;
      }
    }
    // With last ended turn t7 and waiting messages a and b the key is "t7|a|b". Another ended turn
    // or another set of messages gives a new key, and the count starts afresh because history may
    // now hold something new.
    std::string key = finished;
    for (const auto& id : unknown) key += "|" + id;
    if (key != session->history_receipt_key) {
      session->history_receipt_key = key;
      session->history_receipt_attempts = 0;
    } else if (session->history_receipt_attempts >= kReceiptAttempts || now() < session->history_retry_at) {
      return;
    }
    ++session->history_receipt_attempts;
    // The count was just raised, so the pauses after the first three reads are 2, 4 and 8 seconds.
    // After the fourth the count itself stops further reads until the key changes.
    session->history_retry_at = now() + std::chrono::seconds(1 << session->history_receipt_attempts);
    session->history_refreshing = true;
  }
  // Called with the mutex released; the flag set above already keeps other callers out.
  read_saved_in_background(session, true);
}

Json Vantry::submission_rows(const std::string& thread_id) {
  Json rows = Json::array();
  MutexLock lock(submissions_->submit_lock);
  for (const auto& pair : submissions_->rows(thread_id)) {
    const Json& entry = pair[1];
    const std::string status = text_of(entry, "status");
    // Settled entries get no row here, and a goal activation gets none in any status.
    if ((status != "queued" && status != "unknown") || is_hidden(entry)) continue;
    Json row = {{"id", pair[0]}, {"text", field(entry, "text")}, {"status", status}};
    if (!attachment_names(entry).empty()) row["attachments"] = attachment_names(entry);
    // Tells the phone that this message waits for release_queue and not merely for the chat to
    // become idle.
    if (status == "queued" && field(entry, "_held") == true) row["held"] = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

void Vantry::add_submission_attachments(Json& view, const std::string& thread_id) {
  // Collected first, so the ledger's lock is free again while the view is edited.
  std::map<std::string, Json> names;
  {
    MutexLock lock(submissions_->submit_lock);
    // Entries of every status are taken, because the messages that appear in history are mostly
    // ones that already left the queue.
    for (const auto& pair : submissions_->rows(thread_id)) {
      if (!attachment_names(pair[1]).empty()) names[pair[0].get<std::string>()] = attachment_names(pair[1]);
    }
  }
  if (names.empty() || !view.contains("turns") || !view["turns"].is_array()) return;
  for (auto& turn : view["turns"]) {
    if (!turn.is_object() || !turn.contains("messages") || !turn["messages"].is_array()) continue;
    for (auto& message : turn["messages"]) {
      if (text_of(message, "role") != "user") continue;
      // A message belongs to an entry when its requestId is the submission id; one without a match
      // is left as it is.
      const auto found = names.find(text_of(message, "requestId"));
      if (found == names.end()) continue;
      Json attachments = message.value("attachments", Json::array());
      std::set<std::string> present;
      for (const auto& attachment : attachments) present.insert(text_of(attachment, "name"));
      for (const auto& name : found->second) {
        // Names the message already shows are not added again: with a.png present and a.png and
        // b.pdf recorded, only b.pdf is added.
        if (name.is_string() && present.insert(name.get<std::string>()).second) {
          attachments.push_back({{"type", "file"}, {"name", name}});
        }
      }
      message["attachments"] = std::move(attachments);
    }
  }
}

// ---- answering requests ------------------------------------------------------------------------

Json Vantry::respond(const std::string& thread_id, const Json& request_id, const Json& response) {
  require_thread_id(thread_id);
  if (!response.is_object()) throw InvalidInput("请求回应格式不正确");
  if (!request_id.is_string() && !request_id.is_number()) throw InvalidInput(kRequestGone);
  // As text, the number 7 and the string "7" name the same request.
  const std::string wanted = id_text(request_id);
  // A plan answered before answers its recorded outcome before the desktop is asked anything.
  const std::string plan_id = uuid5(thread_id, "plan:" + wanted);
  // The stored answer is the request id plus all fields of the response. Comparing the whole
  // object tells an accepted plan from a revision, and one revision text from another.
  Json plan_response = {{"requestId", request_id}};
  for (auto it = response.begin(); it != response.end(); ++it) plan_response[it.key()] = it.value();
  {
    MutexLock lock(submissions_->submit_lock);
    const Json* entry = submissions_->find(thread_id, plan_id);
    // The kind of request is not known yet, so the lookup runs for each of them; without a
    // recorded plan answer the call simply goes on.
    if (entry != nullptr && entry->contains("planResponse")) {
      if (!same(field(*entry, "planResponse"), plan_response)) throw InvalidInput(kPlanOther);
      return {{"status", field(*entry, "status")}, {"duplicate", true}, {"id", plan_id}};
    }
  }

  return gated([&]() -> Json {
    const auto session = target(thread_id);
    Json state;
    {
      MutexLock lock(session->mutex);
      // `raw` and `params` below point into this copy, so it has to live until the answer is sent,
      // and the live state may change meanwhile without moving them.
      state = session->state;
    }
    // Requests with this prefix are answered by a message to the chat, not through the runtime's
    // answer call.
    if (wanted.rfind("async:", 0) == 0) {
      const Json* request = nullptr;
      const Json pending = sessions::async_requests(state);
      for (const auto& candidate : pending) {
        if (text_of(candidate, "id") == wanted) request = &candidate;
      }
      if (request == nullptr) throw InvalidInput(kRequestGone);
      const Json& answers = field(response, "answers");
      const Json& questions = field(field(*request, "params"), "questions");
      // Equal counts, together with the loop's demand for one answer to each question, leave no
      // room for an answer to a question that was not asked.
      if (!answers.is_object() || answers.size() != questions.size()) throw InvalidInput(kAnswerAll);
      Json replies = Json::array();
      for (const auto& question : questions) {
        const Json& answer = field(answers, text_of(question, "id").c_str());
        if (!answer.is_array() || answer.size() != 1 || !nonblank_text(answer[0], kAnswerLimit)) {
          throw InvalidInput(kAnswerAll);
        }
        replies.push_back({{"questionItemId", question["id"]}, {"question", field(question, "question")}, {"answer", answer[0]}});
      }
      const std::string text =
          "<send_user_message_question_reply>\n" + replies.dump() + "\n</send_user_message_question_reply>";
      SendOptions options;
      // An active chat takes the reply into its running turn; otherwise the reply starts one.
      options.mode = runtime_status(state) == "active" ? "steer" : "send";
      // The id is derived from the request and the text, so the same answers give the same id and
      // changed answers another. send enters the gate a second time on this path, so `gated` has
      // to allow nesting.
      return send(thread_id, text, uuid5(thread_id, wanted + text), options);
    }

    const Json* raw = nullptr;
    for (const auto& candidate : array_field(state, "requests")) {
      if (candidate.is_object() && id_text(field(candidate, "id")) == wanted) raw = &candidate;
    }
    if (raw == nullptr) throw InvalidInput(kRequestGone);
    const Json normalized = sessions::normalize_request(*raw);
    // A request counts as supported only if its normalized form says so; a missing mark means the
    // desktop has to handle it.
    if (!normalized.value("supported", false)) throw InvalidInput(kDesktopOnly);
    const std::string method = text_of(*raw, "method");
    const Json& params = field(*raw, "params");

    if (method == kPlanMethod) {
      SendOptions options;
      std::string text;
      // Acceptance may carry only the action, and a revision only the action and its text. An
      // extra key falls through to the refusal.
      if (response.size() == 1 && text_of(response, "action") == "implement") {
        const std::string plan = text_of(params, "planContent");
        if (blank(plan)) throw InvalidInput(kPlanEmpty);
        // Built from the copied state; send compares it with the plan pending at that moment.
        text = kImplementPlan + plan;
        // Carrying out a plan runs in default mode, whereas a revision stays in plan mode.
        options.work_mode = "default";
      } else if (text_of(response, "action") == "revise" && response.size() == 2 &&
                 nonblank_text(field(response, "text"), kTextLimit)) {
        text = text_of(response, "text");
        options.work_mode = "plan";
      } else {
        throw InvalidInput(kPlanChoice);
      }
      // Makes send test that the request is still pending and store the answer under plan_id,
      // where the lookup at the top of this function finds it next time.
      options.plan_response = plan_response;
      return send(thread_id, text, plan_id, options);
    }

    // The kind is only a starting value; each branch below sets its own. The id is passed on as
    // the raw JSON value, so a number stays a number.
    sessions::Answer answer{sessions::Answer::Kind::command_approval, field(*raw, "id"), Json()};
    if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval") {
      const std::string decision = text_of(response, "decision");
      if (decision != "accept" && decision != "decline" && decision != "cancel") throw InvalidInput(kDecisionChoice);
      const Json& available = field(params, "availableDecisions");
      // An absent or empty list sets no limit beyond the three decisions above.
      if (available.is_array() && !available.empty() &&
          std::none_of(available.begin(), available.end(), [&](const Json& d) { return d == decision; })) {
        throw InvalidInput(kDecisionUnavailable);
      }
      answer.payload = decision;
      answer.kind = method == "item/fileChange/requestApproval" ? sessions::Answer::Kind::file_approval
                                                                : sessions::Answer::Kind::command_approval;
    } else if (method == "item/permissions/requestApproval") {
      const std::string decision = text_of(response, "decision");
      if (decision != "accept" && decision != "decline") throw InvalidInput(kPermissionChoice);
      // Accepting grants what the request itself asked for, and for this turn only; the phone
      // cannot name other permissions. Declining is expressed as an empty set.
      answer.payload = {{"permissions", decision == "accept" ? field(params, "permissions") : Json::object()},
                        {"scope", "turn"}};
      answer.kind = sessions::Answer::Kind::permissions;
    } else if (method == "item/tool/requestUserInput" || method == "tool/requestUserInput") {
      const Json& answers = field(response, "answers");
      if (!answers.is_object()) throw InvalidInput(kAnswersMissing);
      std::set<std::string> ids;
      for (const auto& question : array_field(params, "questions")) {
        ids.insert(id_text(field(question, "id")));
      }
      // Object keys are unique, so an equal count here and the membership test below mean that
      // each question has an answer and nothing else does.
      if (ids.empty() || answers.size() != ids.size()) throw InvalidInput(kAnswersInvalid);
      Json mapped = Json::object();
      for (auto it = answers.begin(); it != answers.end(); ++it) {
        const Json& texts = it.value();
        // The list for a question needs at least one text, but that text may be empty, unlike in
        // an async reply.
        if (!ids.count(it.key()) || !texts.is_array() || texts.empty() ||
            std::any_of(texts.begin(), texts.end(), [](const Json& t) {
              return !t.is_string() || code_point_count(t.get_ref<const std::string&>()) > kAnswerLimit;
            })) {
          throw InvalidInput(kAnswersInvalid);
        }
        mapped[it.key()] = {{"answers", texts}};
      }
      answer.payload = {{"answers", mapped}};
      answer.kind = sessions::Answer::Kind::user_input;
    } else if (method == "mcpServer/elicitation/request") {
      const std::string action = text_of(response, "action");
      if (action != "accept" && action != "decline" && action != "cancel") throw InvalidInput(kElicitationAction);
      if (const auto computer = sessions::computer_use_approval(params)) {
        for (auto it = response.begin(); it != response.end(); ++it) {
          if (it.key() != "action" && it.key() != "persist") throw InvalidInput(kScopeInvalid);
        }
        // This approval has no form to fill in: accepting sends an empty object as content, and
        // the other actions send null.
        Json reply = {{"action", action}, {"content", action == "accept" ? Json::object() : Json()}};
        if (response.contains("persist")) {
          const Json& modes = field(*computer, "persistModes");
          const Json& persist = response["persist"];
          // A lasting choice is allowed only together with accept, and only as one of the modes
          // the request offers.
          if (action != "accept" || !modes.is_array() || std::find(modes.begin(), modes.end(), persist) == modes.end()) {
            throw InvalidInput(kScopeInvalid);
          }
          reply["_meta"] = {{"persist", persist}};
        }
        answer.payload = std::move(reply);
      } else {
        for (auto it = response.begin(); it != response.end(); ++it) {
          // "persist" is refused on this branch, since only the branch above knows which modes are
          // on offer.
          if (it.key() != "action" && it.key() != "content") throw InvalidInput(kScopeInvalid);
        }
        // Content is checked only when the form is accepted; for the other actions it is dropped
        // and null is sent.
        if (action == "accept") validate_form(field(params, "requestedSchema"), field(response, "content"));
        // validate_form has insisted on an object by now, so the key exists when it is read from
        // the const response.
        answer.payload = {{"action", action}, {"content", action == "accept" ? response["content"] : Json()}};
      }
      answer.kind = sessions::Answer::Kind::elicitation;
    } else {
      throw InvalidInput(kDesktopOnly);
    }
    // Unlike a plan or an async reply, this answer leaves no ledger entry. A repeat is judged only
    // by whether the request is still pending.
    return ask_owner(session, [&](sessions::ChatRuntime& owner, const sessions::ChatHandle& chat) {
      return owner.answer(chat, answer);
    });
  });
}

// ---- interrupt and history ---------------------------------------------------------------------

Json Vantry::interrupt(const std::string& thread_id) {
  require_thread_id(thread_id);
  return gated([&] {
    // This function does not take the action lock, so a stop need not wait behind a send that
    // holds it during its desktop request.
    const auto session = target(thread_id);
    Json turn_id;
    {
      MutexLock lock(session->mutex);
      const Json turns = sessions::ordered_turns(session->state);
      for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
        // A running turn whose id is still null cannot be named to the desktop, so the search goes
        // on to an older one.
        if (text_of(*it, "status") == "inProgress" && !field(*it, "turnId").is_null()) {
          turn_id = (*it)["turnId"];
          break;
        }
      }
    }
    if (turn_id.is_null()) throw InvalidInput(kNothingToStop);
    // The queue is held before the stop can make the chat idle, so nothing queued leaves on the
    // heels of a stop. It stays held whatever the desktop answers: the user lets it go.
    if (hold_queue(thread_id, true) > 0) {
      MutexLock lock(session->mutex);
      session->changed();
    }
    return ask_owner(session, [&](sessions::ChatRuntime& owner, const sessions::ChatHandle& chat) {
      return owner.interrupt(chat, turn_id);
    });
  });
}

// Sets or clears the "_held" mark on the chat's queued entries and returns how many it changed. It
// edits a copy of the rows and leaves every status alone, which is what lets replace_rows accept
// them.
std::size_t Vantry::hold_queue(const std::string& thread_id, bool hold) {
  MutexLock lock(submissions_->submit_lock);
  Json rows = submissions_->rows(thread_id);
  std::size_t changed = 0;
  for (auto& row : rows) {
    Json& entry = row[1];
    // Entries already in the wanted state are skipped, so the count covers real changes only and a
    // second stop finds nothing to do.
    if (status_of(entry) != SubmissionStatus::queued || (field(entry, "_held") == true) == hold) continue;
    if (hold) entry["_held"] = true;
    else entry.erase("_held");
    ++changed;
  }
  // replace_rows marks the ledger as changed even for identical rows, so without this test an
  // empty pass would still write the file.
  if (changed > 0) submissions_->commit([&](SubmissionLedger::Change& change) { change.replace_rows(thread_id, rows); });
  return changed;
}

Json Vantry::release_queue(const std::string& thread_id) {
  require_thread_id(thread_id);
  const auto session = find_or_create(thread_id);
  std::size_t released = 0;
  {
    // Waits for a send in progress in this chat and is given up before the session's mutex is
    // taken below.
    std::lock_guard acting(session->action_lock);
    released = hold_queue(thread_id, false);
  }
  MutexLock lock(session->mutex);
  // Reported even when nothing was released. No message leaves from here; that is left to
  // send_queued.
  session->changed();
  return {{"released", released}};
}

Json Vantry::full_history(const std::string& thread_id) {
  require_thread_id(thread_id);
  auto session = this->session(thread_id, false, true);
  bool cli = false;
  {
    MutexLock lock(session->mutex);
    cli = session->origin == "cli";
  }
  if (cli) {
    // Read before the mutex is taken, so the session is not locked while the store works.
    Json history = store_->history(thread_id);
    MutexLock lock(session->mutex);
    session->set_history(std::move(history));
    return {{"loaded", true}};
  }
  return gated([&] {
    // Other chats have no history read here: their owner is asked to load it, and its answer is
    // returned as it is.
    const auto target_session = target(thread_id);
    return ask_owner(target_session, [](sessions::ChatRuntime& owner, const sessions::ChatHandle& chat) {
      return owner.load_full_history(chat);
    });
  });
}

// ---- cancelling and ignoring ------------------------------------------------------------------

Json Vantry::cancel_queued(const std::string& thread_id, const Json& submission_id) {
  require_thread_id(thread_id);
  const std::string id = canonical_id(submission_id, kInvalidSubmissionId);
  const auto session = find_or_create(thread_id);
  {
    // Keeps this apart from send_queued. Either that function has already moved the message to
    // unknown and the withdrawal fails, or the withdrawal comes first and the message is no longer
    // in the queue.
    std::lock_guard acting(session->action_lock);
    MutexLock lock(submissions_->submit_lock);
    submissions_->commit([&](SubmissionLedger::Change& change) {
      // Throwing inside the function makes commit restore the entries and pass the refusal on. The
      // table allows withdraw only for a queued entry, so a message that left or does not exist
      // ends up here.
      if (!change.apply(thread_id, id, SubmissionEvent::withdraw)) throw InvalidInput(kLeftQueue);
    });
  }
  MutexLock lock(session->mutex);
  session->changed();
  return {{"status", "cancelled"}};
}

Json Vantry::ignore_submission(const std::string& thread_id, const Json& submission_id) {
  require_thread_id(thread_id);
  const std::string id = canonical_id(submission_id, kInvalidSubmissionId);
  return gated([&] {
    const auto session = live_session(thread_id);
    // Stays empty when the chat has no live session; the ledger can be changed without one. With a
    // session, the lock waits for a dispatch under way, so a message is not ignored while its
    // answer may still come.
    std::unique_lock<std::mutex> action;
    if (session) action = std::unique_lock(session->action_lock);
    {
      MutexLock lock(submissions_->submit_lock);
      submissions_->commit([&](SubmissionLedger::Change& change) {
        if (!change.apply(thread_id, id, SubmissionEvent::ignore)) throw InvalidInput(kOnlyUnknown);
      });
    }
    if (session) {
      MutexLock lock(session->mutex);
      session->changed();
    }
    return Json{{"status", "ignored"}, {"id", id}};
  });
}

// ---- the queue editor --------------------------------------------------------------------------

std::string Vantry::chat_account_identity(const std::shared_ptr<LiveSession>& session) {
  std::string provider;
  {
    MutexLock lock(session->mutex);
    provider = text_of(session->state, "modelProvider");
    // The provider saved with the session serves only when the live state names none.
    if (provider.empty()) provider = session->saved_provider.value_or("");
  }
  return draft_account_identity(provider);
}

// The caller has to hold submit_lock, so that the rows, the version and the receipts all describe
// the same moment.
Json Vantry::management_snapshot_locked(const std::string& thread_id, const std::string& identity,
                                        const std::vector<std::string>& receipts) {
  const Json rows = submissions_->rows(thread_id);
  const Json scope = Json::array({host_, thread_id, identity});
  // The hash covers host, chat, account and all rows, settled and hidden ones included. Any change
  // to the chat's entries therefore gives another version, and manage_messages turns down an
  // editor that worked from an older view. Row order counts, key order inside an object does not.
  const std::string version =
      sha256_hex(python_json_dumps(Json::array({scope, rows}), {.sort_keys = true, .ensure_ascii = false}));
  Json queue = Json::array(), unknown = Json::array();
  std::map<std::string, const Json*> by_id;
  for (const auto& pair : rows) {
    const Json& entry = pair[1];
    // The pointers lead into `rows`, which is const and lives as long as the map. Settled and
    // hidden entries are kept here too, because a receipt may be asked for any of them.
    by_id[pair[0].get<std::string>()] = &entry;
    const std::string status = text_of(entry, "status");
    if ((status != "queued" && status != "unknown") || is_hidden(entry)) continue;
    Json record = {{"id", pair[0]},
                   {"text", field(entry, "text")},
                   {"mode", entry.contains("mode") ? entry["mode"] : Json("queue")},
                   {"status", status},
                   {"at", field(entry, "at")},
                   {"attachments", attachment_names(entry)}};
    // Lets the phone see which of its edits the shown text comes from.
    if (entry.contains("_editId")) record["editId"] = entry["_editId"];
    (status == "queued" ? queue : unknown).push_back(std::move(record));
  }
  Json receipt_list = Json::array();
  // A goal-mode message lives in the goal command ledger (its snapshot takes only that leaf lock).
  const Json goal_commands = receipts.empty() ? Json::object() : goal_commands_->snapshot();
  for (const auto& id : receipts) {
    const auto found = by_id.find(id);
    if (found == by_id.end()) {
      const auto command = goal_commands.find(GoalLedger::key(thread_id, id));
      if (command != goal_commands.end() && text_of(*command, "action") == "create") {
        // Goal commands have their own states: confirmed is reported as accepted, failed as
        // failed, and any other state as unknown.
        const std::string state = text_of(*command, "state");
        receipt_list.push_back({{"id", id},
                                {"status", state == "confirmed" ? "accepted" : state == "failed" ? "failed" : "unknown"}});
        continue;
      }
      // Differs from unknown: neither ledger holds this id for the chat, whereas unknown means a
      // record exists whose outcome is open.
      receipt_list.push_back({{"id", id}, {"status", "notFound"}});
      continue;
    }
    const Json& entry = *found->second;
    Json receipt = {{"id", id}, {"status", field(entry, "status")}};
    if (entry.contains("_editId")) {
      receipt["editId"] = entry["_editId"];
      // Describes the latest edit only, since each edit overwrites the id stored before it.
      receipt["edit"] = {{"id", entry["_editId"]}, {"text", field(entry, "text")}, {"status", "applied"}};
    }
    receipt_list.push_back(std::move(receipt));
  }
  // Without an account identity the phone is offered no editing, in line with manage_messages,
  // which refuses an empty identity.
  const bool capable = !identity.empty();
  return {{"version", version},
          {"queue", std::move(queue)},
          {"unknown", std::move(unknown)},
          {"receipts", std::move(receipt_list)},
          {"capabilities", {{"reorder", capable}, {"withdraw", capable}, {"edit", capable}}},
          {"draftAccountIdentity", identity},
          {"identityPending", false}};
}

Json Vantry::message_management(const std::string& thread_id, const Json& receipt_ids) {
  require_thread_id(thread_id);
  std::vector<std::string> receipts;
  if (!receipt_ids.is_null()) {
    if (!receipt_ids.is_array() || receipt_ids.size() > kReceiptLimit) throw InvalidInput(kReceiptsInvalid);
    // Made canonical like the ids in the ledger, or an upper-case id would be reported as not
    // found.
    for (const auto& id : receipt_ids) receipts.push_back(canonical_id(id, kReceiptsInvalid));
  }
  const auto session = this->session(thread_id, true, true);
  // Fetched before submit_lock is taken, because it locks the session's mutex.
  const std::string identity = chat_account_identity(session);
  MutexLock lock(submissions_->submit_lock);
  return management_snapshot_locked(thread_id, identity, receipts);
}

// Changes the queue on the basis of a view the phone fetched earlier. The account and version have
// to match first; then one action is worked out on a copy of the rows, and replace_rows puts the
// whole copy back in one commit. A refusal on the way leaves the ledger untouched.
Json Vantry::manage_messages(const std::string& thread_id, const Json& body) {
  require_thread_id(thread_id);
  if (!body.is_object()) throw InvalidInput(kManageInvalid);
  return gated([&] {
    const auto session = this->session(thread_id, true, true);
    const std::string identity = chat_account_identity(session);
    Json snapshot;
    {
      std::lock_guard acting(session->action_lock);
      MutexLock lock(submissions_->submit_lock);
      const Json& expected = field(body, "expectedAccount");
      if (identity.empty() || !expected.is_string() || expected.get<std::string>() != identity) {
        throw InvalidInput(kAccountChanged);
      }
      // Worked out again under both locks, which stay held until the commit, so the queue cannot
      // change between this comparison and the write.
      const Json current = management_snapshot_locked(thread_id, identity, {});
      if (field(body, "version") != current["version"]) throw InvalidInput(kQueueChanged);
      const std::string action = text_of(body, "action");
      std::set<std::string> allowed;
      if (action == "reorder") allowed = {"expectedAccount", "version", "action", "ids"};
      else if (action == "withdraw" || action == "ignore") allowed = {"expectedAccount", "version", "action", "id"};
      else if (action == "edit") allowed = {"expectedAccount", "version", "action", "id", "text", "editId"};
      else throw InvalidInput(kManageAction);
      std::set<std::string> keys;
      for (auto it = body.begin(); it != body.end(); ++it) keys.insert(it.key());
      // The keys have to match the action's set exactly. Besides refusing strays, this guarantees
      // that the fields read from the const body below exist.
      if (keys != allowed) throw InvalidInput(kManageInvalid);

      Json rows = submissions_->rows(thread_id);
      const auto visible = [&](std::size_t i, SubmissionStatus status) {
        return status_of(rows[i][1]) == status && !is_hidden(rows[i][1]);
      };
      if (action == "reorder") {
        const Json& ids = body["ids"];
        // The places in `rows` that visible queued messages take. Rows of unknown, settled and
        // hidden entries are not in it and so keep their places.
        std::vector<std::size_t> positions;
        std::map<std::string, std::size_t> queued;
        for (std::size_t i = 0; i < rows.size(); ++i) {
          if (!visible(i, SubmissionStatus::queued)) continue;
          positions.push_back(i);
          queued[rows[i][0].get<std::string>()] = i;
        }
        // The count, the lookup and the `seen` set together demand that the list names every
        // visible queued message exactly once.
        if (!ids.is_array() || ids.size() != positions.size()) throw InvalidInput(kQueueChanged);
        std::vector<Json> ordered;
        std::set<std::string> seen;
        for (const auto& id : ids) {
          std::string canonical;
          try {
            canonical = canonical_id(id, kQueueChanged);
          } catch (const InvalidInput&) {
            throw InvalidInput(kQueueChanged);
          }
          const auto found = queued.find(canonical);
          if (found == queued.end() || !seen.insert(canonical).second) throw InvalidInput(kQueueChanged);
          ordered.push_back(rows[found->second]);
          if (!advance(ordered.back()[1], SubmissionEvent::reorder)) throw InvalidInput(kQueueChanged);
        }
        // Rows q1, u, q2, q3 with u unknown give the positions 0, 2, 3. The wanted order q3, q1,
        // q2 then yields q3, u, q1, q2.
        for (std::size_t k = 0; k < positions.size(); ++k) rows[positions[k]] = ordered[k];
      } else {
        std::string id;
        try {
          id = canonical_id(body["id"], kNotOperable);
        } catch (const InvalidInput&) {
          throw InvalidInput(kNotOperable);
        }
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < rows.size(); ++i) {
          // ignore looks among unknown messages, the other actions among queued ones, so a message
          // that has moved on is not found and the request is refused.
          if (rows[i][0] == id && visible(i, action == "ignore" ? SubmissionStatus::unknown : SubmissionStatus::queued)) {
            index = i;
          }
        }
        if (!index) throw InvalidInput(kNotOperable);
        Json& entry = rows[*index][1];
        const SubmissionEvent event = action == "withdraw" ? SubmissionEvent::withdraw
                                      : action == "ignore"   ? SubmissionEvent::ignore
                                                             : SubmissionEvent::edit;
        // Moves the copy only. replace_rows compares the new status with the stored one again
        // before anything is replaced.
        if (!advance(entry, event)) throw InvalidInput(kNotOperable);
        if (event == SubmissionEvent::edit) {
          const Json& text = body["text"];
          // As in send, a message with files may have a blank text.
          const bool files = !attachment_names(entry).empty() || !nothing_if_empty(field(entry, "attachments")).is_null();
          if (!text.is_string() || code_point_count(text.get_ref<const std::string&>()) > kTextLimit ||
              (!files && blank(text.get_ref<const std::string&>()))) {
            throw InvalidInput(kTextInvalid);
          }
          const Json& edit_id = body["editId"];
          std::string edit;
          try {
            edit = canonical_id(edit_id, kManageInvalid);
          } catch (const InvalidInput&) {
            throw InvalidInput(kManageInvalid);
          }
          // The edit id is the phone's handle for this change. Sending it again is refused, and a
          // receipt for the message then reports that edit as applied.
          if (text_of(entry, "_editId") == edit) throw InvalidInput(kEditUsed);
          entry["text"] = text;
          entry["_editId"] = edit;
        }
      }
      // Finds the highest mark in use so that all rows can get the next one: 3, none and 5 become
      // 6, 6 and 6. The marks are part of the version hash, so even an order equal to the old one
      // gives a new version, and the view it was based on cannot be used twice.
      std::int64_t revision = 0;
      for (const auto& row : rows) {
        const Json& stamp = field(row[1], "_managementRevision");
        if (stamp.is_number_integer()) revision = std::max(revision, stamp.get<std::int64_t>());
      }
      for (auto& row : rows) row[1]["_managementRevision"] = revision + 1;
      submissions_->commit([&](SubmissionLedger::Change& change) { change.replace_rows(thread_id, rows); });
      // Taken before the locks are released, so the version returned is the one this change
      // produced and the phone can base its next edit on it.
      snapshot = management_snapshot_locked(thread_id, identity, {});
    }
    MutexLock lock(session->mutex);
    session->changed();
    return snapshot;
  });
}

}  // namespace pelorin::app
