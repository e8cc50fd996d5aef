// Claude transcript events (saved or live) in the phone's chat shapes: messages and activities,
// finished turns, the context reading of the last prompt, and images out of history.
#pragma once

#include "core/json.hpp"

namespace pelorin::claude {

// Messages, activities, task lists and images, in event order.
Json translate_transcript(const Json& events);
// {turnId, status} of finished turns (latest wins per id, first-seen order).
Json transcript_turns(const Json& events);
// {lastPromptContextUsage: reading or null, contextUsageStatus: "available" | "unavailable"}.
Json context_reading(const Json& events);
// The image `source` ({event, part}) names, as {mediaType, data}. Throws InvalidInput / NotFound
// with the user-facing texts.
Json history_image(const Json& events, const Json& source);

}  // namespace pelorin::claude
