// The processes of a process group as /proc shows them: whether any of them
// still runs, and a bounded wait for the last of them to end. A helper of a
// killed group is not the studio's child, so no wait() can tell when it is
// gone; a zombie counts as ended (its new parent reaps it).
#pragma once

#include <sys/types.h>

#include <chrono>

namespace orvex::platform::sys {

// Some process of group `group` has not ended yet.
bool process_group_running(pid_t group);

// Looks every 10 ms until no process of `group` runs, at most `limit`; true
// when none does.
bool wait_process_group_gone(pid_t group, std::chrono::milliseconds limit);

}  // namespace orvex::platform::sys
