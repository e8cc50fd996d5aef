// For a gateway run by hand with LAN on: a QR code of a fresh pairing URL for its first LAN
// address, printed once it serves and again whenever Enter is pressed. The URL signs a phone in
// for five minutes, so it goes only to an interactive terminal: nothing is printed when standard
// output is not a terminal (a log file, a pipe), and nothing of it is ever logged.
// Threading: one reader thread waits for Enter (polling, so shutdown can end it); its step's stop
// ends and joins it.
#pragma once

#include <memory>

namespace pelorin::api {
class GatewayStartup;
struct PairingFeature;
struct LanFeature;
}  // namespace pelorin::api

namespace pelorin::run {

void add_pairing_terminal(api::GatewayStartup& startup, std::shared_ptr<api::PairingFeature> pairing,
                          std::shared_ptr<api::LanFeature> lan);

}  // namespace pelorin::run
