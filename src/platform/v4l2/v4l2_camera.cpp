// One V4L2 capture device streamed through mmap buffers.
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/os_error.hpp"
#include "platform/v4l2/v4l2_camera.hpp"

namespace orvex::camera {
namespace {

// A request only: the driver may grant another number, and start_stream goes by what it grants.
constexpr std::uint32_t kBufferCount = 4;

// Repeats a call that a signal interrupted; any other failure returns with errno set for the
// caller.
int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do r = ioctl(fd, request, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

// Maps the driver's codes to the layouts handled here; both JPEG codes become MJPEG. Nothing is
// returned for the rest, which list_v4l2_formats leaves out.
std::optional<PixelFormat> from_fourcc(std::uint32_t fourcc) {
  switch (fourcc) {
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_JPEG: return PixelFormat::MJPEG;
    case V4L2_PIX_FMT_YUYV: return PixelFormat::YUYV;
    case V4L2_PIX_FMT_NV12: return PixelFormat::NV12;
    case V4L2_PIX_FMT_GREY: return PixelFormat::GRAY;
    case V4L2_PIX_FMT_RGB24: return PixelFormat::RAWRGB;
    case V4L2_PIX_FMT_BGR24: return PixelFormat::RAWBGR;
    default: return std::nullopt;
  }
}

// Bytes of one packed row of the luma (or only) plane; 0 for compressed data.
std::uint64_t packed_row_bytes(PixelFormat format, std::uint32_t width) {
  switch (format) {
    case PixelFormat::YUYV: return std::uint64_t{width} * 2;
    // NV12's chroma rows interleave two half-width planes, so they are as long as the luma rows
    // and one length serves both.
    case PixelFormat::NV12:
    case PixelFormat::GRAY: return width;
    case PixelFormat::RAWRGB:
    case PixelFormat::RAWBGR: return std::uint64_t{width} * 3;
    case PixelFormat::MJPEG: return 0;
  }
  return 0;
}

// Rows of the picture, NV12's chroma plane counted.
std::uint64_t row_count(PixelFormat format, std::uint32_t height) {
  // A 480-row NV12 picture has 480 luma and 240 chroma rows, 720 in all.
  return format == PixelFormat::NV12 ? std::uint64_t{height} + height / 2 : height;
}

// Drivers give intervals in seconds, so the fraction is turned over: 1/30 becomes 30 frames per
// second. Zero numerators are skipped, as they would divide by zero.
std::vector<double> frame_rates(int fd, std::uint32_t fourcc, std::uint32_t width, std::uint32_t height) {
  std::vector<double> rates;
  v4l2_frmivalenum ival{};
  ival.pixel_format = fourcc;
  ival.width = width;
  ival.height = height;
  for (ival.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &ival) == 0; ++ival.index) {
    if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
      if (ival.discrete.numerator != 0)
        rates.push_back(static_cast<double>(ival.discrete.denominator) / ival.discrete.numerator);
    } else {
      // A range: its fastest rate is the shortest interval.
      if (ival.stepwise.min.numerator != 0)
        rates.push_back(static_cast<double>(ival.stepwise.min.denominator) / ival.stepwise.min.numerator);
      break;
    }
  }
  // The 0 keeps the size in the list, and start_stream sets no rate when it sees it.
  if (rates.empty()) rates.push_back(0);  // the driver does not say
  return rates;
}

}  // namespace

// Walks three nested enumerations: pixel formats, the sizes of each, and the rates of each size.
// The driver ends an enumeration by failing the call for the first index past its end, so a device
// that answers none of them gives an empty list.
std::vector<CameraFormat> list_v4l2_formats(int fd) {
  std::vector<CameraFormat> formats;
  v4l2_fmtdesc desc{};
  desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  for (desc.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &desc) == 0; ++desc.index) {
    auto format = from_fourcc(desc.pixelformat);
    if (!format) continue;
    v4l2_frmsizeenum size{};
    size.pixel_format = desc.pixelformat;
    for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
      const bool discrete = size.type == V4L2_FRMSIZE_TYPE_DISCRETE;
      const std::uint32_t w = discrete ? size.discrete.width : size.stepwise.max_width;
      const std::uint32_t h = discrete ? size.discrete.height : size.stepwise.max_height;
      for (double rate : frame_rates(fd, desc.pixelformat, w, h)) formats.push_back({w, h, rate, *format});
      if (!discrete) break;  // a range: its largest size stands for it
    }
  }
  return formats;
}

// Streaming is stopped before the close, because stopping and releasing the buffers still need the
// descriptor.
V4l2Camera::~V4l2Camera() {
  (void)stop_stream();
  if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<V4l2Camera>> V4l2Camera::open(const std::filesystem::path& node) {
  // Non-blocking, so that fetching a frame cannot hang; the waiting is done by poll in next_frame.
  int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail("cannot open " + node.string() + ": " + os_error_text(errno));
  std::unique_ptr<V4l2Camera> camera(new V4l2Camera(fd));
  camera->formats_ = list_v4l2_formats(fd);
  return camera;
}

// Sets format and rate, then maps and queues the buffers, then switches the stream on. The format
// comes first because it determines the buffer size and drivers refuse to change it while buffers
// are allocated. streaming_ is set only at the end, so a failed start leaves stop_stream with
// nothing to do.
Result<void> V4l2Camera::start_stream(const CameraFormat& wanted) {
  if (streaming_) return fail("the camera is already streaming");
  std::uint32_t fourcc = 0;
  switch (wanted.format) {
    case PixelFormat::MJPEG: fourcc = V4L2_PIX_FMT_MJPEG; break;
    case PixelFormat::YUYV: fourcc = V4L2_PIX_FMT_YUYV; break;
    case PixelFormat::NV12: fourcc = V4L2_PIX_FMT_NV12; break;
    case PixelFormat::GRAY: fourcc = V4L2_PIX_FMT_GREY; break;
    case PixelFormat::RAWRGB: fourcc = V4L2_PIX_FMT_RGB24; break;
    case PixelFormat::RAWBGR: fourcc = V4L2_PIX_FMT_BGR24; break;
  }
  v4l2_format fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  fmt.fmt.pix.width = wanted.width;
  fmt.fmt.pix.height = wanted.height;
  fmt.fmt.pix.pixelformat = fourcc;
  fmt.fmt.pix.field = V4L2_FIELD_ANY;
  if (xioctl(fd_, VIDIOC_S_FMT, &fmt) < 0) return fail("VIDIOC_S_FMT failed: " + os_error_text(errno));
  // Some drivers answer another layout for one they list but cannot give (MJPEG's two codes are one).
  auto got = from_fourcc(fmt.fmt.pix.pixelformat);
  if (!got || *got != wanted.format) return fail("the camera does not stream the chosen pixel format");
  // The driver may adjust the size to one it supports, so frames are described by its answer and
  // not by the request.
  width_ = fmt.fmt.pix.width;
  height_ = fmt.fmt.pix.height;
  format_ = *got;
  bytes_per_line_ = fmt.fmt.pix.bytesperline;

  if (wanted.frame_rate > 0) {
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe.numerator = 1000;
    // The interval is the inverse of the rate in thousandths, rounded: 29.97 gives 1000/29970.
    parm.parm.capture.timeperframe.denominator = static_cast<std::uint32_t>(wanted.frame_rate * 1000 + 0.5);
    (void)xioctl(fd_, VIDIOC_S_PARM, &parm);  // a driver without rate control streams at its own
  }

  v4l2_requestbuffers req{};
  req.count = kBufferCount;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  if (xioctl(fd_, VIDIOC_REQBUFS, &req) < 0) return fail("VIDIOC_REQBUFS failed: " + os_error_text(errno));
  if (req.count == 0) return fail("the camera gave no capture buffers");
  for (std::uint32_t i = 0; i < req.count; ++i) {
    v4l2_buffer buf{};
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    buf.index = i;
    if (xioctl(fd_, VIDIOC_QUERYBUF, &buf) < 0) {
      release_buffers();
      return fail("VIDIOC_QUERYBUF failed: " + os_error_text(errno));
    }
    // The offset from VIDIOC_QUERYBUF tells mmap which of the driver's buffers to map.
    void* p = mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, buf.m.offset);
    if (p == MAP_FAILED) {
      release_buffers();
      return fail("mmap of a capture buffer failed: " + os_error_text(errno));
    }
    // Recorded before queueing, so release_buffers also unmaps this one if that fails. Position in
    // the list equals the driver's buffer index, which next_frame relies on.
    buffers_.push_back({p, buf.length});
    if (xioctl(fd_, VIDIOC_QBUF, &buf) < 0) {
      release_buffers();
      return fail("VIDIOC_QBUF failed: " + os_error_text(errno));
    }
  }
  // The buffers are queued by now, so the driver has somewhere to put the first frames.
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (xioctl(fd_, VIDIOC_STREAMON, &type) < 0) {
    release_buffers();
    return fail("VIDIOC_STREAMON failed: " + os_error_text(errno));
  }
  streaming_ = true;
  return success();
}

// Waits for a filled buffer, copies the picture out and hands the buffer back to the driver. The
// returned frame owns its bytes and stays valid after later calls and after the stream stops.
Result<NativeFrame> V4l2Camera::next_frame(std::chrono::milliseconds limit) {
  if (!streaming_) return fail("the camera is not streaming");
  pollfd pfd{fd_, POLLIN, 0};
  int ready;
  do ready = ::poll(&pfd, 1, static_cast<int>(limit.count()));
  while (ready < 0 && errno == EINTR);
  if (ready < 0) return fail("poll on the camera failed: " + os_error_text(errno));
  if (ready == 0) return fail("the camera sent no frame in time");
  v4l2_buffer buf{};
  buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  buf.memory = V4L2_MEMORY_MMAP;
  if (xioctl(fd_, VIDIOC_DQBUF, &buf) < 0) return fail("VIDIOC_DQBUF failed: " + os_error_text(errno));
  NativeFrame frame;
  frame.width = width_;
  frame.height = height_;
  frame.format = format_;
  if (buf.index < buffers_.size()) {
    const auto* data = static_cast<const std::uint8_t*>(buffers_[buf.index].start);
    // bytesused comes from the driver; capping it at the mapped length keeps the copy inside the
    // mapping.
    const std::size_t used = std::min<std::size_t>(buf.bytesused, buffers_[buf.index].length);
    frame.bytes = repack_rows(data, used, format_, width_, height_, bytes_per_line_);
  }
  // Queued again only after the copy, since the driver may overwrite the buffer from here on.
  // Without this step the driver would run out of buffers after a few frames.
  if (xioctl(fd_, VIDIOC_QBUF, &buf) < 0) return fail("VIDIOC_QBUF failed: " + os_error_text(errno));
  if (buf.flags & V4L2_BUF_FLAG_ERROR) return fail("the camera marked the frame as damaged");
  return frame;
}

// Does nothing when no stream runs, so it may be called repeatedly and from the destructor. The
// buffers are released even if the driver refuses to stop, and a new start can be tried
// afterwards.
Result<void> V4l2Camera::stop_stream() {
  if (!streaming_) return success();
  streaming_ = false;
  v4l2_buf_type type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  int r = xioctl(fd_, VIDIOC_STREAMOFF, &type);
  // Kept because release_buffers makes system calls that may change errno.
  const int err = errno;
  release_buffers();
  if (r < 0) return fail("VIDIOC_STREAMOFF failed: " + os_error_text(err));
  return success();
}

// Also serves a start that failed halfway, when only some buffers are mapped. Unmapping comes
// first, as a driver may refuse to free buffers that are still mapped; the request for 0 buffers
// then frees them.
void V4l2Camera::release_buffers() {
  for (auto& b : buffers_) munmap(b.start, b.length);
  buffers_.clear();
  v4l2_requestbuffers req{};
  req.count = 0;
  req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  req.memory = V4L2_MEMORY_MMAP;
  (void)xioctl(fd_, VIDIOC_REQBUFS, &req);
}

// Copies a picture out of a capture buffer without the padding a driver may add to its rows. A
// buffer shorter than the picture yields fewer rows, so the result can be smaller than the full
// picture.
std::vector<std::uint8_t> repack_rows(const std::uint8_t* data, std::size_t size, PixelFormat format,
                                      std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_line) {
  const std::uint64_t row = packed_row_bytes(format, width);
  const std::uint64_t rows = row_count(format, height);
  // Compressed data has no rows, and unpadded rows are already packed; a line length of 0 from the
  // driver also lands here. The bytes are copied as they are.
  if (row == 0 || bytes_per_line <= row) return std::vector<std::uint8_t>(data, data + size);
  // Padded rows: keep the packed part of each whole row the buffer holds.
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(row * rows));
  for (std::uint64_t r = 0; r < rows; ++r) {
    // For 640-wide YUYV a packed row is 1280 bytes; with lines of 1344, row 1 is read from 1344 up
    // to 2624.
    const std::uint64_t at = r * bytes_per_line;
    // Only the packed part must fit, so a last row that lacks its padding is still kept.
    if (at + row > size) break;
    out.insert(out.end(), data + at, data + at + row);
  }
  return out;
}

}  // namespace orvex::camera
