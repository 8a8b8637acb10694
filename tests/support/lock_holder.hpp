// Another process of the user that holds an flock on a lock file, as a second
// program saving into the same folder would: a shell that takes the lock on
// its descriptor 9 and then becomes "sleep", so the lock goes with that one
// process when the holder is ended.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/support.hpp"

namespace orvex::test {

class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& lock_path) {
    if (!have_program("flock")) return;
    const std::filesystem::path ready = lock_path.string() + ".held";
    std::filesystem::remove(ready);
    pid_ = spawn({"sh", "-c",
                  "exec 9>>\"$0\" && flock -x 9 && : > \"$1\" && exec sleep 300", lock_path.string(), ready.string()});
    for (int i = 0; pid_ > 0 && i < 3000 && !std::filesystem::exists(ready); ++i) ::usleep(10000);
    if (!std::filesystem::exists(ready)) release();
    std::filesystem::remove(ready);
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // False when flock (util-linux) is missing or the lock was not taken.
  bool holding() const { return pid_ > 0; }
  // Ends the holder; the lock is free once this returns.
  void release() {
    if (pid_ > 0) terminate(pid_);
    pid_ = -1;
  }

 private:
  int pid_ = -1;
};

}  // namespace orvex::test
