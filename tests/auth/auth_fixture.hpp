// A private studio folder and key folder, the test provider, and an
// AuthState that talks to it through the real client and listener. The
// browser stand-in runs as its own program for each flow.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "auth/auth_file.hpp"
#include "auth/sign_in.hpp"
#include "support/child_pipes.hpp"
#include "support/oidc_provider.hpp"
#include "support/support.hpp"

namespace orvex::test {

class AuthFixture : public ::testing::Test {
 protected:
  AuthFixture() {
    auth_ = std::make_shared<AuthState>();
    auth_->session = std::make_shared<Guarded<AuthSession>>();
    auth_->client = HttpClient(HttpClientSettings{std::chrono::seconds(2), std::chrono::seconds(3)});
    auth_->provider = *provider_endpoints(provider_.base_url());
    auth_->callback_limit = std::chrono::seconds(20);
  }
  ~AuthFixture() override {
    for (auto& t : browsers_) t.join();
  }

  // Opens the address in the browser stand-in, as the desktop would: at once, without waiting for it.
  UrlOpener browser() {
    return [this](const std::string& url) -> Result<void> {
      std::lock_guard lock(mutex_);
      browsers_.emplace_back([this, url] {
        auto run = run_captured({test_browser_path(), url}, {}, "", 60000);
        std::lock_guard lock(mutex_);
        pages_.push_back(run.out);
      });
      return success();
    };
  }
  // What the browser showed at the end of each flow ("<status>\n<body>").
  std::vector<std::string> pages() {
    std::vector<std::thread> running;
    {
      std::lock_guard lock(mutex_);
      running.swap(browsers_);
    }
    for (auto& t : running) t.join();
    std::lock_guard lock(mutex_);
    return pages_;
  }

  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.path().c_str()};
  ScopedEnv home_{"HOME", (dir_.path() / "home").c_str()};
  ScopedEnv data_{"XDG_DATA_HOME", (dir_.path() / "data").c_str()};
  ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  TestOidcProvider provider_;
  std::shared_ptr<AuthState> auth_;

 private:
  std::mutex mutex_;
  std::vector<std::thread> browsers_;
  std::vector<std::string> pages_;
};

}  // namespace orvex::test
