// The media side's log targets, each declared once: the module path with the
// product word. The capture back ends of this build are the Linux ones, so
// their targets name the Linux platform and its X11 capture.
#pragma once

#include <string_view>

namespace orvex {

inline constexpr std::string_view kMediaLogTarget = "orvex::media";
inline constexpr std::string_view kPipelineLogTarget = "orvex::media::pipeline";
inline constexpr std::string_view kEncoderLogTarget = "orvex::media::encoder";
inline constexpr std::string_view kAudioLogTarget = "orvex::media::audio";
inline constexpr std::string_view kCaptureLogTarget = "orvex::media::capture";
inline constexpr std::string_view kPlatformCaptureLogTarget = "orvex::media::capture::platform_linux";
inline constexpr std::string_view kX11CaptureLogTarget = "orvex::media::capture::platform_linux::platform_linux_x11";
inline constexpr std::string_view kBrowserCaptureLogTarget = "orvex::media::browser_capture";

}  // namespace orvex
