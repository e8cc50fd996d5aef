// A QR code drawn in a terminal's own characters: two rows of modules per text line with the
// half-block characters, in white on black set by escape codes (whatever the terminal's theme),
// with a quiet zone of two modules. For showing a pairing URL to a phone camera from a terminal.
#pragma once

#include <string>

namespace pelorin::auth {

// The code of `text` as lines ending in "\n"; throws std::runtime_error when it cannot be encoded.
std::string terminal_qr(const std::string& text);

}  // namespace pelorin::auth
