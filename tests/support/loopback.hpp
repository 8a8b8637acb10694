// The client side of tests that talk TCP on the loopback address.
#pragma once

#include <cstdint>

#include "platform/sys/unique_fd.hpp"

namespace orvex::test {

// A connection to 127.0.0.1:`port`; an empty fd when nothing accepts there.
platform::sys::UniqueFd connect_loopback(std::uint16_t port);

}  // namespace orvex::test
