/*
 * Checks that an absolute XDG value decides the configuration and data folders, that an absolute
 * HOME is the fallback, and that without either there is no folder.
 */
#include "platform/sys/folders.hpp"

#include <gtest/gtest.h>

#include "support/support.hpp"

using orvex::test::ScopedEnv;
namespace sys = orvex::platform::sys;

TEST(Folders, XdgVariablesThenHomeThenNone) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* config;  // nullptr: none
    const char* data;
  };
  const Case cases[] = {
      {"/x", "/h", "/x", "/x"},
      {nullptr, "/h", "/h/.config", "/h/.local/share"},
      {"", "/h", "/h/.config", "/h/.local/share"},          // empty counts as unset
      {"relative", "/h", "/h/.config", "/h/.local/share"},  // so does a relative path
      {nullptr, nullptr, nullptr, nullptr},
      {nullptr, "relative-home", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ScopedEnv config("XDG_CONFIG_HOME", c.xdg);
    // Both XDG variables get the same value, so only the HOME fallback tells the folders apart:
    // "/h" gives /h/.config and /h/.local/share.
    ScopedEnv data("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto got_config = sys::config_home();
    auto got_data = sys::data_home();
    // No folder is compared as the text "(none)", so a null expectation is never dereferenced.
    EXPECT_EQ(got_config ? got_config->string() : "(none)", c.config ? c.config : "(none)");
    EXPECT_EQ(got_data ? got_data->string() : "(none)", c.data ? c.data : "(none)");
  }
}
