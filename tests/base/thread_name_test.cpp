#include "base/named_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>

namespace orvex {
namespace {

TEST(ThreadName, SystemKeepsFifteenBytesAndTheThreadKnowsItsFullName) {
  std::promise<std::pair<std::string, std::string>> seen;
  auto result = NamedThread::spawn("orvex-pipe-65535", 0, [&seen] {
    char os_name[32] = {};
    pthread_getname_np(pthread_self(), os_name, sizeof os_name);
    seen.set_value({os_name, current_thread_name()});
  });
  ASSERT_TRUE(result) << result.message();
  auto [os_name, full] = seen.get_future().get();
  EXPECT_EQ(os_name, "orvex-pipe-6553");
  EXPECT_EQ(full, "orvex-pipe-65535");
  EXPECT_EQ(os_thread_name("orvex-ffmpeg-log"), "orvex-ffmpeg-lo");
  EXPECT_EQ(os_thread_name("orvex-preview"), "orvex-preview");
}

}  // namespace
}  // namespace orvex
