// PanelAccess: the one panel password (a salted PBKDF2 hash in a private file)
// and the live login sessions (in memory only), with one attempt limiter for
// the whole daemon. It outlives in-place restarts of the serving part.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/record.h"
#include "core/time.h"
#include "plainlog/log.h"

namespace dv::httpapi {

inline constexpr std::string_view kSessionCookie = "deskvigil_panel";
inline constexpr int kPasswordIterations = 600'000;
inline constexpr std::size_t kMaxLoginSessions = 64;

// The answer to one auth action.
struct AuthOutcome {
  int status = 200;
  std::string message;  // the error text, when status is not 200
  bool authenticated = false;
  std::optional<std::string> token;  // a new session token to set as cookie
  bool clear_cookie = false;
  bool retry_after = false;
};

class PanelAccess {
 public:
  using Clock = std::function<core::Time()>;

  // A missing file gives no password. Errors: "load panel password: <reason>",
  // "invalid panel password configuration".
  // `iterations` stays at its default outside tests: files written by one build
  // must verify in every other.
  static Result<std::shared_ptr<PanelAccess>> Load(std::filesystem::path path,
                                                   plainlog::Logger logger,
                                                   Clock clock = core::Time::Now,
                                                   int iterations = kPasswordIterations);

  bool HasPassword() const;
  // Whether `cookie` (the session cookie's value) names a live session; an
  // expired one is forgotten.
  bool authenticated(const std::optional<std::string>& cookie) const;

  // The work of "setup", "login", "password" and "logout" once the request has
  // passed its guards. `cookie` is the caller's session cookie.
  AuthOutcome Act(std::string_view action,
                  const std::optional<std::string>& password,
                  const std::optional<std::string>& current_password,
                  const std::optional<std::string>& cookie);

 private:
  using Digest = std::array<std::uint8_t, 32>;
  // The contents of the password file.
  struct Credential {
    std::string salt;  // hex
    std::string hash;  // hex

    friend constexpr auto RecordOf(std::type_identity<Credential>) {
      return core::Describe(
          "an object", core::Field{"salt", &Credential::salt}, core::Field{"hash", &Credential::hash});
    }
  };

  PanelAccess(std::filesystem::path path, plainlog::Logger logger, Clock clock, int iterations);
  bool allowAttemptLocked();
  bool matchesLocked(std::string_view password) const;
  AuthOutcome openSessionLocked();

  mutable std::mutex mu_;
  std::filesystem::path path_;
  std::optional<Credential> credential_;
  mutable std::map<Digest, core::Time> sessions_;
  double attempts_ = 5;
  core::Time refilled_;
  Clock now_;
  plainlog::Logger logger_;
  int iterations_;
};

// "deskvigil_panel=<token>; Path=/; Max-Age=86400; HttpOnly; [Secure; ]SameSite=Strict"
std::string SessionCookie(std::string_view token, bool secure);
std::string LogoutCookie(bool secure);

}  // namespace dv::httpapi
