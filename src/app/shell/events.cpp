/*
 * Tells whether a name matches an entry of kEventNames exactly.
 */
#include "app/shell/events.hpp"

#include <algorithm>

namespace orvex {

bool is_event_name(std::string_view name) {
  return std::find(kEventNames.begin(), kEventNames.end(), name) != kEventNames.end();
}

}  // namespace orvex
