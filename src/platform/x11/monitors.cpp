#include "platform/x11/monitors.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <fmt/format.h>

#include "platform/x11/x_connection.hpp"
#include "platform/x11/randr_monitor_query.hpp"

namespace orvex::platform::x11 {

namespace {

// RandR's monitor list as the server holds it now, monitors of no area left out.
Result<std::vector<Monitor>> randr_monitors(Display* display) {
  int count = 0;
  XRRMonitorInfo* infos = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
  if (infos == nullptr && count != 0) return fail("XRRGetMonitors failed");
  std::vector<Monitor> monitors;
  for (int i = 0; i < count; ++i) {
    if (infos[i].width <= 0 || infos[i].height <= 0) continue;
    Monitor m;
    m.handle = infos[i].name;
    char* name = XGetAtomName(display, infos[i].name);
    if (name == nullptr) {
      XRRFreeMonitors(infos);
      return fail(fmt::format("monitor {} has no readable name", infos[i].name));
    }
    m.device_name = name;
    XFree(name);
    m.rect = Rect{infos[i].x, infos[i].y, infos[i].width, infos[i].height};
    monitors.push_back(std::move(m));
  }
  if (infos) XRRFreeMonitors(infos);
  return monitors;
}

// The whole root window as one monitor named "screen".
std::vector<Monitor> root_as_monitor(Display* display) {
  const int screen = DefaultScreen(display);
  const int width = DisplayWidth(display, screen), height = DisplayHeight(display, screen);
  if (width <= 0 || height <= 0) return {};
  Monitor m;
  m.handle = XInternAtom(display, "screen", False);
  m.device_name = "screen";
  m.rect = Rect{0, 0, width, height};
  return {std::move(m)};
}

}  // namespace

Result<std::vector<Monitor>> query_monitors(Display* display) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(display, &event_base, &error_base) || !XRRQueryVersion(display, &major, &minor) ||
      major < 1 || (major == 1 && minor < 5))
    return fail("the X server offers no RandR 1.5 monitors");
  auto monitors = randr_monitors(display);
  if (!monitors || !monitors->empty()) return monitors;
  // Right after a server starts its monitor list may not be filled in yet.
  // Reading the screen resources makes the server poll its outputs; after
  // that the list is asked for again, and the root window stands in for a
  // list that is still empty.
  if (XRRScreenResources* resources = XRRGetScreenResources(display, DefaultRootWindow(display)))
    XRRFreeScreenResources(resources);
  monitors = randr_monitors(display);
  if (!monitors || !monitors->empty()) return monitors;
  return root_as_monitor(display);
}

Result<std::vector<Monitor>> list_monitors() {
  return KeptConnection::run<std::vector<Monitor>>([](XConnection& conn) { return query_monitors(conn.get()); });
}

Result<Monitor> monitor_info(std::uint64_t handle) {
  auto monitors = list_monitors();
  if (!monitors) return std::move(monitors).error();
  for (auto& m : *monitors)
    if (m.handle == handle) return m;
  return fail(fmt::format("monitor {} is not connected", handle));
}

Result<std::optional<Monitor>> monitor_from_point(std::int32_t x, std::int32_t y) {
  auto monitors = list_monitors();
  if (!monitors) return std::move(monitors).error();
  for (auto& m : *monitors)
    if (m.rect.contains(x, y)) return std::optional<Monitor>(m);
  return std::optional<Monitor>();
}

}  // namespace orvex::platform::x11
