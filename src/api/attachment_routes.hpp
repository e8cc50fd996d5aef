// The attachment routes of a chat: uploads of message attachments and their thumbnails and
// previews (/api/sessions/CHAT/uploads…), downloads of the files the chat references
// (/files/ARTIFACT), previews of images the chat showed (/desktop-images/IMAGE), and the
// gateway-wide download policy (/api/file-transfer).
// Threading: as GatewayStartup for registration; the routes run on connection threads and
// share nothing but the chat service.
#pragma once

namespace pelorin::api {

class GatewayStartup;

void add_attachments(GatewayStartup& startup);

}  // namespace pelorin::api
