#include "platform/x11/capture_support.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "platform/x11/x_connection.hpp"

namespace orvex::platform::x11 {

namespace {

Result<bool> query_capture_support(XConnection& conn) {
  Display* d = conn.get();
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor) ||
      (major == 1 && minor < 5) || major < 1)
    return false;
  if (!XShmQueryExtension(d)) return false;
  if (!XCompositeQueryExtension(d, &event_base, &error_base)) return false;
  major = 0, minor = 2;
  if (!XCompositeQueryVersion(d, &major, &minor) || (major == 0 && minor < 2)) return false;
  if (!XFixesQueryExtension(d, &event_base, &error_base)) return false;
  return true;
}

}  // namespace

Result<bool> capture_supported() { return KeptConnection::run<bool>(query_capture_support); }

}  // namespace orvex::platform::x11
