// Pairing: short-lived sign-in grants behind the QR code a desktop shows. A grant is bound to one
// gateway address (origin), lasts five minutes and works once; the phone exchanges its token for
// an ordinary login session. Grants are created, polled and revoked only over the local control
// channel (control()); the exchange is the one thing a phone reaches (POST /api/pair).
//
// Locking: one non-reentrant mutex guards the grants and the exchange attempts. The exchange
// creates the login session while holding it, so the order is this lock → the Auth lock → the
// sessions file lock. Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "features/auth/auth.hpp"

namespace pelorin::auth {

inline constexpr double kGrantLifetime = 300;      // seconds
inline constexpr double kAttemptWindow = 300;      // seconds
inline constexpr std::size_t kMaxExchangeAttempts = 8;
inline constexpr std::size_t kStatusIdsLimit = 64;
inline constexpr const char* kGrantInvalid = "二维码已失效或已使用，请在电脑上刷新二维码，或使用账号密码登录";
inline constexpr const char* kTooManyAttempts = "尝试次数过多，请 5 分钟后再试";
inline constexpr const char* kOriginUnavailable = "地址不可用";
inline constexpr const char* kLoopbackOrigin = "回环地址不能用于手机扫码，请开启局域网或外网连接";

// The origin a phone can be sent to: `url` must be an http or https URL with a host, without
// user name, password, query or fragment, and with an empty path or "/". Answers the scheme,
// "://" and the host with its port as written. Throws InvalidInput ("地址不可用", or the
// loopback text for 127.0.0.0/8, ::1, localhost and *.localhost).
std::string phone_origin(const Json& url);

class Pairing {
 public:
  // `origin_allowed` answers whether an origin is one of the gateway's allowed origins right now.
  Pairing(std::shared_ptr<Auth> auth, std::function<bool(const std::string&)> origin_allowed,
          const Clock& clock = Clock::system());
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // create {url} / revoke {id} / status {ids} or {id}. Throws InvalidInput with the user-facing
  // text on a bad request.
  Json control(const Json& request);

  // Trades a grant token for a login session. `origin` is the gateway origin the request came
  // through. Throws Refusal (invalid or used grant, too many attempts, IP not permitted).
  IssuedSession exchange(const Json& token, const std::string& origin, std::string_view ip,
                         std::string_view user_agent, const ClientAddress* client);

 private:
  struct Grant {
    std::string origin;
    std::string digest;  // SHA-256 of the token text, raw bytes
    double expires = 0;
    bool used = false;
  };
  std::string state_of(const std::string& id, double now) const;  // caller holds mutex_

  std::shared_ptr<Auth> auth_;
  std::function<bool(const std::string&)> origin_allowed_;
  const Clock& clock_;
  std::mutex mutex_;
  std::map<std::string, Grant> grants_;                     // id → grant
  std::map<std::string, std::vector<double>> attempts_;     // client IP → recent exchange times
};

}  // namespace pelorin::auth
