// The Windows form of the input listing: ffmpeg's DirectShow device listing.
#include <gtest/gtest.h>

#include "media/audio/audio_devices.hpp"

namespace orvex::audio {
namespace {

// Returns the names in listing order and checks the rest on the way. The listing text gives no
// rate or channel count, so each record carries the fixed 48000 and 2.
std::vector<std::string> names(const std::vector<AudioDeviceInfo>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) {
    EXPECT_EQ(r.id, r.name);
    EXPECT_EQ(r.sample_rate, 48000u);
    EXPECT_EQ(r.channels, 2u);
    out.push_back(r.name);
  }
  return out;
}

TEST(DshowListing, TakesOnlyQuotedLinesOfTheAudioSection) {
  // The first video header also contains the words "audio devices" but must not open the audio
  // section. Within a section, the first quoted text of a line is taken and trimmed, so "  Line In
  // " gives "Line In". Blank names and lines with a single quote mark are dropped, while
  // alternative names and duplicates stay. A later audio header opens the section again.
  const std::string listing =
      "ffmpeg version 6.0\r\n"
      "[dshow @ 0x1] \"Before any header\"\r\n"
      "[dshow @ 0x1] DirectShow video devices (some may be both video and audio devices)\r\n"
      "[dshow @ 0x1]  \"Integrated Camera\"\r\n"
      "[dshow @ 0x1] DirectShow audio devices \"quoted header\"\r\n"
      "[dshow @ 0x1]  \"Microphone (Realtek Audio)\"\r\n"
      "[dshow @ 0x1]     Alternative name \"@device_cm_{33D9A762}\\wave_{A1B2}\"\r\n"
      "[dshow @ 0x1]  \"  Line In  \" and \"second quote\"\r\n"
      "[dshow @ 0x1]  \"   \"\r\n"
      "[dshow @ 0x1]  only one \" quote\r\n"
      "[dshow @ 0x1]  \"Microphone (Realtek Audio)\"\r\n"
      "[dshow @ 0x1] DirectShow video devices\n"
      "[dshow @ 0x1]  \"Virtual Camera\"\n"
      "[dshow @ 0x1] DirectShow audio devices\n"
      "[dshow @ 0x1]  \"Last line without a line feed\"";
  EXPECT_EQ(names(parse_dshow_audio_devices(listing)),
            (std::vector<std::string>{"Microphone (Realtek Audio)", "@device_cm_{33D9A762}\\wave_{A1B2}", "Line In",
                                      "Microphone (Realtek Audio)", "Last line without a line feed"}));
}

TEST(DshowListing, InvalidUtf8BecomesReplacementCharacters) {
  // Each of the two invalid bytes gets its own U+FFFD, and the readable part of the name survives.
  auto records = parse_dshow_audio_devices("DirectShow audio devices\n \"Mic \xff\xfe\"\n");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "Mic \xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(DshowListing, NoSectionOrNoUsableLineFallsBackToTheLayer) {
  // Both cases give an empty list, not an error: one has no audio header, the other only an empty
  // name.
  EXPECT_TRUE(parse_dshow_audio_devices("dummy: Unknown input format: 'dshow'\n").empty());
  EXPECT_TRUE(parse_dshow_audio_devices("DirectShow audio devices\n  \"\"\n").empty());
}

}  // namespace
}  // namespace orvex::audio
