// System-wide shortcuts on X11: each one is a passive key grab on the root
// window (XGrabKey's protocol request), made four times so that it works with
// NumLock and CapsLock on or off. A thread of its own reads the key events of
// a private X connection and calls the shortcut's handler on that thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "platform/x11/accelerator.hpp"

namespace orvex::platform::x11 {

enum class ShortcutState { pressed, released };
using ShortcutHandler = std::function<void(ShortcutState)>;

class GlobalShortcuts {
 public:
  // Connects to the X server of `display` (":N"; the environment's DISPLAY when empty).
  static Result<std::unique_ptr<GlobalShortcuts>> open(const std::string& display = "");
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Fails when the shortcut is registered already (here, or grabbed by another
  // program) or its key is not on the keyboard. `name` is used in messages.
  Result<void> register_shortcut(const Accelerator& accelerator, const std::string& name, ShortcutHandler handler);
  void unregister_all();
  std::size_t count() const;

  struct Impl;

 private:
  explicit GlobalShortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::platform::x11
