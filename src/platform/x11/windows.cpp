/*
 * Lists viewable application windows with their titles and finds a window's outer rectangle. The
 * list starts from the root's children: each is filtered by its attributes, traced down to its
 * client window, filtered again by process and type, and given a title. A listed handle names the
 * client, so the rectangle query climbs back up to the child of the root and measures the frame.
 * Both queries run through KeptConnection::run and watch for X errors with an XErrorTrap, since
 * windows can vanish between requests.
 */
#include "platform/x11/windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <array>
#include <fmt/format.h>

#include "platform/x11/x_connection.hpp"
#include "platform/x11/window_tree.hpp"

namespace orvex::platform::x11 {

namespace {

struct Property {
  Atom type = None;
  int format = 0;
  std::string bytes;       // format 8
  std::vector<long> items;  // format 32 (Xlib hands them over as longs)
};

// Gives nothing when the request fails or the property does not exist. At most 65536 four-byte
// units (256 KiB) are read and the rest is cut off. A property of another type than the one asked
// for comes back with its real type but no content; format 16 also leaves both containers empty.
std::optional<Property> read_property(Display* display, Window window, Atom name, Atom type = AnyPropertyType) {
  Atom actual_type = None;
  int actual_format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, name, 0, 65536, False, type, &actual_type, &actual_format, &count, &after,
                         &data) != Success)
    return std::nullopt;
  if (actual_type == None) {
    if (data) XFree(data);
    return std::nullopt;
  }
  Property p;
  p.type = actual_type;
  p.format = actual_format;
  if (data) {
    if (actual_format == 8) {
      p.bytes.assign(reinterpret_cast<const char*>(data), count);
    } else if (actual_format == 32) {
      const long* values = reinterpret_cast<const long*>(data);
      p.items.assign(values, values + count);
    }
    XFree(data);
  }
  return p;
}

std::string latin1_to_utf8(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9; two bytes are enough because Latin-1
      // ends at 0xFF.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Finds the client window (the one with WM_STATE) under a window-manager
// frame; without a window manager nothing has WM_STATE.
std::optional<Window> find_client(Display* display, Window window, Atom wm_state, int depth) {
  if (read_property(display, window, wm_state)) return window;
  // Each window visited costs round trips to the server, so the search is bounded: depth 3 covers
  // the start window and three levels below it.
  if (depth == 0) return std::nullopt;
  Window root_return, parent_return, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, window, &root_return, &parent_return, &children, &count)) return std::nullopt;
  std::optional<Window> found;
  for (unsigned int i = 0; i < count && !found; ++i) found = find_client(display, children[i], wm_state, depth - 1);
  if (children) XFree(children);
  return found;
}

bool is_helper_window_type(Display* display, Window window) {
  auto types = read_property(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM);
  // A window that states no type counts as an ordinary one.
  if (!types) return false;
  static constexpr std::array<const char*, 12> kHelperTypes = {
      "_NET_WM_WINDOW_TYPE_UTILITY",       "_NET_WM_WINDOW_TYPE_TOOLBAR",    "_NET_WM_WINDOW_TYPE_MENU",
      "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP",
      "_NET_WM_WINDOW_TYPE_NOTIFICATION",  "_NET_WM_WINDOW_TYPE_COMBO",      "_NET_WM_WINDOW_TYPE_DND",
      "_NET_WM_WINDOW_TYPE_DOCK",          "_NET_WM_WINDOW_TYPE_DESKTOP",    "_NET_WM_WINDOW_TYPE_SPLASH"};
  for (long t : types->items)
    for (const char* name : kHelperTypes)
      if (static_cast<Atom>(t) == XInternAtom(display, name, False)) return true;
  return false;
}

bool belongs_to_this_process(Display* display, Window window) {
  auto pid = read_property(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL);
  if (!pid || pid->items.empty() || static_cast<pid_t>(pid->items[0]) != getpid()) return false;
  // A process id means this process only for clients of this machine.
  auto machine = read_property(display, window, XA_WM_CLIENT_MACHINE);
  // Without a usable machine name the matching process id decides alone.
  if (!machine || machine->format != 8) return true;
  // The last byte stays zero, so the name is terminated even if gethostname cuts it.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return true;
  return machine->bytes == host;
}

}  // namespace

std::string window_title(Display* display, Window window) {
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  if (auto name = read_property(display, window, XInternAtom(display, "_NET_WM_NAME", False), utf8);
      name && name->format == 8)
    return name->bytes;
  auto name = read_property(display, window, XA_WM_NAME);
  if (!name || name->format != 8) return "";
  if (name->type == XA_STRING) return latin1_to_utf8(name->bytes);
  if (name->type == utf8) return name->bytes;
  // COMPOUND_TEXT and other encodings: let Xlib convert what it can.
  XTextProperty prop{reinterpret_cast<unsigned char*>(name->bytes.data()), name->type, 8,
                     static_cast<unsigned long>(name->bytes.size())};
  char** list = nullptr;
  int count = 0;
  std::string title;
  // A positive result is the number of characters that could not be converted, so partly converted
  // text is still used; errors are negative.
  if (Xutf8TextPropertyToTextList(display, &prop, &list, &count) >= Success && list != nullptr) {
    for (int i = 0; i < count; ++i) title += list[i];
    XFreeStringList(list);
    return title;
  }
  return name->bytes;
}

std::optional<Window> toplevel_of(Display* display, Window window) {
  Window root = DefaultRootWindow(display);
  Window current = window;
  // Each pass climbs one level. The root itself has parent None and is returned as it is; a window
  // from which 64 queries do not reach the root gives nothing.
  for (int guard = 0; guard < 64; ++guard) {
    Window root_return, parent, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, current, &root_return, &parent, &children, &count)) return std::nullopt;
    if (children) XFree(children);
    if (parent == root || parent == None) return current;
    current = parent;
  }
  return std::nullopt;
}

Result<Window> toplevel_attributes(Display* display, XErrorTrap& trap, std::uint64_t handle, XWindowAttributes& attrs) {
  auto top = toplevel_of(display, static_cast<Window>(handle));
  // XGetWindowAttributes waits for its reply, so an error from the climb or from this call has
  // arrived before the trap is tested.
  if (!top || !XGetWindowAttributes(display, *top, &attrs) || trap.failed())
    return fail(trap.error_code() ? trap.error_text() : fmt::format("window {} is gone", handle));
  return *top;
}

namespace {

Result<std::vector<TopLevelWindow>> query_windows(XConnection& conn) {
  Display* display = conn.get();
  XErrorTrap trap(display);
  Window root_return, parent_return, *children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, conn.root(), &root_return, &parent_return, &children, &count))
    return fail("XQueryTree of the root window failed");
  Atom wm_state = XInternAtom(display, "WM_STATE", False);
  std::vector<TopLevelWindow> windows;
  // XQueryTree lists the children from the bottom of the stack to the top, and the result keeps
  // that order.
  for (unsigned int i = 0; i < count; ++i) {
    Window top = children[i];
    // Each window can vanish at any moment; its errors only skip it.
    XErrorTrap window_trap(display);
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(display, top, &attrs) || window_trap.failed()) continue;
    // Override-redirect windows, such as menus and tooltips, bypass the window manager; InputOnly
    // windows have no pixels to show.
    if (attrs.override_redirect || attrs.map_state != IsViewable || attrs.c_class == InputOnly) continue;
    // Under a window manager the title, process id and type sit on the client, not on the frame.
    // When no WM_STATE is found, the child of the root stands for itself.
    Window client = find_client(display, top, wm_state, 3).value_or(top);
    if (belongs_to_this_process(display, client) || is_helper_window_type(display, client)) continue;
    std::string title = window_title(display, client);
    // A window that vanished during the property reads would otherwise be listed with an empty or
    // wrong title.
    if (window_trap.failed()) continue;
    windows.push_back(TopLevelWindow{client, std::move(title)});
  }
  if (children) XFree(children);
  return windows;
}

Result<Rect> query_window_rect(XConnection& conn, std::uint64_t handle) {
  Display* display = conn.get();
  XErrorTrap trap(display);
  XWindowAttributes attrs;
  auto top = toplevel_attributes(display, trap, handle, attrs);
  if (!top) return std::move(top).error();
  int x = 0, y = 0;
  Window child;
  // Window coordinates start inside the border, so the outer corner lies at minus the border
  // width. With a border of 2, an inner origin at 102,52 gives 100,50, and a width of 800 gives
  // 804.
  XTranslateCoordinates(display, *top, conn.root(), -attrs.border_width, -attrs.border_width, &x, &y, &child);
  return Rect{x, y, attrs.width + 2 * attrs.border_width, attrs.height + 2 * attrs.border_width};
}

}  // namespace

Result<std::vector<TopLevelWindow>> list_windows() {
  return KeptConnection::run<std::vector<TopLevelWindow>>(query_windows);
}

Result<Rect> window_rect(std::uint64_t handle) {
  return KeptConnection::run<Rect>([handle](XConnection& conn) { return query_window_rect(conn, handle); });
}

}  // namespace orvex::platform::x11
