// A V4L2 capture device opened for streaming (inside the layer).
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/v4l2/camera_layer.hpp"

namespace orvex::camera {

// The formats the open device lists, in its order: every size of every
// layout we can read, at each frame rate it offers.
std::vector<CameraFormat> list_v4l2_formats(int fd);

// Keeps the packed part of every row of a buffer whose rows are
// `bytes_per_line` long (NV12's chroma rows included); a buffer that is
// already packed, or compressed, is copied unchanged.
std::vector<std::uint8_t> repack_rows(const std::uint8_t* data, std::size_t size, PixelFormat format,
                                      std::uint32_t width, std::uint32_t height, std::uint32_t bytes_per_line);

class V4l2Camera final : public Camera {
 public:
  static Result<std::unique_ptr<V4l2Camera>> open(const std::filesystem::path& node);
  ~V4l2Camera() override;

  const std::vector<CameraFormat>& formats() const override { return formats_; }
  Result<void> start_stream(const CameraFormat& format) override;
  Result<NativeFrame> next_frame(std::chrono::milliseconds limit) override;
  Result<void> stop_stream() override;

 private:
  explicit V4l2Camera(int fd) : fd_(fd) {}
  void release_buffers();

  struct Mapped {
    void* start;
    std::size_t length;
  };
  int fd_ = -1;
  std::vector<CameraFormat> formats_;
  std::vector<Mapped> buffers_;
  bool streaming_ = false;
  std::uint32_t width_ = 0, height_ = 0, bytes_per_line_ = 0;
  PixelFormat format_ = PixelFormat::MJPEG;
};

}  // namespace orvex::camera
