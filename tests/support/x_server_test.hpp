// The fixture of tests that need an X server: one private 640 x 480 Xvfb for
// the whole suite, and the pointer moved to the bottom-right corner before
// each test (out of the way of the pixels a test reads).
#pragma once

#include <gtest/gtest.h>

#include "support/xvfb.hpp"

namespace orvex::test {

class XServerTest : public ::testing::Test {
 public:
  static constexpr int kScreenW = 640, kScreenH = 480;

  static void SetUpTestSuite();
  static void TearDownTestSuite();

 protected:
  void SetUp() override;

 private:
  static Xvfb* xvfb_;
};

}  // namespace orvex::test
