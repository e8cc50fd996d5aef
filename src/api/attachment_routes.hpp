// The attachment routes of a chat: uploads of message attachments and their thumbnails and
// previews (/api/sessions/CHAT/uploads…), downloads of the files the chat references
// (/files/ARTIFACT), previews of images the chat showed (/desktop-images/IMAGE), and the
// gateway-wide download policy (/api/file-transfer).
// Threading: as GatewayStartup for registration; the routes run on connection threads and
// share nothing but the chat service.
#pragma once

#include <string>
#include <string_view>

namespace pelorin::api {

class GatewayStartup;
class Handler;

void add_attachments(GatewayStartup& startup);

// Writes an image preview: ETag = its SHA-256 (304 when the phone already has it), shown inline
// under its name, with the given cache rule.
void preview_output(Handler& h, std::string_view bytes, const std::string& mime, const std::string& sha256,
                    const std::string& name, const std::string& variant, std::string_view cache_control);

}  // namespace pelorin::api
