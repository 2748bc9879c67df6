/*
 * Guards the panel password and the login sessions behind one mutex. Load reads the salted hash
 * from the private file. Act runs logout, setup, login and password changes: login and password
 * changes first pass the shared attempt bucket and the PBKDF2 comparison, and every action but
 * logout ends in openSessionLocked. Sessions are keyed by the SHA-256 of their token, never by the
 * token itself, and authenticated looks a cookie up the same way.
 */
#include "httpapi/access.h"

#include <algorithm>

#include "core/text.h"
#include "crypto/crypto.h"
#include "securestore/securestore.h"

namespace dv::httpapi {
namespace {

// The attempt limiter allows at most five tries in a burst, then one more for every three seconds
// that pass.
constexpr double kBucketSize = 5;
constexpr double kRefillSeconds = 3;
constexpr auto kSessionLifetime = std::chrono::hours(24);

// Accepts exactly 64 hex digits, in either case, and yields 32 bytes; any other length or
// character gives nullopt.
std::optional<std::vector<std::uint8_t>> HexDecode32(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  std::vector<std::uint8_t> out(32);
  for (std::size_t i = 0; i < 32; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

AuthOutcome Refuse(int status, std::string message) {
  AuthOutcome out;
  out.status = status;
  out.message = std::move(message);
  return out;
}

std::size_t CodePoints(std::string_view text) {
  std::size_t n = 0;
  // Counts UTF-8 code points rather than bytes, so a two-byte "é" counts once.
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += core::DecodeRune(text, pos).size;
  return n;
}

}  // namespace

std::string SessionCookie(std::string_view token, bool secure) {
  return fmt::format(
      "{}={}; Path=/; Max-Age=86400; HttpOnly; {}SameSite=Strict", kSessionCookie, token, secure ? "Secure; " : "");
}

std::string LogoutCookie(bool secure) {
  return fmt::format("{}=; Path=/; Max-Age=0; HttpOnly; {}SameSite=Strict", kSessionCookie, secure ? "Secure; " : "");
}

PanelAccess::PanelAccess(std::filesystem::path path, plainlog::Logger logger, Clock clock, int iterations)
    : path_(std::move(path)), now_(std::move(clock)), logger_(std::move(logger)), iterations_(iterations) {
  // The bucket starts full (attempts_ is 5) and refills from the moment of construction.
  refilled_ = now_();
}

Result<std::shared_ptr<PanelAccess>> PanelAccess::Load(std::filesystem::path path,
                                                       plainlog::Logger logger,
                                                       Clock clock,
                                                       int iterations) {
  std::shared_ptr<PanelAccess> access(new PanelAccess(path, std::move(logger), std::move(clock), iterations));
  core::Json doc;
  if (auto r = securestore::Read(path, doc); !r) {
    // A missing file is not an error: the panel starts without a password, and setup is allowed.
    if (securestore::IsNotExist(r.error())) return access;
    return Fail(r.error().Wrap("load panel password"));
  }
  auto c = core::ReadRecord<Credential>(doc);
  // Both fields must decode to 32 bytes, so a damaged file fails at load rather than at every
  // login.
  if (!c || !HexDecode32(c->salt) || !HexDecode32(c->hash)) return Fail("invalid panel password configuration");
  access->credential_ = std::move(*c);
  return access;
}

bool PanelAccess::HasPassword() const {
  std::lock_guard lock(mu_);
  return credential_.has_value();
}

bool PanelAccess::authenticated(const std::optional<std::string>& cookie) const {
  // Issued tokens are always 64 hex characters, so a cookie of any other length is refused before
  // it is hashed.
  if (!cookie || cookie->size() != 64) return false;
  const Digest digest = crypto::SHA256(core::AsBytes(*cookie));
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(digest);
  if (it != sessions_.end() && now_() < it->second) return true;
  // An expired entry is removed when it is looked up; sessions_ is mutable, so this const method
  // can do that.
  if (it != sessions_.end()) sessions_.erase(it);
  return false;
}

bool PanelAccess::allowAttemptLocked() {
  const core::Time now = now_();
  const double elapsed = std::chrono::duration<double>(now.Sub(refilled_)).count();
  // Example: after five failed tries the bucket is at 0; six seconds later it refills to 2 before
  // this attempt takes one. Negative elapsed time from a clock stepping back adds nothing.
  attempts_ = std::min(kBucketSize, attempts_ + std::max(0.0, elapsed) / kRefillSeconds);
  refilled_ = now;
  if (attempts_ < 1) return false;
  attempts_ -= 1;
  return true;
}

bool PanelAccess::matchesLocked(std::string_view password) const {
  if (!credential_) return false;
  const auto salt = HexDecode32(credential_->salt);
  const auto want = HexDecode32(credential_->hash);
  if (!salt || !want) return false;
  // The candidate is hashed with the stored salt and the same iteration count, then compared in
  // constant time.
  const auto got = crypto::PBKDF2SHA256(core::AsBytes(password), *salt, iterations_, 32);
  return crypto::ConstantTimeEqual(got, *want);
}

AuthOutcome PanelAccess::openSessionLocked() {
  std::array<std::uint8_t, 32> raw;
  if (!crypto::RandomBytes(raw)) return Refuse(500, "could not create login session");
  const std::string token = core::HexEncode(raw);
  const core::Time now = now_();
  // Expired sessions are dropped first, so eviction happens only when 64 live sessions remain; the
  // one that expires soonest is removed.
  std::erase_if(sessions_, [&](const auto& s) { return !(now < s.second); });
  if (sessions_.size() >= kMaxLoginSessions) {
    sessions_.erase(std::min_element(
        sessions_.begin(), sessions_.end(), [](const auto& a, const auto& b) { return a.second < b.second; }));
  }
  // Only the token's digest is kept, matching the lookup in authenticated; the token itself goes
  // out in the cookie.
  sessions_[crypto::SHA256(core::AsBytes(token))] = now.Add(kSessionLifetime);
  AuthOutcome out;
  out.authenticated = true;
  out.token = token;
  return out;
}

AuthOutcome PanelAccess::Act(std::string_view action,
                             const std::optional<std::string>& password,
                             const std::optional<std::string>& current_password,
                             const std::optional<std::string>& cookie) {
  std::lock_guard lock(mu_);
  if (action == "logout") {
    // Logout needs no live session: the digest of whatever cookie came is erased, and the cookie
    // is cleared in every case.
    if (cookie) sessions_.erase(crypto::SHA256(core::AsBytes(*cookie)));
    AuthOutcome out;
    out.clear_cookie = true;
    return out;
  }
  if (action == "setup" && credential_) return Refuse(409, "password already set");
  if (action == "login" || action == "password") {
    // Login and password changes each spend an attempt, whether or not the password turns out to
    // be right.
    if (!allowAttemptLocked()) {
      AuthOutcome out = Refuse(429, "too many login attempts; try again shortly");
      out.retry_after = true;
      return out;
    }
    const std::string& given = action == "login" ? password.value_or("") : current_password.value_or("");
    if (!credential_ || !matchesLocked(given)) return Refuse(401, "incorrect password");
  }
  if (action == "setup" || action == "password") {
    const std::string& fresh = password.value_or("");
    const std::size_t length = CodePoints(fresh);
    // Length is measured in code points. Example: "ééééé" is 10 bytes but 5 code points, so it is
    // refused as too short.
    if (length < 8 || length > 64) return Refuse(400, "password must contain 8 to 64 characters");
    std::array<std::uint8_t, 32> salt;
    if (!crypto::RandomBytes(salt)) return Refuse(500, "could not generate password salt");
    const auto hash = crypto::PBKDF2SHA256(core::AsBytes(fresh), salt, iterations_, 32);
    if (hash.size() != 32) return Refuse(500, "could not hash password");
    Credential next{core::HexEncode(salt), core::HexEncode(hash)};
    // The file is written before memory changes, so on failure the old credential and sessions
    // stay as they were.
    if (auto r = securestore::Write(path_, core::ToJSON(next)); !r) {
      logger_.Error("panel password save failed", {{"error", r.error()}});
      return Refuse(500, "could not save password");
    }
    credential_ = std::move(next);
    // Setting or changing the password ends every existing session; the caller gets the fresh one
    // opened below.
    sessions_.clear();
    logger_.Info("panel password configured");
  }
  return openSessionLocked();
}

}  // namespace dv::httpapi
