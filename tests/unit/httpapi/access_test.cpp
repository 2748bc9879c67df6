/*
 * Exercises PanelAccess, the panel's password and session store, against a JSON file in a
 * temporary directory and a clock the test moves by hand. Each test loads a store through the
 * fixture and drives it with Act calls naming an action ("setup", "login", "password", "logout").
 * It then reads the status, token and cookie flags of the AuthOutcome and checks tokens with
 * authenticated(). Persistence is tested by loading a second store from the same file, and rate
 * limiting and expiry by advancing now.
 */
#include "httpapi/access.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/random.h"

namespace dv::httpapi {
namespace {

using namespace std::chrono_literals;

class PanelAccessTest : public ::testing::Test {
 protected:
  // Each test gets its own directory, named from a random ID, so runs never share a password file;
  // TearDown removes it together with the file.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("dv-access-" + core::RandomID().substr(0, 12));
  std::filesystem::path file = dir / "web-access.json";
  // Fixed starting time returned by the clock lambda; tests advance it with Add, so attempt
  // refills and session expiry depend only on those steps.
  core::Time now = core::Time::FromUnix(1772355907);

  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Fewer derivation rounds than production where a test logs in dozens of times.
  std::shared_ptr<PanelAccess> Load(int iterations = kPasswordIterations) {
    // The clock lambda captures this, so a store that is already loaded still sees later changes
    // to now.
    auto a = PanelAccess::Load(
        file, plainlog::Logger::Discard(), [this] { return now; }, iterations);
    EXPECT_TRUE(a) << a.error().message();
    // On a load failure the expectation records the error text and the caller gets nullptr.
    return a.value_or(nullptr);
  }
};

TEST_F(PanelAccessTest, SetupLoginAndPersistence) {
  auto access = Load();
  EXPECT_FALSE(access->HasPassword());
  // Login before any password exists answers 401, the same status as a wrong password.
  EXPECT_EQ(access->Act("login", "whatever1", {}, {}).status, 401) << "no password yet";

  const AuthOutcome setup = access->Act("setup", "correct horse", {}, {});
  ASSERT_EQ(setup.status, 200) << setup.message;
  ASSERT_TRUE(setup.token);
  EXPECT_EQ(setup.token->size(), 64u);
  EXPECT_TRUE(access->authenticated(setup.token));
  // Once a password exists a second setup is refused with 409, so setup cannot overwrite it.
  EXPECT_EQ(access->Act("setup", "another one", {}, {}).status, 409);

  // The saved file must be readable and writable by its owner only; masking with perms::all limits
  // the comparison to permission bits.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto reloaded = Load();
  EXPECT_TRUE(reloaded->HasPassword());
  EXPECT_FALSE(reloaded->authenticated(setup.token)) << "sessions live in memory only";
  EXPECT_EQ(reloaded->Act("login", "correct horse", {}, {}).status, 200);
  EXPECT_EQ(reloaded->Act("login", "wrong horse", {}, {}).status, 401);
}

TEST_F(PanelAccessTest, PasswordLengthInCharacters) {
  auto access = Load();
  struct Case {
    std::string password;
    int status;
  };
  // Each appended three-byte sequence must count as one character: eight of them (24 bytes) pass
  // the 8-character minimum, while 65 of them exceed the 64-character maximum.
  std::string eight_cjk, sixty_four_cjk, sixty_five_cjk;
  for (int i = 0; i < 8; ++i) eight_cjk += "\xE5\xAF\x86";
  for (int i = 0; i < 64; ++i) sixty_four_cjk += "\xE5\xAF\x86";
  sixty_five_cjk = sixty_four_cjk + "\xE5\xAF\x86";
  // Cases run in order on one store; the three rejected ones leave it without a password, so the
  // final setup is the first to succeed.
  const Case cases[] = {{"1234567", 400}, {std::string(65, 'x'), 400}, {sixty_five_cjk, 400}, {eight_cjk, 200}};
  for (const auto& c : cases) {
    const auto out = access->Act("setup", c.password, {}, {});
    EXPECT_EQ(out.status, c.status) << c.password;
    if (out.status == 400) {
      EXPECT_EQ(out.message, "password must contain 8 to 64 characters");
    }
  }
  // A password change takes the new password first and the current one second; 64 characters are
  // accepted even though they take 192 bytes.
  EXPECT_EQ(access->Act("password", sixty_four_cjk, eight_cjk, {}).status, 200);
}

TEST_F(PanelAccessTest, AttemptBucket) {
  auto access = Load();
  ASSERT_EQ(access->Act("setup", "correct horse", {}, {}).status, 200);
  // Five failures use up the login allowance, so the sixth attempt is refused with 429 even with
  // the correct password.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(access->Act("login", "nope-nope", {}, {}).status, 401) << i;
  const AuthOutcome limited = access->Act("login", "correct horse", {}, {});
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.message, "too many login attempts; try again shortly");
  EXPECT_TRUE(limited.retry_after);
  // Three seconds restore one attempt: the next login succeeds and the one after it is limited
  // again.
  now = now.Add(3s);
  EXPECT_EQ(access->Act("login", "correct horse", {}, {}).status, 200) << "one token back after 3 s";
  EXPECT_EQ(access->Act("login", "correct horse", {}, {}).status, 429);
}

TEST_F(PanelAccessTest, SessionsExpireAreCappedAndEndWithAPasswordChange) {
  // 1000 derivation rounds, because this test logs in 65 times.
  auto access = Load(1000);
  const auto first = access->Act("setup", "correct horse", {}, {}).token;
  now = now.Add(1s);
  std::vector<std::optional<std::string>> tokens;
  for (int i = 0; i < 64; ++i) {
    // Waiting four seconds before each login keeps the attempt allowance from running out over 64
    // logins.
    now = now.Add(4s);  // keep the bucket filled
    const auto out = access->Act("login", "correct horse", {}, {});
    ASSERT_EQ(out.status, 200);
    tokens.push_back(out.token);
  }
  EXPECT_FALSE(access->authenticated(first)) << "the 65th session evicts the oldest";
  EXPECT_TRUE(access->authenticated(tokens.front()));

  // Arguments are the new password, the current password and the caller's token; the change ends
  // the caller's session too and returns a fresh token.
  const auto changed = access->Act("password", "battery staple", "correct horse", tokens.back());
  ASSERT_EQ(changed.status, 200);
  EXPECT_FALSE(access->authenticated(tokens.back()));
  EXPECT_TRUE(access->authenticated(changed.token));

  // 24 hours after it was issued the new token no longer authenticates; a malformed 63-character
  // token is rejected as well.
  now = now.Add(24h);
  EXPECT_FALSE(access->authenticated(changed.token));
  EXPECT_FALSE(access->authenticated(std::string(63, 'a')));
}

TEST_F(PanelAccessTest, LogoutForgetsTheSession) {
  auto access = Load();
  const auto token = access->Act("setup", "correct horse", {}, {}).token;
  // Logout needs only the token, and its outcome tells the caller to clear the cookie.
  const auto out = access->Act("logout", {}, {}, token);
  EXPECT_TRUE(out.clear_cookie);
  EXPECT_FALSE(out.authenticated);
  EXPECT_FALSE(access->authenticated(token));
}

TEST_F(PanelAccessTest, LoadErrors) {
  // The JSON parses, but its salt and hash fail validation, which gives a fixed message; the file
  // first gets owner read/write permissions like a saved one.
  std::ofstream(file) << R"({"salt":"zz","hash":"00"})";
  std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto bad = PanelAccess::Load(file, plainlog::Logger::Discard());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid panel password configuration");
  // Text that is not JSON yields an error prefixed with "load panel password: ".
  std::ofstream(file) << "{not json";
  auto broken = PanelAccess::Load(file, plainlog::Logger::Discard());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("load panel password: ")) << broken.error().message();
}

TEST(Cookies, Attributes) {
  // Max-Age 86400 seconds equals the 24-hour session lifetime tested above, and Secure appears
  // only when the flag is true.
  EXPECT_EQ(SessionCookie("abc", false), "deskvigil_panel=abc; Path=/; Max-Age=86400; HttpOnly; SameSite=Strict");
  EXPECT_EQ(SessionCookie("abc", true),
            "deskvigil_panel=abc; Path=/; Max-Age=86400; HttpOnly; Secure; SameSite=Strict");
  EXPECT_EQ(LogoutCookie(false), "deskvigil_panel=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
}

}  // namespace
}  // namespace dv::httpapi
