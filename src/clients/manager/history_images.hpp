// History images of other desktops' chats. A detail answer's image attachments carry a private
// native reference (`_nativeImage`, the adapter's own locator of the image in its transcript);
// binding replaces it with an opaque `desktopId` registered for that provider and chat, and a
// preview of that id asks the chat's adapter for the bytes (its "image" action with the
// reference as `source`), so the phone never names a path or a transcript position itself.
// Threading: `HistoryImages` has its own lock; the adapter is called outside it.
#pragma once

#include <string>
#include <string_view>

#include "clients/manager/integration_adapter.hpp"
#include "core/json.hpp"
#include "features/attachments/tool_images.hpp"

namespace pelorin::clients {

// 64 lowercase hex characters.
bool is_history_image_id(std::string_view id);

// Registers the image references of `answer`'s messages (a detail answer) for (provider, sid).
void bind_history_images(attachments::HistoryImages& images, const std::string& provider, const std::string& sid,
                         Json& answer);

// The preview record {previewBytes, previewMime, previewSha256, name} of a registered image of
// (provider, sid), read through `adapter`. Refuses an id that is not 64-hex, or not registered for
// this chat, and anything the adapter answers that is not a recognised image of its stated type.
Json history_image_preview(attachments::HistoryImages& images, IntegrationAdapter& adapter,
                           const std::string& provider, const std::string& sid, const std::string& image_id);

}  // namespace pelorin::clients
