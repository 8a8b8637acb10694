/*
 * Checks the life of threads started by the wrappers: the name and stack size they run with, and
 * what happens when their handle is dropped, detached or waited for. Flags set by the thread
 * bodies show whether a body had ended at a given point. Where a drop must not wait, the body is
 * held back until after the drop, so a wrong join would hang the test.
 */
#include "base/named_thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <thread>
#include <stdexcept>
#include <string>

using namespace orvex;

TEST(NamedThread, OsNamesAreCutToFifteenBytesOnACharacterBoundary) {
  struct Case {
    std::string full;
    std::string os;
  };
  // "orvex-x11:" takes 10 of the 15 bytes, so "Test source" is cut to "Test " with its space kept.
  // A zero byte ends the name early.
  const Case cases[] = {
      {"orvex-preview", "orvex-preview"},
      {"orvex-x11:Test source", "orvex-x11:Test "},
      {"orvex-x11:abcd\xc3\xa9", "orvex-x11:abcd"},      // the é would end at byte 16
      {"orvex-x11:abc\xc3\xa9xyz", "orvex-x11:abc\xc3\xa9"},  // the é ends at byte 15
      {std::string("orvex-x11:a\0b", 13), "orvex-x11:a"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(os_thread_name(c.full), c.os) << c.full;
}

// glibc hands a new thread a cached stack of an ended thread when that one is
// at most four times the asked size, so the size is looked at in a fresh
// process, where no stack is cached yet.
TEST(NamedThread, RunsWithItsNameAndStackSize) {
  // This style runs the test program anew for the child; a plain fork would carry over the
  // parent's cached stacks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string seen_name;
        std::size_t seen_stack = 0;
        auto thread = NamedThread::spawn("orvex-x11:Main screen", 2 * 1024 * 1024, [&] {
          // Linux names need 16 bytes with the final zero; a smaller buffer would make the call
          // fail.
          char name[32] = {};
          pthread_getname_np(pthread_self(), name, sizeof name);
          seen_name = name;
          pthread_attr_t attr;
          pthread_getattr_np(pthread_self(), &attr);
          pthread_attr_getstacksize(&attr, &seen_stack);
          pthread_attr_destroy(&attr);
        });
        if (!thread.ok()) {
          std::fprintf(stderr, "spawn failed: %s\n", thread.message().c_str());
          std::exit(1);
        }
        thread->join();
        std::fprintf(stderr, "name=%s stack=%zu\n", seen_name.c_str(), seen_stack);
        std::exit(seen_name == "orvex-x11:Main " && seen_stack == 2u * 1024 * 1024 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "name=orvex-x11:Main  stack=2097152");
}

TEST(NamedThread, ADroppedThreadIsJoinedAndADetachedOneRunsOn) {
  std::atomic<bool> ended{false};
  {
    auto thread = NamedThread::spawn("", 0, [&] {
      // Keeps the body busy when the scope ends, so that the flag can be set afterwards only if
      // the drop joined.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ended.store(true);
    });
    ASSERT_TRUE(thread.ok()) << thread.message();
  }
  EXPECT_TRUE(ended.load());

  // Shared and captured by value, because a detached body may still use the flags after this test
  // has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  {
    auto thread = NamedThread::spawn("", 0, [release, done] {
      while (!release->load()) std::this_thread::yield();
      done->store(true);
    });
    ASSERT_TRUE(thread.ok());
    thread->detach();
  }  // dropped while its body still waits
  EXPECT_FALSE(done->load());
  // Lets the detached thread finish instead of spinning for the rest of the process.
  release->store(true);
}

TEST(NamedThread, ABlockingTaskIsReadyWhenItsBodyHasEndedAndDroppingItNeverWaits) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto done = run_blocking("", 0, [] {});
  ASSERT_TRUE(done.ok());
  done->wait();
  {
    auto pending = run_blocking("", 0, [release] {
      while (!release->load()) std::this_thread::yield();
    });
    ASSERT_TRUE(pending.ok());
  }  // dropped while its body still runs
  release->store(true);
}

TEST(NamedThread, ACallOnItsOwnThreadReturnsOnceTheThreadHasEndedWithWhatEscapedIt) {
  std::string name;
  std::atomic<bool> ended{false};
  // Capturing locals by reference is fine here, as the call returns after the thread has ended.
  ASSERT_TRUE(run_on_own_thread("orvex-own", 0, [&] {
    name = current_thread_name();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ended = true;
  }));
  EXPECT_EQ(name, "orvex-own");
  EXPECT_TRUE(ended.load());

  auto thrown = run_on_own_thread("", 0, [] { throw std::runtime_error("listing broke"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.message(), "listing broke");
  // An int carries no what() text, so a fixed message stands in for it.
  auto odd = run_on_own_thread("", 0, [] { throw 7; });
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.message(), "unknown failure");
}
