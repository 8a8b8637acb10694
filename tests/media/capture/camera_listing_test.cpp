/*
 * Checks the camera list against a scripted camera layer and against the V4L2 one. The scripted
 * layer hands out a fixed device list after a set number of failures and counts its queries, so a
 * test sees both what list_cameras returned and how often it asked. One V4L2 test uses the default
 * layer of the machine, the other points a layer at a temporary folder of its own making.
 */
#include "media/capture/camera_listing.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/support.hpp"

namespace orvex {
namespace {

struct ScriptedCameras : camera::CameraLayer {
  int failures_left = 0;
  int calls = 0;
  std::vector<camera::CameraDevice> devices;
  Result<std::vector<camera::CameraDevice>> video_capture_devices() override {
    ++calls;
    // Each failed query uses up one count: with failures_left = 1 the first call fails and the
    // second returns the devices.
    if (failures_left > 0) {
      --failures_left;
      return fail("camera layer busy");
    }
    return devices;
  }
  Result<std::unique_ptr<camera::Camera>> open(const camera::CameraDevice&) override {
    return fail("listing only");
  }
};

TEST(CameraListing, ListsInOrderWithIdsNamesAndTheFixedSizes) {
  ScriptedCameras layer;
  layer.devices = {{0, "video0", "Integrated Camera", "/dev/video0", {{1280, 720}, {640, 480}}},
                   {std::nullopt, "usb-cam-7", "USB Camera", "/dev/video4", {}},
                   {2, "video6", "Only VGA", "/dev/video6", {{640, 480}}}};
  auto cameras = list_cameras(layer);
  ASSERT_TRUE(cameras.ok()) << cameras.message();
  ASSERT_EQ(cameras->size(), 3u);
  // The id is the device's index written as text. The second device has no index, so its
  // "usb-cam-7" becomes the id instead.
  EXPECT_EQ((*cameras)[0], (CameraInfo{"0", "Integrated Camera", kDefaultCameraResolutions}));
  EXPECT_EQ((*cameras)[1], (CameraInfo{"usb-cam-7", "USB Camera", kDefaultCameraResolutions}));
  // A camera that only offers 640 x 480 is still listed with the three sizes.
  EXPECT_EQ((*cameras)[2], (CameraInfo{"2", "Only VGA", kDefaultCameraResolutions}));
  EXPECT_EQ(kDefaultCameraResolutions,
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{1920, 1080}, {1280, 720}, {640, 480}}));
}

TEST(CameraListing, RetriesOnceAndReportsTheSecondFailure) {
  ScriptedCameras once;
  once.failures_left = 1;
  once.devices = {{0, "video0", "Cam", "/dev/video0", {}}};
  auto listed = list_cameras(once);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_EQ(once.calls, 2);

  ScriptedCameras twice;
  twice.failures_left = 2;
  // Both tries fail, and the call count of 2 shows that no third one follows.
  auto failed = list_cameras(twice);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.message(), "camera layer busy");
  EXPECT_EQ(twice.calls, 2);
}

TEST(V4l2Cameras, ThisMachineHasNone) {
  auto cameras = list_cameras();
  ASSERT_TRUE(cameras.ok()) << cameras.message();
  if (!cameras->empty()) GTEST_SKIP() << "this machine has a camera";
  EXPECT_TRUE(cameras->empty());
}

TEST(V4l2Cameras, NodesThatAreNotCaptureDevicesAreSkippedAndAMissingFolderIsAnError) {
  test::TempDir dir;
  // Plain files with one byte in them: whatever their names, none can be used as a capture device,
  // and that gives an empty list, not an error.
  for (const char* name : {"video0", "video", "videoX", "video12"}) std::ofstream(dir.path() / name) << "x";
  auto devices = camera::make_v4l2_camera_layer(dir.path())->video_capture_devices();
  ASSERT_TRUE(devices.ok()) << devices.message();
  EXPECT_TRUE(devices->empty());

  auto missing = camera::make_v4l2_camera_layer(dir.path() / "absent");
  auto listed = list_cameras(*missing);
  ASSERT_FALSE(listed.ok());
  EXPECT_TRUE(listed.message().starts_with("Failed to list ")) << listed.message();
}

}  // namespace
}  // namespace orvex
