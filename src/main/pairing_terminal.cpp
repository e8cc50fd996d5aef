/*
 * Prints a sign-in QR code once at start and again on Enter, as a single start-up step. The step's
 * start function prints the first code on the calling thread, then hands later ones to a reader
 * thread; its stop function raises a flag and joins that thread. Both functions share the flag and
 * the thread through one `Reader`.
 */
#include "main/pairing_terminal.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <thread>

#include "api/gateway_startup.hpp"
#include "api/lan_feature.hpp"
#include "api/pair_routes.hpp"
#include "features/auth/pairing_qr.hpp"

namespace pelorin::run {

namespace {

void show_code(api::GatewayStartup& startup, const api::PairingFeature& pairing, const api::LanFeature& lan) {
  const auto addresses = lan.monitor ? lan.monitor->addresses() : std::vector<std::string>();
  if (addresses.empty() || !pairing.pairing) {
    std::cout << "未找到可用的局域网地址，暂不能显示扫码登录二维码。\n" << std::flush;
    return;
  }
  const std::string origin = "http://" + addresses.front() + ":" + std::to_string(startup.listener()->port());
  try {
    const Json grant = pairing.pairing->control(Json{{"action", "create"}, {"url", origin + "/"}});
    const std::string qr = auth::terminal_qr(grant["url"].get<std::string>());
    std::cout << "\n手机扫码登录：" << origin << "\n二维码 5 分钟内有效，只能使用一次；按回车换一个新的。\n"
              << qr << std::flush;
  } catch (const std::exception&) {
    std::cout << "暂不能生成扫码登录二维码。\n" << std::flush;
  }
}

}  // namespace

void add_pairing_terminal(api::GatewayStartup& startup, std::shared_ptr<api::PairingFeature> pairing,
                          std::shared_ptr<api::LanFeature> lan) {
  struct Reader {
    std::atomic<bool> stop{false};
    std::thread thread;
  };
  auto reader = std::make_shared<Reader>();
  startup.add_step(
      "Pairing QR code in the terminal",
      [&startup, pairing, lan, reader] {
        if (!::isatty(STDOUT_FILENO)) return;
        show_code(startup, *pairing, *lan);
        // With output on a terminal but input redirected, the first code is still shown and no
        // thread is started.
        if (!::isatty(STDIN_FILENO)) return;
        reader->thread = std::thread([&startup, pairing, lan, reader] {
          while (!reader->stop.load()) {
            pollfd in{STDIN_FILENO, POLLIN, 0};
            // The 300 ms limit bounds how long the join at shutdown waits; a plain blocking read
            // would hold it until someone typed. A timeout or an interrupted call goes back to the
            // flag check.
            const int ready = ::poll(&in, 1, 300);
            if (ready <= 0) continue;
            char buffer[256];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) return;  // the terminal went away
            // One read gives at most one new code, even if it holds several line ends.
            for (ssize_t i = 0; i < got; ++i)
              if (buffer[i] == '\n' || buffer[i] == '\r') {
                show_code(startup, *pairing, *lan);
                break;
              }
          }
        });
      },
      [reader] {
        reader->stop.store(true);
        // The thread is not joinable when the start function returned early, and joining it then
        // would throw.
        if (reader->thread.joinable()) reader->thread.join();
      });
}

}  // namespace pelorin::run
