/*
 * Passes on the platform layer's answer on capture support, putting a fixed prefix before its
 * error text.
 */
#include "grabkit/utils/x11.hpp"

#include "platform/x11/capture_support.hpp"

namespace orvex::grabkit {

Result<bool> is_supported() {
  auto supported = platform::x11::capture_supported();
  if (!supported) return fail("Failed to check support: " + supported.message());
  return *supported;
}

}  // namespace orvex::grabkit
