/*
 * Starts the suite's shared server once, deletes it after the last test, and asserts it is up
 * before parking the pointer at (639, 479).
 */
#include "support/x_server_test.hpp"

#include "support/x_test_window.hpp"

namespace orvex::test {

Xvfb* XServerTest::xvfb_ = nullptr;

void XServerTest::SetUpTestSuite() { xvfb_ = new Xvfb(kScreenW, kScreenH); }

void XServerTest::TearDownTestSuite() {
  delete xvfb_;
  xvfb_ = nullptr;
}

void XServerTest::SetUp() {
  ASSERT_TRUE(xvfb_->ok());
  move_pointer(kScreenW - 1, kScreenH - 1);
}

}  // namespace orvex::test
