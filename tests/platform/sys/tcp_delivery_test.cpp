// Telling which socket a library opened to a peer, when other sockets of the
// process come and go at the same time.
#include "platform/sys/tcp_delivery.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/loopback.hpp"
#include "support/loopback_tcp.hpp"

namespace orvex::platform::sys {
namespace {

class NewTcpSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = test::listen_on_loopback(port_);
    ASSERT_GE(listener_, 0);
  }
  void TearDown() override {
    if (listener_ >= 0) ::close(listener_);
  }
  int listener_ = -1;
  std::uint16_t port_ = 0;
};

// A connection closed after the snapshot frees its number for the next one:
// that one is new all the same, and is found.
TEST_F(NewTcpSocket, OneOpenedUnderANumberThatWasInUseIsNew) {
  UniqueFd old = test::connect_loopback(port_);
  ASSERT_TRUE(old.valid());
  const int number = old.get();
  const std::vector<std::uint64_t> before = open_sockets();
  old.reset();
  UniqueFd made = test::connect_loopback(port_);
  ASSERT_TRUE(made.valid());
  ASSERT_EQ(made.get(), number) << "the number was not reused: the case is not shown";
  EXPECT_EQ(new_tcp_socket_to(before, port_), made.get());
}

// Beside another new one, connected there or still connecting, either may be
// the one asked for: none is named.
TEST_F(NewTcpSocket, NoneIsNamedBesideAnotherNewOne) {
  const std::vector<std::uint64_t> before = open_sockets();
  UniqueFd made = test::connect_loopback(port_);
  ASSERT_TRUE(made.valid());
  EXPECT_EQ(new_tcp_socket_to(before, port_), made.get());
  {
    UniqueFd connecting(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(connecting.valid());
    EXPECT_EQ(new_tcp_socket_to(before, port_), std::nullopt);
  }
  UniqueFd other = test::connect_loopback(port_);
  ASSERT_TRUE(other.valid());
  EXPECT_EQ(new_tcp_socket_to(before, port_), std::nullopt);
}

}  // namespace
}  // namespace orvex::platform::sys
