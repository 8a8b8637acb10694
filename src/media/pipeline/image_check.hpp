// Image sources as the programme takes them. A path reaches ffmpeg only as a
// private copy of a file that was checked first: a regular file of at most
// 64 MiB that ffmpeg's image reader and decoder open, of at most 7680 x 4320
// pixels. A file that fails is left out, so that no picture can take the
// programme off air or hold its graph up (a missing file, a folder, a FIFO,
// a device, a huge or a truncated picture); the copy keeps a file changed on
// disk after its check from reaching the running graph.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/result.hpp"
#include "media/private_folder.hpp"

namespace orvex {

inline constexpr std::uint64_t kImageMaxBytes = 64ull << 20;
inline constexpr std::uint32_t kImageMaxWidth = 7680;
inline constexpr std::uint32_t kImageMaxHeight = 4320;

// Whether the picture in `file` opens as ffmpeg's "image2" reader and the
// decoder it names open it: its size, or why not.
Result<std::pair<std::uint32_t, std::uint32_t>> decode_image_once(const std::filesystem::path& file);

// The checked copies of the image sources, by source id, in a private folder
// of their own (made at the first copy, removed with the object). A file
// that did not change since its last check (same device, inode, size and
// modification time) is not checked again. A copy that a newer one replaces,
// or whose source is no longer composed, is retired, not removed: the
// composition that started with it reads it again for every picture while
// it runs, also beside the one that takes over (make before break), so a
// retired copy goes only once no running composition reads it.
class ImageSnapshots {
 public:
  // The path ffmpeg is given for the source's image (for "-i", with "file:"),
  // or why the image is left out.
  Result<std::string> take(const std::string& source_id, const std::string& path);
  // Forgets the copies of sources no longer composed (they are retired).
  void forget_except(const std::map<std::string, bool>& kept);
  // Removes the retired copies but those in `still_read`, the paths (as
  // take() gave them) of the compositions that still run.
  void remove_retired(const std::set<std::string>& still_read);

 private:
  struct Entry {
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    Result<std::string> outcome = fail("");
  };
  std::optional<PrivateFolder> folder_;
  void retire(const Entry& entry);

  std::map<std::string, Entry> by_source_;
  std::set<std::string> retired_;  // as take() gave them, "file:" first
  std::uint64_t copies_ = 0;
};

}  // namespace orvex
