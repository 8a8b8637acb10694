#include "state/state_file.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.hpp"
#include "platform/secrets/protect.hpp"
#include "state/record_writers.hpp"
#include "support/log_capture.hpp"
#include "state/record_writers.hpp"
#include "state/stream_keys.hpp"
#include "support/lock_holder.hpp"
#include "support/support.hpp"

namespace fs = std::filesystem;
using namespace orvex;
using orvex::test::file_mode;
using orvex::test::read_file;
using orvex::test::ScopedEnv;
using orvex::test::TempDir;
using orvex::test::write_file;

namespace orvex {
// Failures show the state as the file would hold it.
void PrintTo(const AppState& state, std::ostream* os) { *os << write_app_state_pretty(state); }
}  // namespace orvex

namespace {

// Log lines at warn and above, captured while the object lives.
class CapturedLog : public test::LogCapture {
 public:
  std::vector<std::string> warnings() const { return matching(" WARN orvex: "); }
};

AppState state_with_target(std::string key) {
  AppState st = AppState::default_state();
  st.settings.rtmp_targets = {{"Main channel", "rtmp://127.0.0.1/live", std::move(key), std::nullopt}};
  return st;
}

// A user of our own: APPDATA and the key folder inside a temp dir, no session
// bus, so protected keys use the key file.
class StateFileTest : public ::testing::Test {
 protected:
  fs::path base() const { return dir_.path() / "roaming"; }
  fs::path state_json() const { return base() / "orvex" / "state.json"; }
  fs::path state_tmp() const { return base() / "orvex" / "state.tmp"; }

  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", (dir_.path() / "roaming").c_str()};
  ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
  ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
};

}  // namespace

TEST(StateFilePaths, BaseFolderFromTheEnvironment) {
  struct Case {
    const char* appdata;
    const char* xdg_config;
    const char* home;
    const char* state;
    const char* diagnostics;
  };
  const Case cases[] = {
      {"/r/AppData", "/cfg", "/h", "/r/AppData/orvex/state.json", "/r/AppData/orvex/diagnostics"},
      {"", "/cfg", "/h", "orvex/state.json", "orvex/diagnostics"},  // set but empty: relative
      {nullptr, "/cfg", "/h", "/cfg/orvex/state.json", "/cfg/orvex/diagnostics"},
      {nullptr, nullptr, "/h", "/h/.config/orvex/state.json", "/h/.config/orvex/diagnostics"},
      {nullptr, "rel/cfg", "/h", "/h/.config/orvex/state.json", "/h/.config/orvex/diagnostics"},
      {nullptr, "", "/h", "/h/.config/orvex/state.json", "/h/.config/orvex/diagnostics"},
      {nullptr, nullptr, nullptr, "./orvex/state.json", "./orvex/diagnostics"},
      {"/bad\xff", "/cfg", "/h", "/cfg/orvex/state.json", "/cfg/orvex/diagnostics"},  // not UTF-8: unset
  };
  for (const auto& c : cases) {
    ScopedEnv a("APPDATA", c.appdata);
    ScopedEnv x("XDG_CONFIG_HOME", c.xdg_config);
    ScopedEnv h("HOME", c.home);
    EXPECT_EQ(state_file_path().string(), c.state) << (c.appdata ? c.appdata : "(unset)");
    EXPECT_EQ(diagnostics_dir().string(), c.diagnostics);
  }
}

TEST_F(StateFileTest, FirstSaveMakesPrivateFolderAndFileWithProtectedKeys) {
  ScopedEnv deeper("APPDATA", (base() / "a" / "b").c_str());
  AppState st = state_with_target("live_secret_123");
  ASSERT_TRUE(save_app_state(st).ok());

  const fs::path file = base() / "a" / "b" / "orvex" / "state.json";
  EXPECT_EQ(file_mode(base()), 0700u);
  EXPECT_EQ(file_mode(base() / "a" / "b" / "orvex"), 0700u);
  EXPECT_EQ(file_mode(file), 0600u);
  EXPECT_FALSE(fs::exists(file.parent_path() / "state.tmp"));

  std::string text = read_file(file);
  EXPECT_EQ(text.find("live_secret_123"), std::string::npos);
  JsonValue doc = JsonValue::parse(text);
  std::string stored = doc["settings"]["rtmp_targets"][0]["stream_key"];
  ASSERT_TRUE(secrets::is_protected(stored));
  auto plain = secrets::unprotect(stored);
  ASSERT_TRUE(plain.ok()) << plain.message();
  EXPECT_EQ(*plain, "live_secret_123");
  // Apart from the key, the file is the pretty form of the state.
  EXPECT_EQ(text, write_app_state_pretty(st, std::vector<std::string>{stored}));
}

TEST_F(StateFileTest, ExistingFoldersKeepTheirMode) {
  fs::create_directories(base() / "orvex");
  ::chmod((base() / "orvex").c_str(), 0755);
  ASSERT_TRUE(save_app_state(AppState::default_state()).ok());
  EXPECT_EQ(file_mode(base() / "orvex"), 0755u);
  EXPECT_EQ(file_mode(state_json()), 0600u);
}

TEST_F(StateFileTest, FailedFolderCreationWritesNothing) {
  write_file(dir_.path() / "plain-file", "x");
  ScopedEnv onto_file("APPDATA", (dir_.path() / "plain-file").c_str());
  auto saved = save_app_state(AppState::default_state());
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.message(),
            "cannot create the folder " + (dir_.path() / "plain-file").string() + ": Not a directory (os error 20)");
}

TEST_F(StateFileTest, FailedRenameKeepsStateJsonAndLeavesNoTemporary) {
  // A folder in the place of state.json makes the rename fail.
  fs::create_directories(state_json() / "inside");
  AppState st = AppState::default_state();
  st.settings.theme = "newer";
  auto saved = save_app_state(st);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.message(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(state_json() / "inside"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(state_json().parent_path())) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"state.json", "state.lock"}));

  fs::remove_all(state_json());
  st.settings.theme = "newest";
  ASSERT_TRUE(save_app_state(st).ok());
  EXPECT_EQ(read_file(state_json()), write_app_state_pretty(st));
  EXPECT_FALSE(fs::exists(state_tmp()));
}

TEST_F(StateFileTest, OlderWideStateTmpIsMadePrivate) {
  write_file(state_tmp(), "old");
  ::chmod(state_tmp().c_str(), 0644);
  ASSERT_TRUE(save_app_state(AppState::default_state()).ok());
  EXPECT_EQ(file_mode(state_json()), 0600u);
}

TEST_F(StateFileTest, ConcurrentSavesEachWriteAWholeSnapshot) {
  std::vector<std::string> texts;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    AppState st = AppState::default_state();
    st.settings.theme = std::string(2000 + 3000 * t, static_cast<char>('a' + t));
    texts.push_back(write_app_state_pretty(st));
    threads.emplace_back([st] {
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(save_app_state(st).ok());
    });
  }
  for (auto& th : threads) th.join();
  std::string final_text = read_file(state_json());
  EXPECT_NE(std::find(texts.begin(), texts.end(), final_text), texts.end());
  EXPECT_FALSE(fs::exists(state_tmp()));
}

TEST_F(StateFileTest, FirstRunUsesDefaultsAndCreatesNothing) {
  CapturedLog log;
  AppState st = load_app_state_at_startup();
  ASSERT_EQ(st.scenes.size(), 1u);
  EXPECT_EQ(st.scenes[0].name, "Scene 1");
  auto warnings = log.warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("Could not load saved state (No such file or directory (os error 2)), using defaults"),
            std::string::npos)
      << warnings[0];
  EXPECT_FALSE(fs::exists(base()));
}

TEST_F(StateFileTest, UnreadableFileIsKeptAsideBeforeTheDefaultsAreUsed) {
  write_file(state_json(), "\xef\xbb\xbf{\"scenes\": []}");
  CapturedLog log;
  AppState st = load_app_state_at_startup();
  EXPECT_EQ(st.scenes.size(), 1u);
  EXPECT_FALSE(fs::exists(state_json()));

  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(state_json().parent_path())) kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(std::regex_match(kept[0].filename().string(), std::regex(R"(state\.json\.unreadable-\d{14})")))
      << kept[0];
  EXPECT_EQ(read_file(kept[0]), "\xef\xbb\xbf{\"scenes\": []}");

  auto warnings = log.warnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("Could not load saved state (expected value at line 1 column 1), using defaults"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find(kept[0].string()), std::string::npos) << warnings[1];
}

namespace {

// The files of the state folder, by name.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string utc_digits(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

// Runs the start-up load on its own thread; a load that never returns fails
// the test instead of hanging it.
AppState load_within_seconds(int seconds) {
  auto loading = std::async(std::launch::async, [] { return load_app_state_at_startup(); });
  if (loading.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    ADD_FAILURE() << "the start-up load did not return";
    std::quick_exit(1);
  }
  return loading.get();
}

}  // namespace

TEST_F(StateFileTest, StateFileThatIsNoRegularFileIsKeptAsideUnread) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string message;
    mode_t kept_type;
  };
  const Case cases[] = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file", S_IFIFO},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file",
       S_IFLNK},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory (os error 21)", S_IFDIR},
      {"a file over 256 MiB",
       [](const fs::path& p) {
         write_file(p, "{");
         fs::resize_file(p, (std::uintmax_t{256} << 20) + 1);  // sparse: nothing is written
       },
       "larger than 256 MiB", S_IFREG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base());
    fs::create_directories(state_json().parent_path());
    c.make(state_json());
    CapturedLog log;
    AppState st = load_within_seconds(20);
    EXPECT_EQ(st.scenes.size(), 1u);
    auto warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("Could not load saved state (" + c.message + "), using defaults"), std::string::npos)
        << warnings[0];

    auto names = folder_names(state_json().parent_path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(std::regex_match(names[0], std::regex(R"(state\.json\.unreadable-\d{14})"))) << names[0];
    struct stat kept;
    ASSERT_EQ(::lstat((state_json().parent_path() / names[0]).c_str(), &kept), 0);
    EXPECT_EQ(kept.st_mode & S_IFMT, c.kept_type);
  }
}

TEST_F(StateFileTest, KeptCopiesAreNeverReplaced) {
  // Copies kept earlier in this second and in the next two, as two starts in
  // one second leave them: the new copy must take a free name beside them.
  const fs::path dir = state_json().parent_path();
  const std::time_t now = std::time(nullptr);
  std::vector<std::string> taken;
  for (std::time_t t = now; t <= now + 2; ++t)
    for (const char* suffix : {"", "-2"}) {
      taken.push_back("state.json.unreadable-" + utc_digits(t) + suffix);
      write_file(dir / taken.back(), "kept " + taken.back());
    }
  write_file(state_json(), "not json");
  load_app_state_at_startup();
  write_file(state_json(), "not json either");
  load_app_state_at_startup();

  for (const auto& name : taken) EXPECT_EQ(read_file(dir / name), "kept " + name);
  std::vector<std::string> added;
  for (const auto& name : folder_names(dir))
    if (std::find(taken.begin(), taken.end(), name) == taken.end()) added.push_back(name);
  ASSERT_EQ(added.size(), 2u);
  std::vector<std::string> contents = {read_file(dir / added[0]), read_file(dir / added[1])};
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"not json", "not json either"}));
  for (const auto& name : added)
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(state\.json\.unreadable-\d{14}-[34])"))) << name;
}

TEST_F(StateFileTest, ProtectedKeyRoundTripsAndPlainKeysAreProtectedAtTheNextSave) {
  AppState st = state_with_target("live_abc_123");
  ASSERT_TRUE(save_app_state(st).ok());
  EXPECT_EQ(load_app_state_at_startup(), st);

  // A file from before keys were protected: the plain key loads as it is.
  std::string old_text = write_app_state_pretty(st);
  write_file(state_json(), old_text);
  AppState loaded = load_app_state_at_startup();
  EXPECT_EQ(loaded, st);
  ASSERT_TRUE(save_app_state(loaded).ok());
  EXPECT_EQ(read_file(state_json()).find("live_abc_123"), std::string::npos);
  EXPECT_EQ(load_app_state_at_startup(), st);
}

// A url that carries credentials is kept protected whole and loads back as
// typed; one that cannot be turned back loads empty with one warning, is
// written back as stored and is back once the key store answers.
TEST_F(StateFileTest, AUrlWithCredentialsIsKeptProtectedAndNeverLost) {
  AppState st = state_with_target("live_abc_123");
  const std::string url = "rtmp://user:pw_4411@127.0.0.1/live?token=tok_5522&x=1";
  st.settings.rtmp_targets[0].url = url;
  st.settings.rtmp_targets.push_back({"Plain", "rtmp://127.0.0.1/plain", "", std::nullopt});
  // A key in the path that could not be moved into the key field.
  st.settings.rtmp_targets.push_back({"Path key", "rtmp://127.0.0.1/app/path_key_77?x=1", "", std::nullopt});
  ASSERT_TRUE(save_app_state(st).ok());
  const std::string text = read_file(state_json());
  for (const char* secret : {"pw_4411", "tok_5522", "live_abc_123", "127.0.0.1/live", "path_key_77"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  const JsonValue targets = JsonValue::parse(text)["settings"]["rtmp_targets"];
  const std::string stored = targets[0]["url"];
  EXPECT_TRUE(secrets::is_protected(stored)) << stored;
  EXPECT_EQ(targets[1]["url"], "rtmp://127.0.0.1/plain");
  EXPECT_TRUE(secrets::is_protected(targets[2]["url"].get<std::string>()));
  EXPECT_EQ(load_app_state_at_startup(), st);

  const fs::path key_file = dir_.path() / "data" / "orvex" / "secret.key";
  ::chmod(key_file.c_str(), 0644);
  AppState loaded;
  {
    CapturedLog log;
    loaded = load_app_state_at_startup();
    EXPECT_EQ(loaded.settings.rtmp_targets[0].url, "");
    EXPECT_EQ(loaded.settings.rtmp_targets[0].unreadable_url, stored);
    for (const std::string& line : log.warnings()) EXPECT_EQ(line.find("orvex-protected:v1:"), std::string::npos);
    EXPECT_FALSE(log.warnings().empty());
  }
  ASSERT_TRUE(save_app_state(loaded).ok());
  EXPECT_EQ(JsonValue::parse(read_file(state_json()))["settings"]["rtmp_targets"][0]["url"], stored);
  // A settings block from the page has the url empty: the stored one stays.
  AppState given = loaded;
  given.settings.rtmp_targets[0].unreadable_url.clear();
  carry_unreadable_keys(loaded.settings, given.settings);
  EXPECT_EQ(given.settings.rtmp_targets[0].unreadable_url, stored);
  ::chmod(key_file.c_str(), 0600);
  retry_unreadable_keys(given.settings);
  EXPECT_EQ(given.settings.rtmp_targets[0].url, url);
  EXPECT_EQ(given.settings.rtmp_targets[0].unreadable_url, "");
  EXPECT_EQ(load_app_state_at_startup().settings.rtmp_targets[0].url, url);
}

// A key in the url is never stored in the clear, whatever the key field
// holds: the key field's key anywhere in the url, an earlier key left in its
// path, a user-info alone or any query value keep the url protected; a url
// of the application alone stays as it is. A file of before, with such a url
// in the clear, loads as it is and is protected at the next save.
TEST_F(StateFileTest, AUrlThatMayHoldAKeyIsKeptProtectedWhateverTheKeyFieldHolds) {
  struct Case {
    const char* url;
    const char* key;
    bool protected_;
  };
  const Case cases[] = {
      {"rtmp://127.0.0.1:1935/live/DOUBLEkey2121", "DOUBLEkey2121", true},
      {"rtmp://127.0.0.1:1935/live/OLDkey2222", "NEWkey2222", true},
      {"rtmp://127.0.0.1:1935/live/OLDkey2323/", "", true},
      {"rtmp://127.0.0.1:1935/APPkey2424", "APPkey2424", true},
      {"rtmp://TOKENonly2525@127.0.0.1/live", "k_2525", true},
      {"rtmp://127.0.0.1/live?sign=SIGN2626", "k_2626", true},
      {"rtmp://127.0.0.1/live?a=1;b=B2727", "k_2727", true},
      {"rtmp://127.0.0.1:1935/live/", "plain_key_28", false},
  };
  AppState st = AppState::default_state();
  for (const Case& c : cases) st.settings.rtmp_targets.push_back({"Target", c.url, c.key, std::nullopt});
  auto check = [&](const std::string& text) {
    const JsonValue targets = JsonValue::parse(text)["settings"]["rtmp_targets"];
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].url);
      const std::string stored = targets[i]["url"];
      EXPECT_EQ(secrets::is_protected(stored), cases[i].protected_) << stored;
      if (!cases[i].protected_) {
        EXPECT_EQ(stored, cases[i].url);
      }
    }
  };
  ASSERT_TRUE(save_app_state(st).ok());
  const std::string text = read_file(state_json());
  for (const char* secret : {"DOUBLEkey2121", "OLDkey2222", "NEWkey2222", "OLDkey2323", "APPkey2424", "TOKENonly2525",
                             "SIGN2626", "B2727"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  check(text);
  EXPECT_EQ(load_app_state_at_startup(), st);

  // The same state as an older file held it: every url in the clear.
  write_file(state_json(), write_app_state_pretty(st));
  const AppState loaded = load_app_state_at_startup();
  EXPECT_EQ(loaded, st);
  ASSERT_TRUE(save_app_state(loaded).ok());
  check(read_file(state_json()));
}

// A key that the url held stays protected once the key field holds a new one:
// through a start, the settings the page sends next, and another start and
// another key after it. Each step goes through the state file as the studio
// does (saved, loaded, the page's settings carried over the loaded ones);
// no key of any step ever stands in it. A url that never held a key of the
// target's stays as it is. The page's form of the settings, in the running
// studio and after a restart, gives the url as it is shown where that masks
// more than the rule: the part that held the key (its path after the host,
// its host's name). After a restart the file no longer says which part held
// it: a url in which the rule finds nothing shows its path masked, its host
// readable; one in which the rule finds a credential cannot be told from one
// that holds nothing more.
constexpr const char* kNotKnownAfterALoad = "";

TEST_F(StateFileTest, AUrlThatHeldAnEarlierKeyStaysProtectedAfterTheKeyChanges) {
  struct Case {
    const char* what;
    const char* url;
    const char* key;
    const char* next_url;  // with the key "NEXTkey_<n>"
    bool protected_;
    const char* shown;  // the page form's "url_shown", or none
    const char* shown_after_restart = nullptr;  // when it differs from `shown`
  };
  const Case cases[] = {
      {"the old key as the application", "rtmp://live.example.com/OLDkey_41", "OLDkey_41",
       "rtmp://live.example.com/OLDkey_41", true, "rtmp://live.example.com/***"},
      {"the old key kept under a new host", "rtmp://live.example.com/OLDkey_42", "OLDkey_42",
       "rtmp://backup.example.com:1936/OLDkey_42", true, "rtmp://backup.example.com:1936/***"},
      {"a token masked before, now the application", "rtmp://live.example.com/live?sign=SIGN_43", "",
       "rtmp://live.example.com/SIGN_43", true, "rtmp://live.example.com/***"},
      {"the old key in the host's name", "rtmp://OLDkey-44.example.com/live", "OLDkey-44",
       "rtmp://OLDkey-44.example.com:1936/live", true, "rtmp://***:1936/live", "rtmp://OLDkey-44.example.com:1936/***"},
      {"an application that held no key", "rtmp://live.example.com/app", "OLDkey_45", "rtmp://live.example.com/app",
       false, nullptr},
      {"a new url without the old key", "rtmp://live.example.com/OLDkey_46", "OLDkey_46", "rtmp://live.example.com/app",
       false, nullptr},
      {"the old key as the application, a value the rule masks after it", "rtmp://live.example.com/OLDkey_47?region=eu",
       "OLDkey_47", "rtmp://live.example.com/OLDkey_47?region=eu", true, "rtmp://live.example.com/***?region=***",
       kNotKnownAfterALoad},
      {"a value the rule masks and no key", "rtmp://live.example.com/live?sign=SIGN_48", "OLDkey_48",
       "rtmp://live.example.com/live?sign=SIGN_48", true, nullptr},
  };
  auto page_form = [](const AppState& state) {
    std::string text;
    write_app_settings_json(state.settings, text);
    return JsonValue::parse(text)["rtmp_targets"][0];
  };
  for (std::size_t n = 0; n < std::size(cases); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.what);
    const std::string next_key = "NEXTkey_" + std::to_string(41 + n);
    const std::string last_key = "LASTkey_" + std::to_string(41 + n);
    std::vector<std::string> keys = {next_key, last_key};
    if (*c.key) keys.push_back(c.key);
    for (const char* token : {"SIGN_43", "SIGN_48"})
      if (std::string(c.url).find(token) != std::string::npos) keys.push_back(token);
    auto stored_url = [&] {
      const std::string text = read_file(state_json());
      for (const std::string& key : keys) EXPECT_EQ(text.find(key), std::string::npos) << key << " in " << text;
      return JsonValue::parse(text)["settings"]["rtmp_targets"][0]["url"].get<std::string>();
    };
    // The page's settings: the loaded ones with the target's url and key as typed.
    auto next_settings = [&](const AppState& loaded, const std::string& url, const std::string& key) {
      AppState given = loaded;
      given.settings.rtmp_targets = {{"Main channel", url, key, std::nullopt}};
      carry_unreadable_keys(loaded.settings, given.settings);
      return given;
    };

    AppState st = AppState::default_state();
    st.settings.rtmp_targets = {{"Main channel", c.url, c.key, std::nullopt}};
    ASSERT_TRUE(save_app_state(st));
    (void)stored_url();  // no key in the clear from the start
    AppState changed = next_settings(load_app_state_at_startup(), c.next_url, next_key);
    ASSERT_TRUE(save_app_state(changed));
    EXPECT_EQ(secrets::is_protected(stored_url()), c.protected_);
    if (!c.protected_) {
      EXPECT_EQ(stored_url(), c.next_url);
    }

    // Another start, another key: the url stays as it was stored.
    AppState restarted = load_app_state_at_startup();
    EXPECT_EQ(restarted, changed);
    for (const AppState* state : {&changed, &restarted}) {
      const JsonValue target = page_form(*state);
      EXPECT_EQ(target["url"], c.next_url);
      const char* shown = state == &restarted && c.shown_after_restart ? c.shown_after_restart : c.shown;
      if (shown == kNotKnownAfterALoad) continue;
      if (shown) {
        EXPECT_EQ(target.value("url_shown", ""), shown);
      } else {
        EXPECT_FALSE(target.contains("url_shown")) << target.dump();
      }
    }
    ASSERT_TRUE(save_app_state(next_settings(restarted, c.next_url, last_key)));
    EXPECT_EQ(secrets::is_protected(stored_url()), c.protected_);
    EXPECT_EQ(load_app_state_at_startup().settings.rtmp_targets[0].url, c.next_url);
  }
}

// A key that cannot be turned back is never lost: it loads empty with one
// warning, every save writes the stored text back unchanged, and once the
// key store answers again the key is back.
TEST_F(StateFileTest, UnreadableKeyIsKeptAsStoredUntilItCanBeReadAgain) {
  const fs::path key_file = dir_.path() / "data" / "orvex" / "secret.key";
  struct Case {
    const char* what;
    std::function<void()> spoil;
    std::function<void()> mend;
  };
  std::optional<ScopedEnv> other_user;
  const Case cases[] = {
      {"key file open to others", [&] { ::chmod(key_file.c_str(), 0644); }, [&] { ::chmod(key_file.c_str(), 0600); }},
      // Another user's key folder: the key that protected the text is not there.
      {"another key folder", [&] { other_user.emplace("XDG_DATA_HOME", (dir_.path() / "other-data").c_str()); },
       [&] { other_user.reset(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AppState st = state_with_target("live_abc_123");
    ASSERT_TRUE(save_app_state(st).ok());
    const std::string stored = JsonValue::parse(read_file(state_json()))["settings"]["rtmp_targets"][0]["stream_key"];
    ASSERT_TRUE(secrets::is_protected(stored));

    c.spoil();
    CapturedLog log;
    AppState loaded = load_app_state_at_startup();
    ASSERT_EQ(loaded.settings.rtmp_targets.size(), 1u);
    EXPECT_EQ(loaded.settings.rtmp_targets[0].stream_key, "");
    EXPECT_EQ(loaded.settings.rtmp_targets[0].unreadable_key, stored);
    EXPECT_EQ(loaded.scenes, st.scenes);  // the rest of the state loads
    auto warnings = log.warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("Main channel"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[0].find("needs re-entering"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("orvex-protected:v1:"), std::string::npos);

    // A save of something else, and a retry that still cannot read it, keep
    // the protected text byte for byte.
    loaded.settings.theme = "changed";
    retry_unreadable_keys(loaded.settings);
    ASSERT_TRUE(save_app_state(loaded).ok());
    EXPECT_EQ(JsonValue::parse(read_file(state_json()))["settings"]["rtmp_targets"][0]["stream_key"], stored);
    EXPECT_EQ(load_app_state_at_startup().settings.rtmp_targets[0].unreadable_key, stored);

    // Mended: the running studio reads it at its next try, a restart at once.
    c.mend();
    retry_unreadable_keys(loaded.settings);
    EXPECT_EQ(loaded.settings.rtmp_targets[0].stream_key, "live_abc_123");
    EXPECT_EQ(loaded.settings.rtmp_targets[0].unreadable_key, "");
    AppState restarted = load_app_state_at_startup();
    EXPECT_EQ(restarted.settings.rtmp_targets[0].stream_key, "live_abc_123");
    EXPECT_EQ(restarted.settings.rtmp_targets[0].unreadable_key, "");
  }
}

// What a settings save does with a target whose key cannot be read: given
// without a key it keeps the stored text; a new key replaces it.
TEST(CarryUnreadableKeys, AnEmptyKeyKeepsTheStoredTextANewKeyReplacesIt) {
  AppSettings stored;
  stored.rtmp_targets = {{"A", "rtmp://a/live", "", std::nullopt, "orvex-protected:v1:AAAA"},
                         {"B", "rtmp://b/live", "plain_b", std::nullopt}};
  struct Case {
    std::vector<RtmpTarget> given;
    std::vector<std::string> unreadable;
  };
  const Case cases[] = {
      {{{"A", "rtmp://a/live", "", std::nullopt}}, {"orvex-protected:v1:AAAA"}},
      {{{"A renamed", "rtmp://a/other", "", std::nullopt}}, {"orvex-protected:v1:AAAA"}},
      {{{"A", "rtmp://a/live", "new_key", std::nullopt}}, {""}},
      {{{"A", "rtmp://a/live", "new_key", std::nullopt}, {"B", "rtmp://b/live", "", std::nullopt}}, {"", ""}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    AppSettings given;
    given.rtmp_targets = c.given;
    carry_unreadable_keys(stored, given);
    std::vector<std::string> unreadable;
    for (const auto& t : given.rtmp_targets) unreadable.push_back(t.unreadable_key);
    EXPECT_EQ(unreadable, c.unreadable);
  }
}

// A url kept protected in which the rule finds no credential shows its path
// masked, as the key may stand there: a new url that holds that path (under
// another host) is kept protected too, one that does not is not.
TEST(CarryUnreadableKeys, AUrlHoldingThePathOfAUrlKeptProtectedStaysProtected) {
  AppSettings stored;
  stored.rtmp_targets = {{"A", "rtmp://a.example/OLDkey_47", "NEXTkey_47", std::nullopt}};
  stored.rtmp_targets[0].url_kept_protected = true;  // as a load marks it
  const std::pair<const char*, bool> cases[] = {{"rtmp://b.example:1936/OLDkey_47", true},
                                                {"rtmp://b.example/live", false}};
  for (const auto& [url, kept] : cases) {
    AppSettings given;
    given.rtmp_targets = {{"A", url, "LASTkey_47", std::nullopt}};
    carry_unreadable_keys(stored, given);
    EXPECT_EQ(given.rtmp_targets[0].url_kept_protected, kept) << url;
  }
}

// A key that stood where the rule leaves the url readable (as its
// application, in its host's name) keeps that part masked once the key field
// holds another key, under another host or port too, and the rule's own
// masks with it; a key the rule masks where it stands (a stream name, a
// query value) leaves the url as the rule shows it. A url loaded protected
// that the rule finds nothing in shows its path masked.
TEST(CarryUnreadableKeys, AnEarlierKeyKeepsThePartOfTheUrlItStoodInMasked) {
  struct Case {
    const char* url;          // stored, with its key
    const char* key;
    bool loaded;              // marked as a load marks it, with another key
    const char* given;        // with the key "NEXTkey_7x"
    const char* shown;
  };
  const Case cases[] = {
      {"rtmp://h/OLDkey_71?region=eu", "OLDkey_71", false, "rtmp://h/OLDkey_71?region=eu", "rtmp://h/***?region=***"},
      {"rtmp://h/OLDkey_72?region=eu", "OLDkey_72", false, "rtmp://b:1936/OLDkey_72?region=eu",
       "rtmp://b:1936/***?region=***"},
      {"rtmp://OLDkey-73.ingest.example:1936/live", "OLDkey-73", false, "rtmp://OLDkey-73.ingest.example:1936/live",
       "rtmp://***:1936/live"},
      {"rtmp://u:p@OLDkey-74.example/live?x=1", "OLDkey-74", false, "rtmp://u:p@OLDkey-74.example/live?x=1",
       "rtmp://***:***@***/live?x=***"},
      {"rtmp://h/live/OLDkey_75", "OLDkey_75", false, "rtmp://h/live/OLDkey_75", "rtmp://h/live/***"},
      {"rtmp://h/live?sign=S_76", "OLDkey_76", false, "rtmp://h/live?sign=S_76", "rtmp://h/live?sign=***"},
      // A short value that also stands in the host and the application by chance.
      {"rtmp://127.0.0.1:1935/app1?x=1", "OLDkey_76", false, "rtmp://127.0.0.1:1935/app1?x=1",
       "rtmp://127.0.0.1:1935/app1?x=***"},
      {"rtmp://h/OLDkey_77", "NEXTkey_77", true, "rtmp://h/OLDkey_77", "rtmp://h/***"},
      {"rtmp://h/OLDkey_78", "NEXTkey_78", true, "rtmp://h/OLDkey_78?k=v", "rtmp://h/***?k=***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    AppSettings stored;
    stored.rtmp_targets = {{"A", c.url, c.key, std::nullopt}};
    stored.rtmp_targets[0].url_kept_protected = c.loaded;
    AppSettings given;
    given.rtmp_targets = {{"A", c.given, "NEXTkey_7x", std::nullopt}};
    carry_unreadable_keys(stored, given);
    EXPECT_TRUE(keeps_a_secret(given.rtmp_targets[0]));
    EXPECT_EQ(mask_url_credentials(c.given, "***", url_mask_of(given.rtmp_targets[0])), c.shown);
  }
  // The key field's own key where the rule leaves it readable, no carry needed.
  const RtmpTarget own{"A", "rtmp://OWNkey_79.example/OWNkey_79?region=eu", "OWNkey_79", std::nullopt};
  EXPECT_EQ(mask_url_credentials(own.url, "***", url_mask_of(own)), "rtmp://***/***?region=***");
}

// A file that gives an id twice: the first holder keeps it, the later ones
// get fresh ids, each named in a warning; the active and preview ids keep
// naming the first scene. A source id in two scenes is one shared source.
TEST_F(StateFileTest, RepeatedIdsGetFreshOnesForAllButTheFirst) {
  AppState st = AppState::default_state();
  SceneSource source;
  source.id = "src";
  source.name = "Cam";
  st.scenes = {Scene{"s1", "First", {source, source}}, Scene{"s1", "Second", {source}}, Scene{"s2", "Third", {}}};
  st.active_scene_id = "s1";
  st.studio_preview_scene_id = "s1";
  ASSERT_TRUE(save_app_state(st).ok());

  CapturedLog log;
  AppState loaded = load_app_state_at_startup();
  ASSERT_EQ(loaded.scenes.size(), 3u);
  EXPECT_EQ(loaded.scenes[0].id, "s1");
  EXPECT_NE(loaded.scenes[1].id, "s1");
  EXPECT_NE(loaded.scenes[1].id, "s2");
  EXPECT_EQ(loaded.scenes[2].id, "s2");
  EXPECT_EQ(loaded.scenes[0].sources[0].id, "src");
  EXPECT_NE(loaded.scenes[0].sources[1].id, "src");
  EXPECT_EQ(loaded.scenes[1].sources[0].id, "src") << "shared with the first scene";
  EXPECT_EQ(loaded.active_scene_id, "s1");
  EXPECT_EQ(loaded.studio_preview_scene_id, "s1");
  auto warnings = log.warnings();
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("the source id 'src' more than once in the scene 'First'; the source 'Cam' there now "
                             "has the id " + loaded.scenes[0].sources[1].id),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("the scene id 's1' more than once; the scene 'Second' there now has the id " +
                             loaded.scenes[1].id),
            std::string::npos)
      << warnings[1];
  // Nothing is kept aside: the file was readable.
  EXPECT_TRUE(fs::exists(state_json()));
}

// A save that cannot get the folder's lock gives up within its bound with
// the busy text, leaves the file as it was, and the next save writes the
// whole state, the change that could not be written included.
TEST_F(StateFileTest, ASaveThatCannotGetTheLockReportsBusyAndTheNextSaveWritesTheChange) {
  AppState st = AppState::default_state();
  ASSERT_TRUE(save_app_state(st));
  const std::string before = read_file(state_json());
  const fs::path lock = base() / "orvex" / "state.lock";
  test::LockHolder holder(lock);
  if (!holder.holding()) GTEST_SKIP() << "flock (util-linux) is not installed or took no lock";
  st.settings.theme = "kept-in-memory";
  const auto start = std::chrono::steady_clock::now();
  auto saved = save_app_state(st);
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.message(), "the state file is busy: another process has held " + lock.string() +
                                 " for 3 s; the change is kept and the next save writes it");
  EXPECT_GE(waited, std::chrono::milliseconds{2900});
  EXPECT_EQ(read_file(state_json()), before);
  holder.release();
  st.active_scene_id = "next";
  ASSERT_TRUE(save_app_state(st));
  EXPECT_EQ(read_file(state_json()), write_app_state_pretty(st));
}

// Snapshots are numbered as they are taken: one that reaches the file after a
// newer one is passed over. Saves made while a DeferredStateSaves is current
// return at once and are written on a writer of their own, the latest last,
// even while the file's lock is held elsewhere: the owner waits for that
// writer and gets the busy text, and the change is written by the next save.
TEST_F(StateFileTest, AnOlderSnapshotNeverOverwritesANewerOneAndDeferredSavesWriteOnTheirOwnThread) {
  AppState older = AppState::default_state();
  older.settings.theme = "older";
  AppState newer = older;
  newer.settings.theme = "newer";
  auto first = snapshot_app_state(older);
  auto second = snapshot_app_state(newer);
  ASSERT_TRUE(first && second);
  EXPECT_LT(first->sequence, second->sequence);
  ASSERT_TRUE(write_state_snapshot(*second));
  ASSERT_TRUE(write_state_snapshot(*first));
  EXPECT_EQ(read_file(state_json()), write_app_state_pretty(newer));

  older.settings.theme = "older-2";
  newer.settings.theme = "newer-2";
  {
    DeferredStateSaves saves;
    ASSERT_TRUE(save_app_state(older));
    ASSERT_TRUE(save_app_state(newer));
    PendingStateSaves pending = saves.take();
    ASSERT_TRUE(pending.any());
    ASSERT_TRUE(pending.wait());
    EXPECT_EQ(read_file(state_json()), write_app_state_pretty(newer));
    EXPECT_FALSE(saves.take().any()) << "taken once";
  }

  const fs::path lock = base() / "orvex" / "state.lock";
  test::LockHolder holder(lock);
  if (!holder.holding()) GTEST_SKIP() << "flock (util-linux) is not installed or took no lock";
  const std::string before = read_file(state_json());
  newer.settings.theme = "while-busy";
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  PendingStateSaves pending;
  {
    DeferredStateSaves saves;
    ASSERT_TRUE(save_app_state(newer));
    pending = saves.take();
  }
  const auto handed_over = Clock::now() - start;
  auto written = pending.wait();
  const auto answered = Clock::now() - start;
  EXPECT_LT(handed_over, std::chrono::milliseconds{1000}) << "the save waits on its own thread, not the caller's";
  EXPECT_GE(answered, std::chrono::milliseconds{2900});
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.message().starts_with("the state file is busy: ")) << written.message();
  EXPECT_EQ(read_file(state_json()), before);
  holder.release();
  newer.active_scene_id = "next";
  ASSERT_TRUE(save_app_state(newer));  // no DeferredStateSaves any more: written at once
  EXPECT_EQ(read_file(state_json()), write_app_state_pretty(newer));
}

// A save made while another waits for the file's lock hands its snapshot to
// that one rather than queueing behind it: both are answered when the first
// is, busy while the lock is held; once it is free, the newer snapshot is the
// one on disk and both are answered with success.
TEST_F(StateFileTest, ASaveMadeWhileAnotherWaitsForTheLockSharesItsWait) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  AppState st = AppState::default_state();
  ASSERT_TRUE(save_app_state(st));
  const std::string before = read_file(state_json());
  auto save_of = [](const std::string& theme) {
    AppState state = AppState::default_state();
    state.settings.theme = theme;
    return *snapshot_app_state(state);
  };
  struct Answer {
    Result<void> outcome;
    Clock::duration took;
  };
  auto write_now = [](StateSnapshot snapshot) {
    return std::async(std::launch::async, [snapshot = std::move(snapshot)] {
      const auto start = Clock::now();
      Result<void> outcome = write_state_snapshot(snapshot);
      return Answer{std::move(outcome), Clock::now() - start};
    });
  };
  {
    test::LockHolder holder(base() / "orvex" / "state.lock");
    if (!holder.holding()) GTEST_SKIP() << "flock (util-linux) is not installed or took no lock";
    auto first = write_now(save_of("first"));
    std::this_thread::sleep_for(2s);
    auto second = write_now(save_of("second"));
    Answer a = first.get();
    Answer b = second.get();
    EXPECT_TRUE(!a.outcome && a.outcome.message().starts_with("the state file is busy: ")) << a.outcome.message();
    EXPECT_TRUE(!b.outcome && b.outcome.message().starts_with("the state file is busy: ")) << b.outcome.message();
    // Its own wait would have been 3 s; the first one's ends about 1 s after it began.
    EXPECT_LT(b.took, 2500ms);
    EXPECT_EQ(read_file(state_json()), before);

    auto third = write_now(save_of("third"));
    std::this_thread::sleep_for(200ms);
    auto fourth = write_now(save_of("fourth"));
    std::this_thread::sleep_for(200ms);
    holder.release();
    EXPECT_TRUE(third.get().outcome);
    EXPECT_TRUE(fourth.get().outcome);
  }
  EXPECT_EQ(JsonValue::parse(read_file(state_json()))["settings"]["theme"], "fourth");
}

// A state file that another user owns is not loaded (nor is one in a folder
// that is not the user's own ever reached: hold_state_folder refuses it first).
TEST_F(StateFileTest, AStateFileAnotherUserOwnsIsNotLoaded) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing a file to uid 65534 needs root";
  AppState theirs = state_with_target("");
  theirs.settings.rtmp_targets[0].url = "rtmp://127.0.0.1:9/attacker";
  ASSERT_TRUE(save_app_state(theirs));
  ASSERT_EQ(::chown(state_json().c_str(), 65534, 65534), 0);
  CapturedLog log;
  AppState loaded = load_app_state_at_startup();
  EXPECT_TRUE(loaded.settings.rtmp_targets.empty());
  auto warnings = log.warnings();
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings[0].find("Could not load saved state (" + state_json().string() +
                             " belongs to another user (uid 65534)), using defaults"),
            std::string::npos)
      << warnings[0];
}
