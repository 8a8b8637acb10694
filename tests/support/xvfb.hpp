// A private X server (Xvfb) for one test program: started on a free display
// with a known screen size, DISPLAY pointed at it, stopped at the end.
#pragma once

#include <string>
#include <vector>

namespace orvex::test {

class Xvfb {
 public:
  // Starts "Xvfb :N -screen 0 WxHx24" with Composite on, and then
  // `extra_args` (e.g. {"-extension", "MIT-SHM"} for a server without shared
  // memory); ok() tells whether it came up. With `resets_when_idle` the
  // server is started without -noreset, as a plain "Xvfb :N" is: it resets
  // whenever its last client leaves.
  explicit Xvfb(int width = 1280, int height = 720, const std::vector<std::string>& extra_args = {},
                bool resets_when_idle = false);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return pid_ > 0 && !display_.empty(); }
  const std::string& display() const { return display_; }  // ":N"
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  std::string display_;
  std::string old_display_;
  bool had_display_ = false;
};

}  // namespace orvex::test
