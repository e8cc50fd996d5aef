// State patches from the desktop: applying any patch list to any state either succeeds or throws
// PatchError, never crashes, and never changes the state it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clients/codex/json_patch.hpp"
#include "core/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The input is "STATE\nPATCHES": two JSON documents.
  const auto split = text.find('\n');
  if (split == std::string_view::npos) return 0;
  const auto state = pelorin::Json::parse(text.substr(0, split), nullptr, false);
  const auto patches = pelorin::Json::parse(text.substr(split + 1), nullptr, false);
  if (state.is_discarded() || patches.is_discarded()) return 0;
  const pelorin::Json before = state;
  try {
    (void)pelorin::codex::apply_patches(state, patches);
  } catch (const pelorin::codex::PatchError&) {
  }
  if (state != before) std::abort();
  return 0;
}
