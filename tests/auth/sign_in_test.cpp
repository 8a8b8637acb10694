// The sign-in flow and the logout against the test provider, with the real
// client, the real loopback listener and the browser stand-in.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include <chrono>
#include <filesystem>
#include <thread>

#include "auth/callback_listener.hpp"
#include "auth_fixture.hpp"
#include "platform/sys/fd_io.hpp"
#include "support/log_capture.hpp"
#include "support/loopback.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs whole sign-ins and logouts in one process: the flow hands an address to an opener, waits on
// a loopback port for the callback, trades the code for tokens, fetches the user and then updates
// the session and the file. Tests steer it from two sides, with the provider script set beforehand
// and with the opener they pass in. pages() joins the browser threads, so page text is read
// through it once the flow has returned. The CallbackListener tests use the listener without the
// flow and talk to it over raw sockets.
class SignIn : public test::AuthFixture {
 protected:
  fs::path auth_json() const { return dir_.path() / "orvex" / "auth.json"; }
  // Looks for the tokens issued so far, so it has to run after the flow; before the first sign-in
  // it would check nothing.
  void expect_no_secret_in(const std::string& text) {
    for (const auto& token : provider_.issued_tokens()) EXPECT_EQ(text.find(token), std::string::npos) << text;
  }
};

TEST_F(SignIn, SignsInStoresTheSessionAndShowsTheSuccessPage) {
  test::LogCapture log;
  auto status = run_login_flow(*auth_, browser());
  ASSERT_TRUE(status.ok()) << status.message();
  std::string answer = auth_status_json(*status);
  EXPECT_EQ(answer,
            R"({"logged_in":true,"user":{"sub":"user-1","email":"ada@example.org","name":"Ada","preferred_username":"ada"}})");

  AuthSession session = auth_->session->snapshot();
  EXPECT_EQ(session.user, status->user);
  // The token must arrive unchanged. Form decoding it by mistake would turn its + into a space.
  EXPECT_EQ(session.refresh_token, "RT+/=refresh");
  ASSERT_TRUE(session.access_token);
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // "begins with".
  EXPECT_EQ(session.access_token->rfind("AT-", 0), 0u);
  auto loaded = load_stored_auth();
  ASSERT_TRUE(loaded);
  // The stored record has a user and a refresh token but no place for the access token, which
  // lives in memory only.
  EXPECT_EQ(loaded->stored, (StoredAuth{*status->user, "RT+/=refresh"}));

  auto shown = pages();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind("200\n", 0), 0u) << shown[0];
  EXPECT_NE(shown[0].find("Login successful"), std::string::npos);

  // The token request carried the PKCE verifier and the same redirect address.
  auto token = provider_.requests_to("token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].headers["content-type"], "application/x-www-form-urlencoded");
  // The port changes from run to run, so the comparison stops right before it and the next check
  // picks up at the path behind it.
  EXPECT_EQ(token[0].body.rfind("grant_type=authorization_code&client_id=orvex&code=code-1&redirect_uri=http%3A%2F%2F127.0.0.1%3A", 0), 0u);
  EXPECT_NE(token[0].body.find("%2Fcallback&code_verifier="), std::string::npos);

  for (const auto& line : log.lines()) expect_no_secret_in(line);
  expect_no_secret_in(answer);
}

// Each failure names its reason to the page and to the browser, and leaves
// the session and an earlier auth.json as they were.
TEST_F(SignIn, FailuresLeaveTheSignInAsItWas) {
  StoredAuth earlier{AuthUser{"earlier", std::nullopt, std::nullopt, std::nullopt}, "earlier-token"};
  ASSERT_TRUE(save_stored_auth(earlier).ok());
  std::string earlier_text = test::read_file(auth_json());
  // Saving is given no session, so memory is set by hand to match the file. The access token stays
  // empty, which lets the loop notice one that a failed flow leaves behind.
  auth_->session->write([&](AuthSession& s) {
    s.user = earlier.user;
    s.refresh_token = earlier.refresh_token;
  });

  struct Case {
    const char* name;
    test::ProviderScript script;
    std::string error;
  };
  // Starts each script from the defaults, so nothing set for one case carries over into the next.
  auto with = [](auto set) {
    test::ProviderScript s;
    set(s);
    return s;
  };
  std::vector<Case> cases = {
      {"error redirect", with([](auto& s) { s.error_redirect = true; }), "no code in callback"},
      {"wrong verifier", with([](auto& s) { s.tamper_challenge = true; }),
       R"(token exchange failed: {"error":"invalid_pkce"})"},
      {"token error", with([](auto& s) { s.token_error = true; }), R"(token exchange failed: {"error":"server_error"})"},
      {"userinfo 401", with([](auto& s) { s.userinfo_unauthorized = true; }),
       "user information request failed with HTTP status 401"},
      {"userinfo without sub", with([](auto& s) { s.userinfo_body = R"({"email":"x"})"; }),
       "error decoding response body: missing field `sub`"},
      {"deep token answer",
       with([](auto& s) { s.token_body = R"({"access_token":"a","x":)" + std::string(60000, '[') + "}"; }),
       "error decoding response body: nested deeper than 512 levels"},
      {"huge user information", with([](auto& s) { s.userinfo_body = std::string(std::size_t{3} << 20, ' '); }),
       "the answer is larger than 1 MiB"},
      {"huge token answer of unannounced length", with([](auto& s) {
         // With no length announced, the client cannot refuse from the headers and has to count
         // while it receives: 3 MiB arrive against a limit of 1 MiB.
         s.unannounced_length = true;
         s.token_body = R"({"access_token":")" + std::string(std::size_t{3} << 20, 'a') + R"("})";
       }),
       "the answer is larger than 1 MiB"},
  };
  for (auto& c : cases) {
    provider_.set_script(c.script);
    auto status = run_login_flow(*auth_, browser());
    ASSERT_FALSE(status.ok()) << c.name;
    // The client's own errors include the request address, whose port varies, so only the two ends
    // of the message are compared.
    if (c.error.starts_with("the answer"))
      EXPECT_TRUE(status.message().starts_with("error sending request for url (") &&
                  status.message().ends_with("): " + c.error))
          << c.name << ": " << status.message();
    else
      EXPECT_EQ(status.message(), c.error) << c.name;
    // Pages pile up over the loop. The join inside pages() makes sure the last one belongs to this
    // flow.
    auto page = pages().back();
    EXPECT_EQ(page.rfind("400\n", 0), 0u) << c.name << ": " << page;
    EXPECT_EQ(page.find("Login successful"), std::string::npos) << c.name;
    EXPECT_NE(page.find("Login failed"), std::string::npos) << c.name;

    AuthSession session = auth_->session->snapshot();
    EXPECT_EQ(session.user, earlier.user) << c.name;
    EXPECT_EQ(session.refresh_token, earlier.refresh_token) << c.name;
    // Some cases, such as the 401 on user information, fail after the tokens have arrived. Even
    // then the new access token must not reach the session.
    EXPECT_FALSE(session.access_token) << c.name;
    EXPECT_EQ(test::read_file(auth_json()), earlier_text) << c.name;
  }
}

// After a sign-in a restart shows its user, or nobody when the provider sent
// no refresh token: never the user of an earlier sign-in.
TEST_F(SignIn, ARestartShowsTheLatestSignInOrNobody) {
  struct Case {
    const char* name;
    bool earlier_file;
    bool refresh_token;
  };
  const Case cases[] = {
      {"no refresh token over an earlier sign-in", true, false},
      {"no refresh token, nothing stored", false, false},
      {"refresh token over an earlier sign-in", true, true},
  };
  for (const auto& c : cases) {
    std::error_code ignored;
    // Clears what an earlier case may have left, so that each case alone decides whether a file
    // exists. The error code keeps a missing file from throwing.
    fs::remove(auth_json(), ignored);
    if (c.earlier_file) {
      ASSERT_TRUE(save_stored_auth(StoredAuth{AuthUser{"earlier", {}, {}, {}}, "earlier-token"}).ok());
    }
    test::ProviderScript script;
    script.no_refresh_token = !c.refresh_token;
    provider_.set_script(script);
    auto status = run_login_flow(*auth_, browser());
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.message();
    AuthSession session = auth_->session->snapshot();
    EXPECT_EQ(session.user->sub, "user-1") << c.name;
    // Without a refresh token the user is still signed in, but only for as long as this process
    // keeps the session.
    EXPECT_EQ(session.refresh_token.has_value(), c.refresh_token) << c.name;
    EXPECT_TRUE(session.access_token) << c.name;

    AuthSession restarted = load_auth_at_startup();
    if (c.refresh_token) {
      ASSERT_TRUE(restarted.user) << c.name;
      EXPECT_EQ(restarted.user->sub, "user-1") << c.name;
      EXPECT_EQ(restarted.refresh_token, "RT+/=refresh") << c.name;
    } else {
      EXPECT_FALSE(restarted.user) << c.name;
      EXPECT_FALSE(restarted.refresh_token) << c.name;
      // The earlier file has to go as well. If it stayed, the next start would show "earlier"
      // although user-1 signed in last.
      EXPECT_FALSE(fs::exists(auth_json())) << c.name;
    }
  }
}

TEST_F(SignIn, AProviderThatNeverAnswersEndsWithinTheClientsLimit) {
  test::ProviderScript script;
  script.hang_token = true;
  provider_.set_script(script);
  auto start = std::chrono::steady_clock::now();
  auto status = run_login_flow(*auth_, browser());
  ASSERT_FALSE(status.ok());
  // The fixture gives the client limits of 2 and 3 seconds, so 20 leaves room for a slow machine
  // and still tells a request that ended from one that hangs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_NE(status.message().find("/token"), std::string::npos) << status.message();
  EXPECT_NE(status.message().find("timed out"), std::string::npos) << status.message();
  EXPECT_FALSE(auth_->session->snapshot().user);
  EXPECT_FALSE(fs::exists(auth_json()));
  EXPECT_NE(pages().back().find("Login failed"), std::string::npos);
}

TEST_F(SignIn, ACallbackThatNeverComesTimesOutAndClosesThePort) {
  auth_->callback_limit = 300ms;
  std::uint16_t port = 0;
  auto status = run_login_flow(*auth_, [&](const std::string& url) -> Result<void> {
    auto at = url.find("127.0.0.1%3A");
    port = static_cast<std::uint16_t>(std::stoi(url.substr(at + 12)));
    // Reports success without visiting the address, so the flow is left waiting for a callback.
    return success();
  });
  ASSERT_FALSE(status.ok());
  // The text is fixed and does not follow callback_limit, which is 300 ms here.
  EXPECT_EQ(status.message(), "login timed out after 5 minutes");
  ASSERT_NE(port, 0);
  EXPECT_FALSE(test::connect_loopback(port).valid());
  EXPECT_FALSE(fs::exists(auth_json()));
}

// Connections that never finish a request, and a callback with another
// state (from any local process), neither end nor block the sign-in: the
// browser's own callback still gets through and signs in.
TEST_F(SignIn, IdleAndWrongStateConnectionsDoNotStopTheSignIn) {
  // Holds the sockets open until the test ends. If they were dropped inside the loop they would
  // close at once and no longer count as idle connections.
  std::vector<platform::sys::UniqueFd> idle;
  std::string stray_answer;
  UrlOpener open = browser();
  std::thread local_process;
  // The idle connections and the stray callback come first; the browser is
  // opened once the stray callback has been answered.
  auto status = run_login_flow(*auth_, [&](const std::string& url) -> Result<void> {
    // The opener must return quickly, because the flow that called it is also the one that answers
    // the stray request; waiting for that answer here could block both. The address is copied, as
    // the thread may outlive the argument.
    local_process = std::thread([&, url] {
      auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.find("127.0.0.1%3A") + 12)));
      for (int i = 0; i < 40; ++i) idle.push_back(test::connect_loopback(port));
      auto stray = test::connect_loopback(port);
      std::string request = "GET /callback?code=stolen&state=guess HTTP/1.1\r\nHost: x\r\n\r\n";
      EXPECT_TRUE(platform::sys::send_all(stray.get(), request.data(), request.size()).ok());
      // Bounds the wait for the answer. Otherwise an unanswered stray request would keep this
      // thread, and with it the join below, from ever ending.
      timeval limit{10, 0};
      ::setsockopt(stray.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      char buf[4096];
      // Ends when the listener closes the connection, or with an error once the limit is reached.
      for (ssize_t n; (n = ::recv(stray.get(), buf, sizeof buf, 0)) > 0;)
        stray_answer.append(buf, static_cast<std::size_t>(n));
      (void)open(url);
    });
    return success();
  });
  // The thread fills stray_answer and starts the browser, so it has to finish before either result
  // is read.
  local_process.join();
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(status->user->sub, "user-1");
  EXPECT_EQ(stray_answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << stray_answer;
  EXPECT_NE(stray_answer.find("CSRF state mismatch"), std::string::npos) << stray_answer;
  EXPECT_EQ(pages().back().rfind("200\n", 0), 0u);
  // One exchange in total, and without the stray code: a callback with a foreign state never gets
  // as far as the provider.
  ASSERT_EQ(provider_.requests_to("token").size(), 1u);
  EXPECT_EQ(provider_.requests_to("token")[0].body.find("stolen"), std::string::npos);
}

// A callback with the wrong state is turned away with 400 and the flow goes
// on waiting, here until its limit: the earlier sign-in stays.
TEST_F(SignIn, AWrongStateCallbackIsRefusedAndTheWaitGoesOn) {
  // The whole limit is waited out, as no valid callback comes. It still has to be long enough for
  // the browser to fetch its refusal.
  auth_->callback_limit = 2s;
  test::ProviderScript script;
  script.wrong_state = true;
  provider_.set_script(script);
  auto status = run_login_flow(*auth_, browser());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "login timed out after 5 minutes");
  auto page = pages().back();
  EXPECT_EQ(page.rfind("400\n", 0), 0u) << page;
  EXPECT_NE(page.find("Login failed: CSRF state mismatch"), std::string::npos) << page;
  // The state is compared before the code is used, so no token request goes out.
  EXPECT_TRUE(provider_.requests_to("token").empty());
  EXPECT_FALSE(auth_->session->snapshot().user);
}

TEST_F(SignIn, TwoSignInsAtOnceRunSeparateFlows) {
  std::vector<std::uint16_t> ports;
  std::mutex mutex;
  UrlOpener open = browser();
  auto opener = [&](const std::string& url) {
    {
      // Both flows call the opener from their own threads, so the list needs a lock. browser()
      // takes a lock of its own, and the call to it stays outside this one.
      std::lock_guard lock(mutex);
      ports.push_back(static_cast<std::uint16_t>(std::stoi(url.substr(url.find("127.0.0.1%3A") + 12))));
    }
    return open(url);
  };
  // The empty failures only hold the place until the flows assign their results; a flow that did
  // not would fail the checks below.
  Result<AuthStatus> first = fail(""), second = fail("");
  std::thread other([&] { second = run_login_flow(*auth_, opener); });
  first = run_login_flow(*auth_, opener);
  other.join();
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_TRUE(second.ok()) << second.message();
  ASSERT_EQ(ports.size(), 2u);
  // Each flow listens on a port of its own, which keeps one from receiving the callback meant for
  // the other.
  EXPECT_NE(ports[0], ports[1]);
  EXPECT_EQ(provider_.requests_to("token").size(), 2u);
  auto session = auth_->session->snapshot();
  EXPECT_EQ(session.user->sub, "user-1");
  EXPECT_EQ(pages().size(), 2u);
}

TEST_F(SignIn, OpenerAndProviderSettingFailuresAreNamed) {
  auto status = run_login_flow(*auth_, [](const std::string&) -> Result<void> { return fail("no handler for http"); });
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), "could not open browser: no handler for http");

  auth_->provider.reset();
  auth_->provider_problem = "sign-in is not configured: ORVEX_AUTH_BASE_URL is not set";
  status = run_login_flow(*auth_, browser());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.message(), auth_->provider_problem);
  // Covers both halves: in the first no browser ever followed the address, in the second the flow
  // ended before opening one.
  EXPECT_TRUE(provider_.requests().empty());
}

// A stray local connection that sends nothing, a request for another path
// and a request line that arrives in pieces do not end the wait.
TEST(CallbackListener, ServesOtherConnectionsUntilTheCallbackArrives) {
  auto listener = CallbackListener::open();
  ASSERT_TRUE(listener.ok()) << listener.message();
  std::uint16_t port = (*listener)->port();
  ASSERT_NE(port, 0);

  auto send = [](const platform::sys::UniqueFd& fd, std::string_view text) {
    ASSERT_TRUE(platform::sys::send_all(fd.get(), text.data(), text.size()).ok());
  };
  // Returns only when the listener closes or the connection fails, so a finished read also shows
  // that the listener did not keep the connection open.
  auto read_all = [](const platform::sys::UniqueFd& fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  };
  std::string other_answer, long_answer, callback_answer;
  std::thread client([&] {
    // Stays open to the end of the client thread, so the other connections are served beside one
    // that is silent.
    auto idle = test::connect_loopback(port);
    auto other = test::connect_loopback(port);
    send(other, "GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n");
    other_answer = read_all(other);
    auto too_long = test::connect_loopback(port);
    // More than 9000 characters without a line end: the listener has to refuse by length instead
    // of waiting for the rest.
    send(too_long, "GET /callback?code=" + std::string(9000, 'a'));
    long_answer = read_all(too_long);
    auto callback = test::connect_loopback(port);
    // The break falls inside the word state. A listener that judged each read by itself would find
    // no state here; the pause makes it likely that the pieces arrive apart.
    send(callback, "GET /callback?code=c%2B1&st");
    std::this_thread::sleep_for(100ms);
    send(callback, "ate=s+1 HTTP/1.1\r\nHost: x\r\n\r\n");
    callback_answer = read_all(callback);
  });
  // The expected state is given decoded: s+1 on the wire becomes "s 1" before the comparison, just
  // as c%2B1 becomes c+1.
  auto params = (*listener)->wait(10s, "s 1");
  ASSERT_TRUE(params.ok()) << params.message();
  EXPECT_EQ(*params, (std::map<std::string, std::string>{{"code", "c+1"}, {"state", "s 1"}}));
  (*listener)->answer(login_success_response());
  client.join();
  EXPECT_EQ(other_answer.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << other_answer;
  EXPECT_EQ(long_answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << long_answer;
  EXPECT_EQ(callback_answer, login_success_response());
  // Fixes the length of the whole response, status line and headers included, so a change to the
  // page needs a new number here.
  EXPECT_EQ(login_success_response().size(), 306u);
  // The listener object still exists at this point, so the port was closed by finishing the
  // callback and not by destruction.
  EXPECT_FALSE(test::connect_loopback(port).valid());
}

// A connection that has not sent a whole request within the idle limit is
// closed, while the wait goes on for the callback.
TEST(CallbackListener, ClosesIdleConnectionsAndKeepsWaiting) {
  auto listener = CallbackListener::open();
  ASSERT_TRUE(listener.ok()) << listener.message();
  std::uint16_t port = (*listener)->port();
  // True when the listener closes the connection (within a bound far past the idle limit).
  auto closed_by_listener = [](const platform::sys::UniqueFd& fd) {
    timeval limit{10, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buf[256];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    // An orderly close reads as 0, and a close with unread data may show up as a reset. Running
    // into the 10 second limit is negative too, but with another errno, and counts as still open.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  };
  bool idle_closed = false, partial_closed = false;
  std::string callback_answer;
  std::thread client([&] {
    auto idle = test::connect_loopback(port);
    auto partial = test::connect_loopback(port);
    // The request line is complete and its state is even the right one, but the blank line that
    // ends the headers is missing, so it must not be taken as the callback.
    std::string head = "GET /callback?code=c&state=s HTTP/1.1\r\n";
    ASSERT_TRUE(platform::sys::send_all(partial.get(), head.data(), head.size()).ok());
    idle_closed = closed_by_listener(idle);
    partial_closed = closed_by_listener(partial);
    auto callback = test::connect_loopback(port);
    std::string request = head + "\r\n";
    ASSERT_TRUE(platform::sys::send_all(callback.get(), request.data(), request.size()).ok());
    char buf[4096];
    for (ssize_t n; (n = ::recv(callback.get(), buf, sizeof buf, 0)) > 0;)
      callback_answer.append(buf, static_cast<std::size_t>(n));
  });
  // The last argument shortens the idle limit to 300 ms, while the wait as a whole may take 30
  // seconds. The proper callback comes only after both idle connections have been closed.
  auto params = (*listener)->wait(30s, "s", 300ms);
  ASSERT_TRUE(params.ok()) << params.message();
  (*listener)->answer(login_success_response());
  // The flags and the answer are written by the client thread, so they may be read only after
  // this.
  client.join();
  EXPECT_TRUE(idle_closed);
  EXPECT_TRUE(partial_closed);
  EXPECT_EQ(params->at("code"), "c");
  EXPECT_EQ(callback_answer, login_success_response());
}

TEST_F(SignIn, LogoutEndsTheProviderSessionAndSignsOutLocally) {
  ASSERT_TRUE(run_login_flow(*auth_, browser()).ok());
  ASSERT_TRUE(fs::exists(auth_json()));
  run_logout(*auth_);
  auto logout = provider_.requests_to("logout");
  ASSERT_EQ(logout.size(), 1u);
  EXPECT_EQ(logout[0].body, "client_id=orvex&refresh_token=RT%2B%2F%3Drefresh");
  EXPECT_EQ(logout[0].headers["content-type"], "application/x-www-form-urlencoded");
  AuthSession session = auth_->session->snapshot();
  EXPECT_FALSE(session.user || session.refresh_token || session.access_token);
  EXPECT_FALSE(fs::exists(auth_json()));

  // Signed out: nothing is sent, and a file left behind goes all the same.
  test::write_file(auth_json(), "{}");
  run_logout(*auth_);
  // Still the one request from the first logout: without a refresh token there is nothing to end
  // at the provider.
  EXPECT_EQ(provider_.requests_to("logout").size(), 1u);
  EXPECT_FALSE(fs::exists(auth_json()));
}

TEST_F(SignIn, LogoutAgainstAProviderThatNeverAnswersStillSignsOut) {
  ASSERT_TRUE(run_login_flow(*auth_, browser()).ok());
  test::ProviderScript script;
  script.hang_logout = true;
  // Set only after the sign-in, so the hang affects the logout alone.
  provider_.set_script(script);
  auto start = std::chrono::steady_clock::now();
  run_logout(*auth_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // The request did reach the provider. The local sign-out must not depend on its answer, since
  // run_logout() has to finish even when none comes.
  EXPECT_EQ(provider_.requests_to("logout").size(), 1u);
  EXPECT_FALSE(auth_->session->snapshot().user);
  EXPECT_FALSE(fs::exists(auth_json()));
}

}  // namespace
}  // namespace orvex
