/*
 * Turns an action name and loosely typed JSON parameters into a call of one workspace operation.
 * File actions receive the root as given, while git actions first pass it through open_project and
 * get the resolved directory. Parameters are read through helpers that tolerate absent or mistyped
 * values, and an action that matches no branch ends in InvalidInput.
 */
#include "features/workspace/workspace.hpp"

#include "core/failure.hpp"
#include "features/workspace/git.hpp"

namespace pelorin::workspace {

namespace {

// The result may refer into params, so it must not outlive them. The shared null is static so that
// a missing key, or params that are no object, can also be answered by reference.
const Json& param(const Json& params, const char* key) {
  static const Json null;
  if (!params.is_object()) return null;
  const auto found = params.find(key);
  return found == params.end() ? null : *found;
}

// A missing value and one of another type both become "", so callees cannot tell them from an
// empty string.
std::string text_param(const Json& params, const char* key) {
  const Json& value = param(params, key);
  return value.is_string() ? value.get<std::string>() : "";
}

// The resolved project directory, for the git operations.
std::string resolved(const std::string& root) { return open_project(root).path.string(); }

}  // namespace

Json operate(const std::string& root, const std::string& action, const Json& params) {
  const std::string path = text_param(params, "path");
  if (action == "list") {
    return list_directory(root, path, param(params, "hidden") == true, param(params, "search"), param(params, "offset"));
  }
  if (action == "info") return file_info(root, path);
  if (action == "references") return resolve_references(root, param(params, "references"));
  if (action == "preview") return read_file(root, path, false);
  if (action == "download") return read_file(root, path, true);
  if (action == "upload") return upload_file(root, path, text_param(params, "encoded"));
  if (action == "git-status") return git_status(resolved(root));
  if (action == "git-branches") return git_branches(resolved(root));
  // The git operations get the raw JSON values, so null and wrong types reach them instead of
  // being flattened to "".
  if (action == "git-diff") return git_diff(resolved(root), param(params, "path"), param(params, "section"));
  if (action == "git-history") return git_history(resolved(root), param(params, "limit"), param(params, "ref"));
  if (action == "git-commit") return git_commit(resolved(root), param(params, "revision"));
  if (action == "git-history-diff") {
    return git_history_diff(resolved(root), param(params, "revision"), param(params, "path"));
  }
  if (action == "git-action") return git_action(resolved(root), params.is_object() ? params : Json::object());
  throw InvalidInput(kUnsupportedOperation);
}

StreamAnswer operate_stream(const std::string& root, const std::string& action, const Json& params) {
  const std::string path = text_param(params, "path");
  const std::string range = text_param(params, "range");
  const std::string if_range = text_param(params, "if_range");
  if (action == "download-stream") {
    const Json& limit = param(params, "limit");
    std::optional<std::uint64_t> bytes;
    // A null, missing or fractional limit leaves bytes empty, and the download then runs without
    // one.
    if (limit.is_number_unsigned() || limit.is_number_integer()) bytes = limit.get<std::uint64_t>();
    return download_stream(root, path, range, if_range, bytes);
  }
  if (action == "archive-stream") return archive_stream(root, path, range, if_range);
  throw InvalidInput(kUnsupportedOperation);
}

}  // namespace pelorin::workspace
