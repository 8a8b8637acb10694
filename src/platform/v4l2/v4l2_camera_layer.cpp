/*
 * Finds the cameras in a device directory by opening its videoN nodes and asking each driver what
 * it can do, then hands a chosen one to V4l2Camera for streaming. A listing reads the directory
 * afresh and closes each node it probed before going on to the next. Opening a camera later works
 * from the listed device's path alone, so the two steps share no descriptor. The format names and
 * the access hint stand beside the layer and do not depend on it.
 */
#include <fcntl.h>
#include <grp.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "platform/v4l2/camera_layer.hpp"
#include "platform/v4l2/v4l2_camera.hpp"

namespace orvex::camera {
namespace {

using Size = std::pair<std::uint32_t, std::uint32_t>;

// Repeats a request that a signal interrupted, so a negative result here means the driver refused
// it or an enumeration has ended.
int xioctl(int fd, unsigned long request, void* arg) {
  int r;
  do r = ioctl(fd, request, arg);
  while (r < 0 && errno == EINTR);
  return r;
}

// The digits must fill the rest of the name: "video12" gives 12, while "video", "video1a" and a
// number too large for unsigned give nothing.
std::optional<unsigned> video_number(const std::string& file_name) {
  if (!file_name.starts_with("video") || file_name.size() == 5) return std::nullopt;
  unsigned n = 0;
  const char* first = file_name.data() + 5;
  const char* last = file_name.data() + file_name.size();
  auto [end, ec] = std::from_chars(first, last, n);
  if (ec != std::errc{} || end != last) return std::nullopt;
  return n;
}

std::vector<Size> frame_sizes(int fd) {
  std::vector<Size> sizes;
  v4l2_fmtdesc fmt{};
  fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  // The driver fails the request for the first index past its list, which ends this loop and the
  // inner one.
  for (fmt.index = 0; xioctl(fd, VIDIOC_ENUM_FMT, &fmt) == 0; ++fmt.index) {
    v4l2_frmsizeenum size{};
    size.pixel_format = fmt.pixelformat;
    for (size.index = 0; xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
      if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
        sizes.emplace_back(size.discrete.width, size.discrete.height);
      } else {
        // A stepwise or continuous range: offer its largest size.
        sizes.emplace_back(size.stepwise.max_width, size.stepwise.max_height);
        // A range is described once, at index 0, so this format has nothing more to enumerate.
        break;
      }
    }
  }
  // Largest area first, the wider one on a tie: 1920x1080 (2073600) comes before 1280x720
  // (921600). A size listed under several formats ends up side by side, which unique needs to drop
  // the repeats.
  std::sort(sizes.begin(), sizes.end(), [](const Size& a, const Size& b) {
    auto area_a = std::uint64_t{a.first} * a.second, area_b = std::uint64_t{b.first} * b.second;
    return area_a != area_b ? area_a > area_b : a.first > b.first;
  });
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

class V4l2CameraLayer final : public CameraLayer {
 public:
  explicit V4l2CameraLayer(std::filesystem::path dir) : dir_(std::move(dir)) {}

  Result<std::vector<CameraDevice>> video_capture_devices() override {
    std::vector<std::pair<unsigned, std::filesystem::path>> nodes;
    std::error_code ec;
    std::filesystem::directory_iterator it(dir_, ec), end;
    if (ec) return fail("Failed to list " + dir_.string() + ": " + ec.message());
    for (; it != end; it.increment(ec)) {
      if (ec) return fail("Failed to list " + dir_.string() + ": " + ec.message());
      if (auto n = video_number(it->path().filename().string())) nodes.emplace_back(*n, it->path());
    }
    // Pairs compare by number first, so video2 comes before video10; the directory itself promises
    // no order.
    std::sort(nodes.begin(), nodes.end());

    std::vector<CameraDevice> devices;
    for (const auto& [n, path] : nodes) {
      int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) continue;  // gone, or not ours to open
      v4l2_capability cap{};
      bool capture = false;
      if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == 0) {
        // device_caps describes this node alone, while capabilities covers the whole device with
        // all its nodes. The first is filled in only when the flag says so.
        std::uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        capture = (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;  // metadata and output nodes are not cameras
      }
      if (capture) {
        CameraDevice device;
        // Counts the accepted cameras, not the nodes: if video0 and video2 capture but video1 does
        // not, they get 0 and 1. text_id keeps the node's own name.
        device.index = static_cast<std::uint32_t>(devices.size());
        device.text_id = path.filename().string();
        const char* card = reinterpret_cast<const char*>(cap.card);
        // The length is bounded because the name may fill the array without a terminator.
        device.name = utf8::lossy(std::string_view(card, strnlen(card, sizeof cap.card)));
        device.node = path;
        device.frame_sizes = frame_sizes(fd);
        devices.push_back(std::move(device));
      }
      ::close(fd);
    }
    return devices;
  }

  Result<std::unique_ptr<Camera>> open(const CameraDevice& device) override {
    auto camera = V4l2Camera::open(device.node);
    if (!camera) return std::move(camera).error();
    return std::unique_ptr<Camera>(std::move(*camera));
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace

const char* pixel_format_name(PixelFormat format) {
  switch (format) {
    case PixelFormat::MJPEG: return "MJPEG";
    case PixelFormat::YUYV: return "YUYV";
    case PixelFormat::NV12: return "NV12";
    case PixelFormat::GRAY: return "GRAY";
    case PixelFormat::RAWRGB: return "RAWRGB";
    case PixelFormat::RAWBGR: return "RAWBGR";
  }
  return "?";
}

std::shared_ptr<CameraLayer> make_v4l2_camera_layer(std::filesystem::path device_dir) {
  return std::make_shared<V4l2CameraLayer>(std::move(device_dir));
}

std::string camera_access_hint(const std::filesystem::path& node) {
  if (node.empty())
    return "check that the camera is plugged in and listed by v4l2-ctl --list-devices (its /dev/video* node)";
  std::string group = "its group";
  struct stat info {};
  if (::stat(node.c_str(), &info) == 0) {
    // A group id without an entry gives null, and the general wording stays. The name is copied at
    // once, since getgrgid reuses its storage.
    if (const struct group* g = ::getgrgid(info.st_gid)) group = fmt::format("its group '{}'", g->gr_name);
  }
  return fmt::format("check that {0} exists and that this user is in {1} (ls -l {0}; v4l2-ctl -d {0} "
                     "--list-formats-ext)",
                     node.string(), group);
}

}  // namespace orvex::camera
