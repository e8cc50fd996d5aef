/*
 * Turns a fixed table of mode tuples into a JSON array in table order; its six values are those
 * is_permission_mode in transcript_row.cpp accepts, so a mode added here must be added there too.
 */
#include "clients/claude/permission_modes.hpp"

namespace pelorin::claude {

Json permission_mode_options() {
  Json options = Json::array();
  for (const auto& [value, label, description] : {
           std::tuple{"default", "默认权限", "需要时请求确认"},
           std::tuple{"acceptEdits", "允许文件编辑", "文件编辑自动允许，其他操作仍按规则确认"},
           std::tuple{"plan", "计划模式", "先制定计划"},
           std::tuple{"dontAsk", "不询问", "无法自动允许的操作直接拒绝"},
           std::tuple{"auto", "自动模式", "由 Claude 判断可自动执行的操作"},
           std::tuple{"bypassPermissions", "完全访问", "跳过权限确认"},
       }) {
    options.push_back({{"value", value}, {"label", label}, {"description", description}});
  }
  return options;
}

}  // namespace pelorin::claude
