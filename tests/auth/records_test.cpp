// The sign-in records, the encodings, PKCE, the provider setting and auth.json.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "auth/auth_json.hpp"
#include "auth/form_encoding.hpp"
#include "auth/pkce.hpp"
#include "auth_fixture.hpp"
#include "platform/secrets/protect.hpp"
#include "support/log_capture.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Checks the parts beneath the sign-in flow one at a time: encodings and PKCE values, the rules
// for the provider address, the JSON readers, and the file that keeps a sign-in across restarts.
// The first tests are calls on plain text, whereas the file tests work on a real file in the
// fixture's private folder, which is found through the environment. Those go round the whole loop:
// a sign-in is saved with its token protected, the raw text is inspected, and loading gives the
// original back. Startup turns a file it cannot use into a signed-out session.
TEST(Pkce, MatchesTheRfc7636AppendixBVector) {
  const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37, 79, 250, 96,  125, 216, 173, 187, 186,
                                  22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,   88,  83,  132, 141, 121};
  // The 32 octets are 256 bits, which at 6 bits a character make 43 characters without padding.
  std::string verifier = base64url(std::string_view(reinterpret_cast<const char*>(octets), sizeof octets));
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  EXPECT_EQ(pkce_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshValuesHaveTheirLengthsAndAlphabet) {
  auto a = make_pkce_values();
  auto b = make_pkce_values();
  ASSERT_TRUE(a.ok() && b.ok());
  // 43 characters are what 32 bytes give unpadded, and also the shortest verifier the RFC allows.
  // The 22 of the state correspond to 16 bytes: 128 bits at 6 bits each, rounded up.
  EXPECT_EQ(a->verifier.size(), 43u);
  EXPECT_EQ(a->challenge, pkce_challenge(a->verifier));
  EXPECT_EQ(a->state.size(), 22u);
  EXPECT_NE(a->verifier, b->verifier);
  EXPECT_NE(a->state, b->state);
  // One search over both values joined covers them together. The characters +, / and = are missing
  // from the list, so standard base64 or padding would fail here.
  EXPECT_EQ((a->verifier + a->state).find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST(FormEncoding, EncodesAndDecodesAsTheUrlStandardSays) {
  // A space becomes +, while * - . and _ stay as they are. The ~ is escaped, unlike in plain URL
  // encoding, and é goes out as its two UTF-8 bytes C3 A9.
  EXPECT_EQ(form_encode({{"client_id", "orvex"}, {"refresh_token", "a+b/c= d~*-._é"}}),
            "client_id=orvex&refresh_token=a%2Bb%2Fc%3D+d%7E*-._%C3%A9");
  EXPECT_EQ(percent_encode("http://127.0.0.1:5/callback"), "http%3A%2F%2F127.0.0.1%3A5%2Fcallback");
  // The + turns into a space and %41 into A. %zz is not hexadecimal and %4 is cut short, so both
  // stay as written instead of failing the whole text.
  EXPECT_EQ(form_decode("a+b%41%zz%4"), "a bA%zz%4");
  // The byte FF can never occur in UTF-8, so it is replaced by U+FFFD, whose bytes are EF BF BD.
  // The result is valid text again.
  EXPECT_EQ(form_decode("%FF"), "\xEF\xBF\xBD");

  // A later duplicate wins, so state is 2. A name without = counts as empty, the gap in && adds
  // nothing, and %26 is decoded only after the split, so its & does not start a new parameter.
  auto q = parse_query("code&state=1&state=2&&code=&x=%26");
  EXPECT_EQ(q, (std::map<std::string, std::string>{{"state", "2"}, {"code", ""}, {"x", "&"}}));
  EXPECT_TRUE(parse_query("").empty());
}

TEST(ProviderSetting, NeedsHttpsExceptOnLoopback) {
  // The trailing slash must not be doubled when the realm path is appended.
  auto ok = provider_endpoints("https://id.example.org/");
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(ok->token, "https://id.example.org/realms/kestrelware/protocol/openid-connect/token");
  EXPECT_EQ(ok->authorize, "https://id.example.org/realms/kestrelware/protocol/openid-connect/auth");
  for (const char* loopback : {"http://127.0.0.1:8080", "http://localhost", "http://[::1]:9"})
    EXPECT_TRUE(provider_endpoints(loopback).ok()) << loopback;
  // 127.0.0.1.example.org begins like a loopback address but is an ordinary host name, so
  // comparing a prefix would not do. The https entries show that the setting must be a bare
  // origin: no path, user part or query, and a host that is not empty.
  for (const char* refused : {"http://id.example.org", "http://127.0.0.1.example.org", "ftp://x", "https://",
                              "https://id.example.org/path", "https://u@id.example.org", "https://x?y", "id.example.org"})
    EXPECT_FALSE(provider_endpoints(refused).ok()) << refused;

  // Without this, a value set in the shell that runs the tests would decide the result.
  test::ScopedEnv unset("ORVEX_AUTH_BASE_URL", nullptr);
  auto missing = provider_endpoints_from_env();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.message(), "sign-in is not configured: ORVEX_AUTH_BASE_URL is not set");
}

TEST(AuthRecords, ReadAnAuthUserInEitherForm) {
  // Unknown members are skipped whole: other may appear twice, and the sub nested inside it does
  // not count as a second sub.
  auto only_sub = auth_user_from_json_text(R"( {"sub":"u","other":1,"other":{"sub":5}} )");
  ASSERT_TRUE(only_sub.ok()) << only_sub.message();
  EXPECT_EQ(*only_sub, (AuthUser{"u", std::nullopt, std::nullopt, std::nullopt}));
  // The array form goes by position: sub, email, name, preferred_username. A null marks an
  // optional value as absent but still has to hold its place.
  auto array = auth_user_from_json_text(R"(["u","e@x",null,"p"])");
  ASSERT_TRUE(array.ok()) << array.message();
  EXPECT_EQ(*array, (AuthUser{"u", "e@x", std::nullopt, "p"}));

  struct Case {
    const char* text;
    const char* message_part;
  };
  // A repeated member is refused even when the second value is null. Null itself is fine for the
  // optional members but not for sub, and an array must have exactly four places, so three and
  // five both fail.
  for (auto c : std::initializer_list<Case>{{R"({"email":"e"})", "`sub`"},
                                            {R"({"sub":"a","sub":"b"})", "duplicate field `sub`"},
                                            {R"({"sub":"a","name":"x","name":null})", "duplicate field `name`"},
                                            {R"({"sub":null})", "expected a string"},
                                            {R"({"sub":"a","email":3})", "expected a string"},
                                            {R"(["u",null,null])", "invalid length 3"},
                                            {R"(["u",null,null,null,null])", "invalid length 5"},
                                            {R"("u")", "struct AuthUser"},
                                            {R"({"sub":"a"} x)", "parse error"},
                                            {"", "parse error"}}) {
    auto read = auth_user_from_json_text(c.text);
    ASSERT_FALSE(read.ok()) << c.text;
    EXPECT_NE(read.message().find(c.message_part), std::string::npos) << c.text << ": " << read.message();
  }
}

TEST(AuthRecords, ReadStoredAuthAndTokenAnswers) {
  auto stored = stored_auth_from_json_text(R"({"extra":[1],"user":{"sub":"u","more":{}},"refresh_token":"r"})");
  ASSERT_TRUE(stored.ok()) << stored.message();
  EXPECT_EQ(stored->user.sub, "u");
  EXPECT_EQ(stored->refresh_token, "r");
  // Both levels may be arrays: the outer one holds the user and the token, the inner one the four
  // user values.
  auto array = stored_auth_from_json_text(R"([["u",null,"N",null],"r"])");
  ASSERT_TRUE(array.ok()) << array.message();
  EXPECT_EQ(array->user.name, "N");
  // The rules for duplicates and array length also hold for the user inside the stored record, as
  // the second and third texts show.
  for (const char* bad : {R"({"user":{"sub":"u"},"user":{"sub":"v"},"refresh_token":"r"})",
                          R"({"user":{"sub":"u","sub":"v"},"refresh_token":"r"})",
                          R"([["u",null,null,null,"x"],"r"])", R"({"user":{"sub":"u"}})", R"({"user":{},"refresh_token":"r"})"})
    EXPECT_FALSE(stored_auth_from_json_text(bad).ok()) << bad;

  auto tokens = token_response_from_json_text(R"({"access_token":"a","refresh_token":null,"id_token":"i"})");
  ASSERT_TRUE(tokens.ok());
  EXPECT_EQ(tokens->access_token, "a");
  // A null refresh token reads as none rather than as an error; only access_token is required.
  EXPECT_FALSE(tokens->refresh_token);
  EXPECT_FALSE(token_response_from_json_text(R"({"refresh_token":"r"})").ok());
  EXPECT_FALSE(token_response_from_json_text(R"({"access_token":"a","access_token":"b"})").ok());
}

// The texts come from a file and a provider: deep nesting is refused while
// scanning, before anything is built, and a text past 1 MiB is not read, so
// a hostile text costs neither much time nor memory.
TEST(AuthRecords, DeepAndHugeTextsAreRefusedCheaply) {
  // Wraps inner in depth copies of open and close: a depth of 2 with brackets around 1 gives
  // [[1]].
  auto nested = [](std::size_t depth, std::string open, std::string inner, std::string close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  const std::string deep_refused = "nested deeper than 512 levels";
  // Makes 200001 elements in 400001 characters, well below 1 MiB, so the wide case is judged by
  // its nesting alone and has to be read.
  std::string wide = "1";
  for (int i = 0; i < 200000; ++i) wide += ",1";
  struct Case {
    const char* name;
    std::string text;
    const char* message_part;  // null: read
  };
  // The object around the member is itself a level: 1 + 512 = 513 is refused, 1 + 511 = 512 is
  // read. The flat text passes the size limit by the 19 characters around its 1 MiB of letters.
  // The message pointers stay valid because deep_refused outlives the cases.
  const std::vector<Case> cases = {
      {"100k unclosed [", std::string(100000, '['), deep_refused.c_str()},
      {"60k nested objects", nested(60000, R"({"a":)", "1", "}"), deep_refused.c_str()},
      {"513 levels under a member", R"({"access_token":"a","x":)" + nested(512, "[", "", "]") + "}",
       deep_refused.c_str()},
      {"512 levels under a member", R"({"access_token":"a","x":)" + nested(511, "[", "", "]") + "}", nullptr},
      {"a flat text past 1 MiB", R"({"access_token":")" + std::string(std::size_t{1} << 20, 'a') + R"("})",
       "longer than 1 MiB"},
      {"wide at depth 500", R"({"access_token":"a","x":)" + nested(499, "[", wide, "]") + "}", nullptr},
  };
  // Taken after the texts are built, so their own size is already in the first reading. The peak
  // never falls, so memory that a reader takes and gives back still shows in the difference.
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  for (const auto& c : cases) {
    auto tokens = token_response_from_json_text(c.text);
    auto user = auth_user_from_json_text(c.text);
    auto stored = stored_auth_from_json_text(c.text);
    // These texts are token answers without sub or user, so the other two readers would refuse
    // them for reasons that have nothing to do with depth.
    if (!c.message_part) {
      EXPECT_TRUE(tokens.ok()) << c.name << ": " << tokens.message();
      continue;
    }
    ASSERT_FALSE(tokens.ok() || user.ok() || stored.ok()) << c.name;
    for (const std::string& message : {tokens.message(), user.message(), stored.message()})
      EXPECT_NE(message.find(c.message_part), std::string::npos) << c.name << ": " << message;
  }
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  // Peak resident size in KiB: the texts themselves are a few MiB.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);
}

TEST(AuthRecords, StatusIsCompactAndNamesEveryMember) {
  EXPECT_EQ(auth_status_json(AuthStatus{}), R"({"logged_in":false,"user":null})");
  // In the raw string \n is a backslash followed by n: the newline in sub has to be escaped, while
  // ë is written as it is.
  EXPECT_EQ(auth_status_json(AuthStatus{AuthUser{"u\n", std::nullopt, "Zoë", std::nullopt}}),
            R"({"logged_in":true,"user":{"sub":"u\n","email":null,"name":"Zoë","preferred_username":null}})");
}

// Sets the file tests apart as their own suite while keeping the fixture's folder and environment.
class AuthFile : public test::AuthFixture {};

TEST_F(AuthFile, IsWrittenPrivateWithTheTokenProtected) {
  StoredAuth stored{AuthUser{"u", "e@x", std::nullopt, std::nullopt}, "plain-refresh-token"};
  ASSERT_TRUE(save_stored_auth(stored).ok());
  fs::path path = auth_file_path();
  // APPDATA is the temporary folder itself and XDG_DATA_HOME its data subfolder. A path without
  // data shows that APPDATA takes precedence.
  EXPECT_EQ(path, dir_.path() / "orvex" / "auth.json");
  EXPECT_EQ(test::file_mode(path), 0600u);
  EXPECT_EQ(test::file_mode(path.parent_path()), 0700u);

  std::string text = read_file(path);
  EXPECT_EQ(text.find("plain-refresh-token"), std::string::npos);
  auto on_disk = stored_auth_from_json_text(text);
  ASSERT_TRUE(on_disk.ok());
  EXPECT_TRUE(secrets::is_protected(on_disk->refresh_token));
  // The protected token is copied from the file, since the test does not predict it. Everything
  // else is fixed: two-space indent, null for absent values and no newline at the end.
  std::string expected = "{\n  \"user\": {\n    \"sub\": \"u\",\n    \"email\": \"e@x\",\n    \"name\": null,\n"
                         "    \"preferred_username\": null\n  },\n  \"refresh_token\": \"" +
                         on_disk->refresh_token + "\"\n}";
  EXPECT_EQ(text, expected);

  auto loaded = load_stored_auth();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->stored, stored);
  EXPECT_FALSE(loaded->was_plain);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

TEST_F(AuthFile, APlainTokenFromAnOlderFileIsTakenOnceAndStoredProtected) {
  fs::path path = dir_.path() / "orvex" / "auth.json";
  write_file(path, R"({"user":["u",null,null,null],"refresh_token":"old-plain"})");
  AuthSession session = load_auth_at_startup();
  ASSERT_TRUE(session.user);
  EXPECT_EQ(session.user->sub, "u");
  EXPECT_EQ(session.refresh_token, "old-plain");
  EXPECT_FALSE(session.access_token);
  std::string text = read_file(path);
  EXPECT_EQ(text.find("old-plain"), std::string::npos);
  EXPECT_NE(text.find("orvex-protected:v1:"), std::string::npos);
  // The second start reads the rewritten file, so this proves that the protected form opens to the
  // same token.
  EXPECT_EQ(load_auth_at_startup().refresh_token, "old-plain");
}

TEST_F(AuthFile, AnUnusableFileSignsOutAndIsLeftAlone) {
  fs::path path = dir_.path() / "orvex" / "auth.json";
  EXPECT_FALSE(load_auth_at_startup().user);  // no file
  // Each text fails for its own reason: no token, a user without sub, a byte that is not UTF-8, a
  // protected token that cannot be opened, and a second value after the first.
  for (std::string text : {std::string(R"({"user":{"sub":"u"}})"), std::string(R"({"user":{"email":"e"},"refresh_token":"r"})"),
                           std::string("{\"user\":{\"sub\":\"\xff\"},\"refresh_token\":\"r\"}"),
                           std::string(R"({"user":{"sub":"u"},"refresh_token":"orvex-protected:v1:AAAA"})"),
                           std::string(R"({"user":{"sub":"u"},"refresh_token":"r"}{})")}) {
    write_file(path, text);
    EXPECT_FALSE(load_auth_at_startup().user) << text;
    EXPECT_EQ(read_file(path), text);
  }
  // Deep and huge files sign out at once, and are left alone.
  for (std::string text : {std::string(100000, '['), R"({"user":)" + std::string(600, '[') + "}",
                           R"({"user":{"sub":"u"},"refresh_token":")" + std::string(std::size_t{2} << 20, 'r') + "\"}"}) {
    write_file(path, text);
    EXPECT_FALSE(load_auth_at_startup().user) << text.substr(0, 40);
    EXPECT_EQ(read_file(path).size(), text.size());
  }
  // A pipe in its place does not hold up the start.
  fs::remove(path);
  // A blocking open of a pipe for reading waits until a writer comes, and none does here, so such
  // an open would hang the test.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(load_auth_at_startup().user);
}

// A sign-in file that another user owns, or a link to one, is not loaded:
// the start goes on signed out, the log names the file and what to do, and
// the file is left as it is.
TEST_F(AuthFile, AFileAnotherUserOwnsIsNotLoaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to uid 65534 needs root";
  const fs::path path = dir_.path() / "orvex" / "auth.json";
  const fs::path theirs = dir_.path() / "theirs.json";
  const std::string text = R"({"user":{"sub":"planted"},"refresh_token":"their-token"})";
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"their file", [&] { write_file(path, text); ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0); }},
      {"a link to their file",
       [&] {
         write_file(theirs, text);
         ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
         // Creating a link makes no parent folders, so this case relies on the orvex folder left
         // by the case before it.
         fs::create_symlink(theirs, path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // On a link this removes the link and not its target; on a missing path it does nothing.
    fs::remove(path);
    c.plant();
    test::LogCapture log;
    EXPECT_FALSE(load_auth_at_startup().user);
    EXPECT_FALSE(load_stored_auth());
    auto lines = log.matching("Not signed in");
    // Both loads run under the capture, yet exactly one line is expected: the notice must not be
    // repeated.
    ASSERT_EQ(lines.size(), 1u);
    // In the link case the text names the link and not theirs.json, because the link is what the
    // user has to remove.
    EXPECT_NE(lines[0].find(path.string() + " belongs to another user (uid 65534)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("`rm " + path.string() + "`"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("their-token"), std::string::npos) << lines[0];
    EXPECT_EQ(read_file(path), text);
  }
}

}  // namespace
}  // namespace orvex
