/*
 * Grabs pictures of one monitor or one window from the X server through a shared-memory image.
 * Opening takes a connection of its own and subscribes to the changes that matter for the item;
 * each grab first drains those events, which may drop the cached monitor place or window pixmap,
 * then copies the pixels and draws the pointer if asked. Passing trouble gives the status none, so
 * the caller can try again, while closed is final. The picture handed out points into the shared
 * image, which the next grab overwrites.
 */
#include "platform/x11/frame_grabber.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fmt/format.h>
#include <optional>

#include "base/os_error.hpp"
#include "platform/x11/x_connection.hpp"
#include "platform/x11/randr_monitor_query.hpp"
#include "platform/x11/window_tree.hpp"

namespace orvex::platform::x11 {

namespace {

// Fills the error text, if one is wanted, both when the query fails and when no monitor has the
// handle.
std::optional<Monitor> find_monitor(Display* display, std::uint64_t handle, std::string* error) {
  auto monitors = query_monitors(display);
  if (!monitors) {
    if (error) *error = monitors.message();
    return std::nullopt;
  }
  for (auto& m : *monitors)
    if (m.handle == handle) return m;
  if (error) *error = fmt::format("monitor {} is not connected", handle);
  return std::nullopt;
}

// One MIT-SHM image, made again whenever the size, depth or visual changes.
class ShmImage {
 public:
  ~ShmImage() { release(); }

  // Keeps the present image when nothing differs, which spares a new segment for every grab. After
  // a failure image_ is null, so the next call starts afresh.
  Result<void> ensure(Display* display, Visual* visual, int depth, int width, int height) {
    if (image_ && display_ == display && visual_ == visual && depth_ == depth && image_->width == width &&
        image_->height == height)
      return success();
    release();
    display_ = display;
    XImage* image = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr, &shm_,
                                    static_cast<unsigned>(width), static_cast<unsigned>(height));
    if (image == nullptr) return fail("XShmCreateImage failed");
    // draw_cursor writes blue, green and red as bytes 0, 1 and 2 of four, and picture() reports
    // that same layout, so other formats are refused here.
    if (image->bits_per_pixel != 32 || image->byte_order != LSBFirst || image->red_mask != 0xff0000 ||
        image->blue_mask != 0xff) {
      std::string text = fmt::format("unsupported pixel format (depth {}, {} bits per pixel)", depth,
                                     image->bits_per_pixel);
      XDestroyImage(image);
      return fail(text);
    }
    std::size_t bytes = static_cast<std::size_t>(image->bytes_per_line) * static_cast<std::size_t>(height);
    // shmget refuses a size of zero, hence at least one byte.
    shm_.shmid = shmget(IPC_PRIVATE, std::max<std::size_t>(bytes, 1), IPC_CREAT | 0600);
    if (shm_.shmid < 0) {
      int err = errno;
      XDestroyImage(image);
      return fail("shmget failed: " + os_error_text(err));
    }
    void* addr = shmat(shm_.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      int err = errno;
      // Without this the segment would outlive the process, as System V segments stay until they
      // are removed.
      shmctl(shm_.shmid, IPC_RMID, nullptr);
      XDestroyImage(image);
      return fail("shmat failed: " + os_error_text(err));
    }
    shm_.shmaddr = image->data = static_cast<char*>(addr);
    // The server writes the pixels into the segment, so it must not attach it read-only.
    shm_.readOnly = False;
    bool attached = false;
    {
      XErrorTrap trap(display);
      // XShmAttach merely queues a request. A refusal, for instance by a server on another
      // machine, comes back as an X error, so the trap is asked as well.
      attached = XShmAttach(display, &shm_) && !trap.failed();
    }
    // The segment goes away with the last detach, even if this process dies.
    shmctl(shm_.shmid, IPC_RMID, nullptr);
    if (!attached) {
      shmdt(shm_.shmaddr);
      // The image must not keep pointing at memory that has just been unmapped.
      image->data = nullptr;
      XDestroyImage(image);
      return fail("XShmAttach failed");
    }
    image_ = image;
    visual_ = visual;
    depth_ = depth;
    return success();
  }

  // Needs the display still open. Harmless when there is no image, so ensure() and the destructors
  // can call it freely.
  void release() {
    if (!image_) return;
    {
      XErrorTrap trap(display_);
      XShmDetach(display_, &shm_);
    }
    shmdt(shm_.shmaddr);
    image_->data = nullptr;
    XDestroyImage(image_);
    image_ = nullptr;
  }

  XImage* get() const { return image_; }

 private:
  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo shm_{};
  Visual* visual_ = nullptr;
  int depth_ = 0;
};

// Draws the pointer (premultiplied ARGB from XFixes) over a 32-bit picture
// whose top-left pixel sits at (origin_x, origin_y) on the root window.
void draw_cursor(Display* display, XImage* image, int origin_x, int origin_y) {
  XFixesCursorImage* cursor = XFixesGetCursorImage(display);
  if (cursor == nullptr) return;
  // The cursor's position is that of its hotspot. With x 500, hotspot 4 and origin 400, its left
  // edge falls on column 96 of the picture; parts outside the picture are skipped below.
  int left = cursor->x - cursor->xhot - origin_x;
  int top = cursor->y - cursor->yhot - origin_y;
  for (int cy = 0; cy < cursor->height; ++cy) {
    int y = top + cy;
    if (y < 0 || y >= image->height) continue;
    auto* row = reinterpret_cast<std::uint8_t*>(image->data) + static_cast<std::size_t>(y) * image->bytes_per_line;
    for (int cx = 0; cx < cursor->width; ++cx) {
      int x = left + cx;
      if (x < 0 || x >= image->width) continue;
      // XFixes stores each 32-bit pixel in an unsigned long, which is 64 bits wide on common
      // 64-bit systems.
      auto argb = static_cast<std::uint32_t>(cursor->pixels[cy * cursor->width + cx]);
      std::uint32_t a = argb >> 24;
      if (a == 0) continue;
      std::uint8_t* px = row + static_cast<std::size_t>(x) * 4;
      std::uint32_t src[3] = {argb & 0xff, (argb >> 8) & 0xff, (argb >> 16) & 0xff};  // B, G, R
      // The source is already multiplied by its alpha, so only the picture's share is scaled:
      // alpha 128, source 100 and picture 200 give 100 + 200 * 127 / 255 = 199. As a premultiplied
      // colour is at most its alpha, the sum stays within 255.
      for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(src[c] + px[c] * (255 - a) / 255);
      // Keeps the pointer visible over transparent parts of a window that has an alpha channel.
      if (a > px[3]) px[3] = static_cast<std::uint8_t>(a);
    }
  }
  XFree(cursor);
}

}  // namespace

struct FrameGrabber::Impl {
  XConnection conn;
  CaptureItem item;
  GrabOptions options;
  ShmImage image;
  // Once set, grab() answers closed without asking the server again.
  bool closed = false;
  // Window items only.
  Window client = None;
  Window top = None;
  Pixmap pixmap = None;
  // True only while this connection holds the redirection itself, so that it undoes no more than
  // its own.
  bool redirected = false;
  // Monitor items only: the monitor's place on the root window, asked of
  // RandR again when the server tells of a screen, CRTC or output change, when
  // a grab fails, and every kMonitorRecheck besides: the server announces no
  // monitor set or deleted by a client (xrandr --setmonitor, --delmonitor).
  static constexpr auto kMonitorRecheck = std::chrono::milliseconds(500);
  // Empty means that the next grab has to look the monitor up, as on the first one.
  std::optional<Rect> monitor_rect;
  std::chrono::steady_clock::time_point monitor_checked;
  // Extensions get their event numbers at run time; -1 means that no change events will come.
  int randr_event_base = -1;

  explicit Impl(XConnection c) : conn(std::move(c)) {}

  // The image and the X resources must go while conn is still open; as a member it is destroyed
  // after this body. The window may already be gone, so errors are trapped.
  ~Impl() {
    Display* d = conn.get();
    image.release();
    XErrorTrap trap(d);
    if (pixmap != None) XFreePixmap(d, pixmap);
    if (redirected) XCompositeUnredirectWindow(d, top, CompositeRedirectAutomatic);
  }

  // Asks for RandR's screen, CRTC and output changes on the root window;
  // without them the monitor is looked up again before every grab.
  void watch_monitors() {
    Display* d = conn.get();
    int error_base = 0, major = 0, minor = 0;
    if (!XRRQueryExtension(d, &randr_event_base, &error_base) || !XRRQueryVersion(d, &major, &minor) ||
        (major == 1 && minor < 2)) {
      randr_event_base = -1;
      return;
    }
    XErrorTrap trap(d);
    XRRSelectInput(d, conn.root(), RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    if (trap.failed()) randr_event_base = -1;
  }

  // CRTC and output changes both arrive as RRNotify, so two event types cover the three masks
  // asked for.
  bool is_monitor_change(const XEvent& event) const {
    return randr_event_base >= 0 &&
           (event.type == randr_event_base + RRScreenChangeNotify || event.type == randr_event_base + RRNotify);
  }

  Result<Grab> grab_monitor() {
    Display* d = conn.get();
    // Comes before the cached place is used, so a change already announced takes effect in this
    // grab.
    handle_events();
    const auto now = std::chrono::steady_clock::now();
    // At 60 grabs a second this means a lookup about every 30th grab; without change events it
    // happens on each one.
    if (randr_event_base < 0 || now - monitor_checked >= kMonitorRecheck) monitor_rect.reset();
    if (!monitor_rect) {
      std::string why;
      auto monitor = find_monitor(d, item.handle, &why);
      if (!monitor) {
        closed = true;
        return Grab{GrabStatus::closed, {}};
      }
      monitor_rect = monitor->rect;
      monitor_checked = now;
    }
    Rect r = *monitor_rect;
    // Shared images cannot have an empty side, so a monitor without an area yields no picture for
    // now.
    if (r.width <= 0 || r.height <= 0) return Grab{GrabStatus::none, {}};
    int screen = DefaultScreen(d);
    if (auto ok = image.ensure(d, DefaultVisual(d, screen), DefaultDepth(d, screen), r.width, r.height); !ok)
      return ok.error();
    {
      XErrorTrap trap(d);
      // The server refuses a rectangle that reaches beyond the root window, as can happen when the
      // screen shrinks between the lookup and the copy.
      if (!XShmGetImage(d, conn.root(), image.get(), r.x, r.y, AllPlanes) || trap.failed()) {
        monitor_rect.reset();  // the monitor may have moved or gone
        return Grab{GrabStatus::none, {}};
      }
    }
    if (options.show_cursor) draw_cursor(d, image.get(), r.x, r.y);
    return picture(DefaultDepth(d, screen));
  }

  void drop_pixmap() {
    if (pixmap == None) return;
    XErrorTrap trap(conn.get());
    XFreePixmap(conn.get(), pixmap);
    pixmap = None;
  }

  bool window_alive(Window w) {
    Display* d = conn.get();
    XErrorTrap trap(d);
    XWindowAttributes attrs;
    return XGetWindowAttributes(d, w, &attrs) && !trap.failed();
  }

  // Expects top to be set. Its structure events tell when the named pixmap goes stale, and
  // redirection gives the window a pixmap of its own, so windows covering it do not show in the
  // picture.
  void redirect() {
    Display* d = conn.get();
    XErrorTrap trap(d);
    XSelectInput(d, top, StructureNotifyMask);
    // A compositing manager may already hold the window redirected; its
    // pixmap can be named all the same, so a refusal here is no failure.
    XCompositeRedirectWindow(d, top, CompositeRedirectAutomatic);
    redirected = !trap.failed();
  }

  // XPending does not wait for events, so this drains what has arrived and returns. Both kinds of
  // item use it before they grab.
  void handle_events() {
    Display* d = conn.get();
    while (XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      switch (event.type) {
        case DestroyNotify:
          if (event.xdestroywindow.window == client || event.xdestroywindow.window == top) closed = true;
          break;
        case ConfigureNotify:
        case UnmapNotify:
        case MapNotify:
          drop_pixmap();  // the named pixmap belongs to the old size or mapping
          break;
        case ReparentNotify:
          // A window manager that starts or quits puts the client under another parent, so the
          // toplevel has to be found again. Moving top on here also keeps a later DestroyNotify
          // for the old frame from closing the grabber.
          if (event.xreparent.window == client) {
            drop_pixmap();
            if (redirected) {
              XErrorTrap trap(d);
              XCompositeUnredirectWindow(d, top, CompositeRedirectAutomatic);
            }
            redirected = false;
            if (auto t = toplevel_of(d, client)) {
              top = *t;
              redirect();
            }
          }
          break;
        default:
          if (is_monitor_change(event)) {
            XRRUpdateConfiguration(&event);  // the screen's size as Xlib keeps it
            monitor_rect.reset();
          }
          break;
      }
    }
  }

  // Copies the toplevel, frame included, but judges by the client whether the item still exists.
  Result<Grab> grab_window() {
    Display* d = conn.get();
    handle_events();
    if (closed) return Grab{GrabStatus::closed, {}};
    XWindowAttributes attrs;
    {
      XErrorTrap trap(d);
      if (!XGetWindowAttributes(d, top, &attrs) || trap.failed()) {
        // The toplevel may vanish while the client lives on under a new parent. Then the answer is
        // none, and the ReparentNotify can bring the new toplevel before a later grab.
        closed = !window_alive(client);
        return Grab{closed ? GrabStatus::closed : GrabStatus::none, {}};
      }
    }
    // An unmapped window, such as a minimised one, has no current contents to copy.
    if (attrs.map_state != IsViewable) {
      drop_pixmap();
      return Grab{GrabStatus::none, {}};
    }
    if (pixmap == None) {
      XErrorTrap trap(d);
      Pixmap p = XCompositeNameWindowPixmap(d, top);
      // The pixmap's id is made on the client side, so it looks valid even when the server
      // refuses. It is stored only after the trap has been asked.
      if (trap.failed()) return Grab{GrabStatus::none, {}};
      pixmap = p;
    }
    // The named pixmap includes the border on both sides: a window 800 wide with a border of 2
    // gives 804.
    int width = attrs.width + 2 * attrs.border_width;
    int height = attrs.height + 2 * attrs.border_width;
    if (auto ok = image.ensure(d, attrs.visual, attrs.depth, width, height); !ok) return ok.error();
    bool grabbed = false;
    {
      XErrorTrap trap(d);
      grabbed = XShmGetImage(d, pixmap, image.get(), 0, 0, AllPlanes) && !trap.failed();
    }
    if (!grabbed) {
      // The window may have changed size since its attributes were read. Dropping the pixmap makes
      // the next grab name a new one.
      drop_pixmap();
      closed = !window_alive(client);
      return Grab{closed ? GrabStatus::closed : GrabStatus::none, {}};
    }
    if (options.show_cursor) {
      int x = 0, y = 0;
      Window child;
      // Window coordinates start inside the border, so minus the border width is the pixmap's
      // top-left corner, and that is the origin draw_cursor needs.
      XTranslateCoordinates(d, top, conn.root(), -attrs.border_width, -attrs.border_width, &x, &y, &child);
      draw_cursor(d, image.get(), x, y);
    }
    return picture(attrs.depth);
  }

  // Copies no pixels: the data stays in the shared image and holds until the next grab or the end
  // of the grabber.
  Grab picture(int depth) {
    XImage* img = image.get();
    Picture p;
    p.data = reinterpret_cast<const std::uint8_t*>(img->data);
    p.width = static_cast<std::uint32_t>(img->width);
    p.height = static_cast<std::uint32_t>(img->height);
    p.row_pitch = static_cast<std::size_t>(img->bytes_per_line);
    // Depth 24 leaves the fourth byte 0: that is "no alpha", not "transparent".
    p.layout = depth == 32 ? PixelLayout::bgra : PixelLayout::bgrx;
    return Grab{GrabStatus::picture, p};
  }
};

FrameGrabber::FrameGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FrameGrabber::~FrameGrabber() = default;

Result<std::unique_ptr<FrameGrabber>> FrameGrabber::open(const CaptureItem& item, const GrabOptions& options) {
  auto conn = XConnection::open();
  if (!conn) return std::move(conn).error();
  Display* d = conn->get();
  int shm_major = 0, shm_minor = 0;
  Bool pixmaps = False;
  if (!XShmQueryVersion(d, &shm_major, &shm_minor, &pixmaps)) return fail("the X server offers no MIT-SHM");
  auto impl = std::make_unique<Impl>(std::move(*conn));
  impl->item = item;
  impl->options = options;
  if (item.kind == CaptureItemKind::window) {
    impl->client = static_cast<Window>(item.handle);
    XErrorTrap trap(d);
    // Asked for before the toplevel is looked up, so a reparenting in between is still queued for
    // the first grab.
    XSelectInput(d, impl->client, StructureNotifyMask);
    auto top = toplevel_of(d, impl->client);
    // Covers a window that is already gone; the server's own error text is preferred when there is
    // one.
    if (!top || trap.failed())
      return fail(trap.error_code() ? trap.error_text() : fmt::format("window {} is gone", item.handle));
    impl->top = *top;
    impl->redirect();
  } else {
    impl->watch_monitors();
  }
  return std::unique_ptr<FrameGrabber>(new FrameGrabber(std::move(impl)));
}

// Lost is checked after the grab, so a connection that breaks during it gives closed in place of
// whatever result or error came out.
Result<Grab> FrameGrabber::grab() {
  if (impl_->closed) return Grab{GrabStatus::closed, {}};
  auto grab = impl_->item.kind == CaptureItemKind::monitor ? impl_->grab_monitor() : impl_->grab_window();
  // A server that went away took its displays and windows with it.
  if (impl_->conn.lost()) {
    impl_->closed = true;
    return Grab{GrabStatus::closed, {}};
  }
  return grab;
}

// Takes the size from the monitor list at this moment; a grabber looks the place up again for
// itself, so a later change of mode does no harm.
Result<CaptureItem> create_item_for_monitor(std::uint64_t handle) {
  return KeptConnection::run<CaptureItem>([handle](XConnection& conn) -> Result<CaptureItem> {
    std::string why;
    auto monitor = find_monitor(conn.get(), handle, &why);
    if (!monitor) return fail(why);
    return CaptureItem{CaptureItemKind::monitor, handle, monitor->rect.width, monitor->rect.height};
  });
}

// Keeps the handle it was given but takes the size from its toplevel with both borders, the same
// sum that grab_window uses.
Result<CaptureItem> create_item_for_window(std::uint64_t handle) {
  return KeptConnection::run<CaptureItem>([handle](XConnection& conn) -> Result<CaptureItem> {
    Display* d = conn.get();
    XErrorTrap trap(d);
    XWindowAttributes attrs;
    if (auto top = toplevel_attributes(d, trap, handle, attrs); !top) return std::move(top).error();
    return CaptureItem{CaptureItemKind::window, handle, attrs.width + 2 * attrs.border_width,
                       attrs.height + 2 * attrs.border_width};
  });
}

}  // namespace orvex::platform::x11
