/*
 * Turns the runtime's error answer to an archive request into a reason and a matching user
 * sentence, both carried by one exception.
 */
#include "clients/codex/app_server_error.hpp"

#include "core/json_fields.hpp"

namespace pelorin::codex {
namespace {

std::string archive_reason(const Json& error) {
  // The message is checked first, so it wins over a -32601 code.
  if (text_of(error, "message").find("already has an active writer") != std::string::npos) return "active_writer";
  const Json* code = field(error, "code");
  if (code != nullptr && code->is_number_integer() && code->get<long long>() == -32601) return "unsupported";
  return "native_rejected";
}

std::string archive_text(const std::string& reason) {
  if (reason == "active_writer") {
    return "聊天仍由原 Codex 客户端持有；当前原生连接无法归档，请在持有该聊天的原客户端操作";
  }
  if (reason == "unsupported") return "原 Codex 运行时不支持此归档操作，请在原客户端操作";
  return "原生客户端已拒绝此次归档操作，请检查原客户端后重试";
}

}  // namespace

// The base class is initialised before the member, so archive_reason reads the parameter before
// std::move empties it.
ArchiveRejected::ArchiveRejected(Json error)
    : ArchiveRefused(archive_text(archive_reason(error)), archive_reason(error)), error(std::move(error)) {}

bool is_archive_method(const std::string& method) { return method == "thread/archive" || method == "thread/unarchive"; }

}  // namespace pelorin::codex
