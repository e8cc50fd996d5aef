// Reading a chat's saved rollout (JSON lines): the backward tail read that stops after a number
// of turn starts, and the translation of rollout records into a history state's turns. Pure
// apart from reading the given file descriptor; no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"

namespace pelorin::sessions {

inline constexpr std::uint64_t kRolloutBlockBytes = 65536;

struct RolloutTail {
  std::vector<std::string> lines;  // in file order; blank lines left out
  bool complete = true;            // nothing older than the first line exists
  std::uint64_t bytes_read = 0;
};

// Reads the whole file (no limit), or walks back from the end in blocks until `turn_limit` turn
// starts were seen. Only lines that contain "task_started" are parsed during the walk. Throws
// std::system_error on read errors.
RolloutTail read_rollout_tail(int fd, std::uint64_t size, std::optional<int> turn_limit);

// True for an `event_msg` record whose payload type is `task_started`.
bool is_turn_start(const Json& record);

// The parts of a history state record that come from rollout lines: `turns`,
// `latestTokenUsageInfo` (when seen), `persistedUserMessageIds`, `latestReasoningEffort` and
// `latestTurnModel` (the newest turn model, for the caller's fallback). Undecodable lines are
// skipped.
Json parse_rollout_lines(const std::vector<std::string>& lines, std::string_view thread_id);

}  // namespace pelorin::sessions
