// Sign-in, status, restart and logout through the real command side
// (tools/orvex-cmd). The desktop's default browser is the browser stand-in,
// registered for http with GIO the way a desktop registers one.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/child_pipes.hpp"
#include "support/oidc_provider.hpp"
#include "support/support.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;

// Drives the sign-in commands through the real command program: run() feeds request lines to a
// fresh process and collects its answer lines, while the provider and the temporary folder outlive
// each process. A sign-in passes from one run to the next through the files in that folder, so a
// second run stands for a restart. The constructor has to place the desktop entry and the handler
// list before the first run, because the child finds its browser through them.
class SignInCommands : public ::testing::Test {
 protected:
  SignInCommands() {
    test::write_file(dir_.path() / "data" / "applications" / "orvex-test-browser.desktop",
                     "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + test::test_browser_path() +
                         " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
    // The file name on the right must match the entry written above, or the scheme has no default
    // handler.
    test::write_file(dir_.path() / "config" / "mimeapps.list",
                     "[Default Applications]\nx-scheme-handler/http=orvex-test-browser.desktop\n"
                     "x-scheme-handler/https=orvex-test-browser.desktop\n");
  }

  // One run of the command side: each request answered before the next.
  std::vector<std::string> run(const std::vector<std::string>& requests) {
    std::string input;
    for (auto& r : requests) input += r + "\n";
    test::EnvChanges env = {{"APPDATA", dir_.path().string()},
                            {"HOME", (dir_.path() / "home").string()},
                            {"XDG_DATA_HOME", (dir_.path() / "data").string()},
                            {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
                            {"XDG_DATA_DIRS", (dir_.path() / "none").string()},
                            {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                            {"ORVEX_AUTH_BASE_URL", provider_.base_url()},
                            {"ORVEX_TEST_BROWSER_OUT", (dir_.path() / "browser.txt").string()},
                            {"ORVEX_LOG", "trace"}};
    auto result = test::run_captured({test::orvex_cmd_path(), "--serial"}, env, input, 120000);
    EXPECT_EQ(result.status, 0) << result.err;
    logs_ += result.err;
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Only text ended by a newline counts as a line: "a\nb" yields just "a". An answer cut short
    // therefore fails the size checks of the tests.
    for (std::size_t nl; (nl = result.out.find('\n', start)) != std::string::npos; start = nl + 1)
      lines.push_back(result.out.substr(start, nl - start));
    outputs_ += result.out;
    return lines;
  }

  test::TempDir dir_;
  test::TestOidcProvider provider_;
  std::string logs_;
  std::string outputs_;
};

TEST_F(SignInCommands, SignInSurvivesARestartUntilLogout) {
  const std::string user =
      R"({"sub":"user-1","email":"ada@example.org","name":"Ada","preferred_username":"ada"})";
  auto first = run({R"({"cmd":"auth_status"})", R"({"cmd":"auth_login"})", R"({"cmd":"auth_status"})"});
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], R"({"cmd":"auth_status","ok":{"logged_in":false,"user":null}})");
  EXPECT_EQ(first[1], R"({"cmd":"auth_login","ok":{"logged_in":true,"user":)" + user + "}}");
  EXPECT_EQ(first[2], R"({"cmd":"auth_status","ok":{"logged_in":true,"user":)" + user + "}}");
  EXPECT_NE(test::read_file(dir_.path() / "browser.txt").find("Login successful"), std::string::npos);
  fs::path auth_json = dir_.path() / "orvex" / "auth.json";
  ASSERT_TRUE(fs::exists(auth_json));
  EXPECT_EQ(test::file_mode(auth_json), 0600u);

  // The next start signs in from the file alone.
  std::size_t before = provider_.requests().size();
  auto second = run({R"({"cmd":"auth_status"})"});
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0], R"({"cmd":"auth_status","ok":{"logged_in":true,"user":)" + user + "}}");
  // An unchanged request count shows that a restart asks the provider nothing, not even for a
  // fresh access token.
  EXPECT_EQ(provider_.requests().size(), before);

  auto third = run({R"({"cmd":"auth_logout"})", R"({"cmd":"auth_status"})"});
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0], R"({"cmd":"auth_logout","ok":null})");
  EXPECT_EQ(third[1], R"({"cmd":"auth_status","ok":{"logged_in":false,"user":null}})");
  auto logout = provider_.requests_to("logout");
  ASSERT_EQ(logout.size(), 1u);
  // The token is RT+/=refresh. In the form body + becomes %2B, / becomes %2F and = becomes %3D; a
  // bare + would be decoded as a space.
  EXPECT_EQ(logout[0].body, "client_id=orvex&refresh_token=RT%2B%2F%3Drefresh");
  EXPECT_FALSE(fs::exists(auth_json));

  // One more process shows that the sign-out did not live only in the memory of the third.
  auto fourth = run({R"({"cmd":"auth_status"})"});
  ASSERT_EQ(fourth.size(), 1u);
  EXPECT_EQ(fourth[0], R"({"cmd":"auth_status","ok":{"logged_in":false,"user":null}})");

  // No token in any answer or log line, with every level on.
  for (const auto& token : provider_.issued_tokens()) {
    EXPECT_EQ(outputs_.find(token), std::string::npos) << token;
    EXPECT_EQ(logs_.find(token), std::string::npos) << token;
  }
}

TEST_F(SignInCommands, AFailedSignInAnswersItsTextAndWritesNothing) {
  test::ProviderScript script;
  script.token_error = true;
  provider_.set_script(script);
  auto lines = run({R"({"cmd":"auth_login","id":1})", R"({"cmd":"auth_status"})"});
  ASSERT_EQ(lines.size(), 2u);
  // The id of the request comes back ahead of its cmd. The provider's JSON body is carried as text
  // inside the error, so its quotes arrive escaped.
  EXPECT_EQ(lines[0], R"({"id":1,"cmd":"auth_login","error":"token exchange failed: {\"error\":\"server_error\"}"})");
  EXPECT_EQ(lines[1], R"({"cmd":"auth_status","ok":{"logged_in":false,"user":null}})");
  EXPECT_FALSE(fs::exists(dir_.path() / "orvex" / "auth.json"));
}

}  // namespace
}  // namespace orvex
