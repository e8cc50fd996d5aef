// The desktop's state patches: JSON Patch restricted to what the owner sends (add, remove and
// replace; the whole state only by replace). A change is applied whole or not at all.
#pragma once

#include <stdexcept>

#include "core/json_fwd.hpp"

namespace pelorin::codex {

// Any missing key, bad index, unsupported op or malformed operation. The chat that received the
// change is out of step with its owner until a fresh snapshot arrives.
struct PatchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// `state` with every operation of `patches` (an array) applied in order. Each operation has `op`,
// `path` (an array of keys and indexes, or a JSON Pointer string) and, for add and replace,
// `value`. Throws PatchError; `state` itself is never changed.
Json apply_patches(const Json& state, const Json& patches);

}  // namespace pelorin::codex
