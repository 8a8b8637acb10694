/*
 * Takes one loopback listener through an accept that times out, a client's connection, three bytes
 * sent to it, and writes after it has closed.
 */
#include "platform/sys/loopback_tcp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "support/loopback.hpp"

namespace orvex::platform::sys {
namespace {

using namespace std::chrono_literals;

TEST(LoopbackTcp, AcceptWaitsInStepsAndCarriesBytes) {
  auto listener = LoopbackListener::open();
  ASSERT_TRUE(listener) << listener.message();
  ASSERT_NE(listener->port(), 0);

  // Nobody has connected yet: running out of time is a success holding no connection, distinct
  // from an error.
  auto none = listener->accept_for(50ms);
  ASSERT_TRUE(none) << none.message();
  EXPECT_FALSE(none->has_value());

  UniqueFd client = test::connect_loopback(listener->port());
  ASSERT_TRUE(client);
  auto conn = listener->accept_for(5s);
  ASSERT_TRUE(conn && conn->has_value());
  EXPECT_TRUE((*conn)->set_nodelay());
  EXPECT_NE(fcntl((*conn)->fd(), F_GETFD) & FD_CLOEXEC, 0);
  const std::uint8_t bytes[] = {1, 2, 3};
  ASSERT_TRUE((*conn)->write_all(bytes, 3));
  std::uint8_t got[3] = {};
  ASSERT_EQ(read(client.get(), got, 3), 3);
  EXPECT_EQ(got[2], 3);

  // The peer gone: writing fails instead of raising SIGPIPE.
  client.reset();
  std::vector<std::uint8_t> big(1 << 20);
  bool failed = false;
  // The first write after the close may still succeed, since the kernel can buffer it before the
  // peer's reset arrives, so up to 50 writes of 1 MiB are tried.
  for (int i = 0; i < 50 && !failed; ++i) failed = !(*conn)->write_all(big.data(), big.size());
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace orvex::platform::sys
