// Where this web view finds the page and the preview picture. The page is
// served under a custom scheme of our own; the preview under a second one.
// Every other module takes these addresses from here.
#pragma once

#include <string_view>

namespace orvex::platform::webview {

inline constexpr std::string_view kPageScheme = "orvex";
inline constexpr std::string_view kPageOrigin = "orvex://localhost";

inline constexpr std::string_view kPreviewScheme = "orvex-preview";
inline constexpr std::string_view kPreviewOrigin = "orvex-preview://localhost";
// The address `start_preview` answers and the page loads its picture from.
inline constexpr std::string_view kPreviewFrameAddress = "orvex-preview://localhost/frame";

}  // namespace orvex::platform::webview
