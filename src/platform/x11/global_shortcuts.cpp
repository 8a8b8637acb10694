/*
 * Turns key events from passive grabs into handler calls. open() connects, reads the keyboard
 * mapping and only then starts the reader thread. Registering and unregistering send their
 * requests on the caller's thread, while read_events() matches incoming events against the
 * recorded grabs; both sides share grabs and held under one mutex. Destruction releases the grabs
 * first, then wakes and joins the reader, and disconnects last.
 */
#include "platform/x11/global_shortcuts.hpp"

#include <X11/keysym.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include "base/named_thread.hpp"
#include "base/os_error.hpp"

namespace orvex::platform::x11 {

namespace {

struct Grab {
  xcb_keycode_t keycode;
  std::uint16_t modifiers;
  std::string name;
  std::shared_ptr<ShortcutHandler> handler;
};

constexpr std::uint16_t kRelevantModifiers =
    XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4 | XCB_MOD_MASK_5;

}  // namespace

struct GlobalShortcuts::Impl {
  xcb_connection_t* conn = nullptr;
  xcb_window_t root = 0;
  xcb_keycode_t min_keycode = 0;
  // Filled by load_keyboard() before the reader starts and unchanged after that, so both threads
  // read it without the mutex; the same holds for min_keycode and numlock_mask.
  std::vector<std::vector<xcb_keysym_t>> keysyms;  // per keycode from min_keycode
  std::uint16_t numlock_mask = XCB_MOD_MASK_2;
  int wake_fd = -1;
  NamedThread reader;  // joined by the destructor, after the wake-up

  mutable std::mutex mutex;
  std::vector<Grab> grabs;
  std::map<xcb_keycode_t, std::shared_ptr<ShortcutHandler>> held;  // pressed, release not seen yet

  ~Impl() {
    // Not joinable when open() failed before the thread started. The descriptor and the connection
    // must outlive the reader, which uses both until it is joined.
    if (reader.joinable()) {
      std::uint64_t one = 1;
      (void)!write(wake_fd, &one, sizeof one);
      reader.join();
    }
    if (wake_fd >= 0) close(wake_fd);
    if (conn != nullptr) xcb_disconnect(conn);
  }

  // The server compares a grab's modifiers exactly, so each lock state needs its own grab:
  // Control+Mod1 (12) with NumLock on Mod2 (16) is grabbed as 12, 14, 28 and 30.
  std::vector<std::uint16_t> lock_variants() const {
    return {0, XCB_MOD_MASK_LOCK, numlock_mask, static_cast<std::uint16_t>(XCB_MOD_MASK_LOCK | numlock_mask)};
  }

  xcb_keycode_t keycode_for(xcb_keysym_t sym) const {
    // Prefer the key that carries the symbol unshifted.
    for (std::size_t level = 0; level < 2; ++level) {
      for (std::size_t i = 0; i < keysyms.size(); ++i) {
        if (keysyms[i].size() > level && keysyms[i][level] == sym) {
          return static_cast<xcb_keycode_t>(min_keycode + i);
        }
      }
    }
    // No key has keycode 0, and in a grab request 0 would mean any key, so callers must test for
    // it.
    return 0;
  }

  void load_keyboard() {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    min_keycode = setup->min_keycode;
    int count = setup->max_keycode - setup->min_keycode + 1;
    auto* reply = xcb_get_keyboard_mapping_reply(
        conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr);
    // Without a reply keysyms stays empty, so keycode_for() finds nothing, every registration
    // fails and numlock_mask keeps its default.
    if (reply != nullptr) {
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
      int per = reply->keysyms_per_keycode;
      keysyms.assign(static_cast<std::size_t>(count), {});
      for (int k = 0; k < count; ++k) keysyms[k].assign(syms + k * per, syms + (k + 1) * per);
      std::free(reply);
    }
    // Which ModN NumLock sits on differs between servers; ask.
    xcb_keycode_t numlock = keycode_for(XK_Num_Lock);
    auto* mods = xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr);
    if (mods != nullptr && numlock != 0) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(mods);
      int per = mods->keycodes_per_modifier;
      for (int m = 0; m < 8; ++m) {
        for (int i = 0; i < per; ++i) {
          // Row m of the mapping belongs to modifier bit m: NumLock in row 4 gives 1 << 4 = 16,
          // which is Mod2.
          if (codes[m * per + i] == numlock) numlock_mask = static_cast<std::uint16_t>(1u << m);
        }
      }
    }
    std::free(mods);
  }

  // A round trip: the server has handled every request sent so far, so the
  // keys are free for other clients once this returns.
  void sync() { std::free(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)); }

  void ungrab(const Grab& g) {
    for (auto variant : lock_variants()) {
      xcb_ungrab_key(conn, g.keycode, root, static_cast<std::uint16_t>(g.modifiers | variant));
    }
  }

  void read_events() {
    pollfd fds[2] = {{xcb_get_file_descriptor(conn), POLLIN, 0}, {wake_fd, POLLIN, 0}};
    while (true) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn)) {
        std::uint8_t type = event->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
          auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
          // Control with NumLock on Mod2 arrives as 4 | 16 = 20 and is cut to 4, the value stored
          // in the grab. numlock_mask is removed as well because NumLock may sit on Mod5 or
          // another bit that otherwise counts.
          std::uint16_t state = key->state & kRelevantModifiers & static_cast<std::uint16_t>(~numlock_mask);
          std::shared_ptr<ShortcutHandler> handler;
          {
            std::lock_guard lock(mutex);
            if (type == XCB_KEY_PRESS) {
              for (const auto& g : grabs) {
                if (g.keycode == key->detail && g.modifiers == state) handler = g.handler;
              }
              if (handler) held[key->detail] = handler;
            } else {
              // The modifiers may already be up when the key itself is released.
              auto it = held.find(key->detail);
              if (it != held.end()) {
                handler = it->second;
                held.erase(it);
              }
            }
          }
          // Called without the mutex, so a handler may itself register or unregister shortcuts;
          // the shared pointer keeps it alive if that drops its grab. A call in progress can
          // outlast unregister_all().
          if (handler) (*handler)(type == XCB_KEY_PRESS ? ShortcutState::pressed : ShortcutState::released);
        }
        std::free(event);
      }
      // A lost connection ends the thread, and with it all handler calls.
      if (xcb_connection_has_error(conn)) return;
      if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents & POLLIN) return;
    }
  }
};

GlobalShortcuts::GlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GlobalShortcuts::~GlobalShortcuts() {
  if (impl_) unregister_all();
}

Result<std::unique_ptr<GlobalShortcuts>> GlobalShortcuts::open(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  int screen_number = 0;
  impl->conn = xcb_connect(display.empty() ? nullptr : display.c_str(), &screen_number);
  if (xcb_connection_has_error(impl->conn)) {
    return fail(fmt::format("cannot connect to the X server{}", display.empty() ? "" : " " + display));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(impl->conn));
  // A display of :0.1 gives screen number 1, so the loop steps once to reach that screen's root.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  impl->root = it.data->root;
  impl->load_keyboard();
  impl->wake_fd = eventfd(0, EFD_CLOEXEC);
  if (impl->wake_fd < 0) return fail("cannot create the hotkey wake-up: " + os_error_text(errno));
  // The address stays valid when the unique_ptr is moved, because the Impl itself does not move,
  // and ~Impl() joins the reader before the members go.
  Impl* raw = impl.get();
  auto reader = NamedThread::spawn("orvex-hotkeys", 0, [raw] { raw->read_events(); });
  if (!reader) return fail("cannot start the hotkey reader: " + reader.message());
  impl->reader = std::move(*reader);
  return std::unique_ptr<GlobalShortcuts>(new GlobalShortcuts(std::move(impl)));
}

Result<void> GlobalShortcuts::register_shortcut(const Accelerator& accelerator, const std::string& name,
                                                ShortcutHandler handler) {
  Impl& d = *impl_;
  xcb_keycode_t keycode = d.keycode_for(accelerator.keysym);
  if (keycode == 0) return fail(fmt::format("hotkey {} has no key on this keyboard", name));
  // Held until the grab is in the list, so that the reader cannot look up a press of the new
  // shortcut before its entry is there.
  std::lock_guard lock(d.mutex);
  for (const auto& g : d.grabs) {
    if (g.keycode == keycode && g.modifiers == accelerator.modifiers) {
      return fail(fmt::format("hotkey {} is already registered", name));
    }
  }
  Grab grab{keycode, accelerator.modifiers, name, std::make_shared<ShortcutHandler>(std::move(handler))};
  std::vector<xcb_void_cookie_t> cookies;
  for (auto variant : d.lock_variants()) {
    cookies.push_back(xcb_grab_key_checked(d.conn, 1, d.root, static_cast<std::uint16_t>(grab.modifiers | variant),
                                           keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
  }
  bool taken = false;
  // All four requests are sent before the first check, so they do not cost a round trip each.
  for (auto cookie : cookies) {
    if (xcb_generic_error_t* error = xcb_request_check(d.conn, cookie)) {
      taken = true;
      std::free(error);
    }
  }
  // Some variants may have been granted while another was refused, so all four are released; an
  // ungrab of a combination this client does not hold has no effect.
  if (taken) {
    d.ungrab(grab);
    d.sync();
    return fail(fmt::format("hotkey {} is already taken by another program", name));
  }
  d.grabs.push_back(std::move(grab));
  return success();
}

void GlobalShortcuts::unregister_all() {
  Impl& d = *impl_;
  std::lock_guard lock(d.mutex);
  for (const auto& g : d.grabs) d.ungrab(g);
  d.grabs.clear();
  // A shortcut still pressed at this point gets no released call.
  d.held.clear();
  d.sync();
}

std::size_t GlobalShortcuts::count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->grabs.size();
}

}  // namespace orvex::platform::x11
