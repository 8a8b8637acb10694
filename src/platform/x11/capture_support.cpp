/*
 * Asks the X server which extensions screen and window capture lacks, and reduces that list to a
 * yes or no. The query runs on a connection supplied by KeptConnection, and failure to run it
 * stays an error instead of becoming "not supported".
 */
#include "platform/x11/capture_support.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include "platform/x11/x_connection.hpp"

namespace orvex::platform::x11 {

namespace {

Result<std::vector<std::string>> query_missing_extensions(XConnection& conn) {
  Display* d = conn.get();
  std::vector<std::string> missing;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // The version is asked for only once the extension is known to be there. Version 1.4 is reported
  // as missing; 1.5 and 2.0 pass.
  if (!XRRQueryExtension(d, &event_base, &error_base) || !XRRQueryVersion(d, &major, &minor) ||
      (major == 1 && minor < 5) || major < 1)
    missing.push_back("RANDR 1.5");
  if (!XShmQueryExtension(d)) missing.push_back("MIT-SHM");
  major = 0, minor = 2;
  if (!XCompositeQueryExtension(d, &event_base, &error_base) || !XCompositeQueryVersion(d, &major, &minor) ||
      (major == 0 && minor < 2))
    missing.push_back("Composite 0.2");
  if (!XFixesQueryExtension(d, &event_base, &error_base)) missing.push_back("XFIXES");
  return missing;
}

}  // namespace

Result<std::vector<std::string>> missing_capture_extensions() {
  return KeptConnection::run<std::vector<std::string>>(query_missing_extensions);
}

Result<bool> capture_supported() {
  auto missing = missing_capture_extensions();
  // Keeps "could not ask" apart from false, which means that something is missing.
  if (!missing) return std::move(missing).error();
  return missing->empty();
}

}  // namespace orvex::platform::x11
