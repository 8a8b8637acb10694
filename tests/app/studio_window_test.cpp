// The studio program itself under a private X server: it logs its start,
// opens window "main" and ends with status 0 when the window is closed.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/child_pipes.hpp"
#include "support/support.hpp"
#include "support/xvfb.hpp"

namespace orvex {
namespace {

using namespace std::chrono_literals;

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  xcb_atom_t a = reply ? reply->atom : 0;
  std::free(reply);
  return a;
}

// Asks the window to close the way a window manager does (WM_DELETE_WINDOW).
void request_close(std::uint32_t window) {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom(c, "WM_PROTOCOLS");
  event.data.data32[0] = atom(c, "WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  xcb_send_event(c, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
  xcb_flush(c);
  xcb_disconnect(c);
}

TEST(Studio, OpensItsWindowLogsItsStartAndExitsZeroWhenClosed) {
  test::Xvfb x(1600, 1000);
  ASSERT_TRUE(x.ok());
  test::TempDir appdata;
  std::string out = std::string(ORVEX_TEST_BIN_DIR) + "/studio_test_output";
  std::filesystem::create_directories(out);
  // A temporary folder of its own: the folders that other tests' studios left in the shared one
  // would be cleaned up, and told, between the two lines read below.
  const auto temporary = appdata.path() / "tmp";
  std::filesystem::create_directory(temporary);
  std::filesystem::permissions(temporary, std::filesystem::perms::owner_all);
  test::PipedChild studio({test::orvex_path()},
                          {{"APPDATA", appdata.path().string()},
                           {"XDG_DATA_HOME", (appdata.path() / "data").string()},
                           {"XDG_CACHE_HOME", (appdata.path() / "cache").string()},
                           {"TMPDIR", temporary.string()},
                           {"XDG_RUNTIME_DIR", std::nullopt},
                           {"NO_COLOR", "1"},
                           {"ORVEX_LOG", std::nullopt}},
                          out + "/studio.err");
  ASSERT_TRUE(studio.running());

  std::string info;
  bool shown = false;
  for (int i = 0; i < 600 && !shown; ++i) {
    shown = test::run({"xwininfo", "-name", "ORVEX"}, &info) == 0;
    if (!shown) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(shown);
  EXPECT_NE(info.find("Width: 1440"), std::string::npos) << info;
  EXPECT_NE(info.find("Height: 900"), std::string::npos) << info;
  std::this_thread::sleep_for(1s);  // let the page paint before the picture is taken
  ASSERT_EQ(test::run({"import", "-window", "root", out + "/studio.png"}), 0);

  std::smatch id;
  ASSERT_TRUE(std::regex_search(info, id, std::regex("Window id: (0x[0-9a-f]+)")));
  // Asked again while the window stands: a request that arrives while the program is still busy
  // starting may be dropped by the toolkit.
  auto window = static_cast<std::uint32_t>(std::stoul(id[1], nullptr, 16));
  for (int i = 0; i < 20 && test::run({"xwininfo", "-id", id[1].str()}) == 0; ++i) {
    request_close(window);
    for (int j = 0; j < 15 && test::run({"xwininfo", "-id", id[1].str()}) == 0; ++j) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(studio.finish(30000), 0);

  auto first = studio.read_line(1000);
  auto second = studio.read_line(1000);
  ASSERT_TRUE(first && second);
  std::regex stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{6}Z ");
  EXPECT_TRUE(std::regex_search(*first, stamp)) << *first;
  EXPECT_NE(first->find("  INFO orvex: ORVEX starting..."), std::string::npos) << *first;
  EXPECT_NE(second->find("  WARN orvex: Could not load saved state ("), std::string::npos) << *second;
  EXPECT_NE(second->find("), using defaults"), std::string::npos) << *second;
  EXPECT_FALSE(std::filesystem::exists(appdata.path() / "orvex" / "state.json")) << "nothing is saved at start-up";
  EXPECT_TRUE(std::filesystem::is_directory(appdata.path() / "data" / "orvex" / "webview")) << "the web view's profile";
}

TEST(Studio, WithoutADisplayEndsWithStatus101AndSaysWhy) {
  test::TempDir appdata;
  auto result = test::run_captured({test::orvex_path()},
                                   {{"APPDATA", appdata.path().string()},
                                    {"XDG_DATA_HOME", (appdata.path() / "data").string()},
                                    {"XDG_CACHE_HOME", (appdata.path() / "cache").string()},
                                    {"DISPLAY", std::nullopt},
                                    {"WAYLAND_DISPLAY", std::nullopt},
                                    {"NO_COLOR", "1"}});
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.err, "Error while running ORVEX: cannot open the display (GTK could not start)\n");
  EXPECT_NE(result.out.find("ORVEX starting..."), std::string::npos);
}

}  // namespace
}  // namespace orvex
