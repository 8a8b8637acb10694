/*
 * Checks image files by decoding one picture with ffmpeg and hands out the paths of private copies
 * that passed. take() compares the file with what it remembers of the source, and only for a new
 * or changed file makes a copy, decodes that copy and stores the outcome, good or bad. Copies that
 * are replaced or forgotten collect in retired_ until remove_retired() deletes those no longer
 * read. The maps and sets have no lock, so calls on one object must not overlap.
 */
#include "media/pipeline/image_check.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

#include <algorithm>
#include <cerrno>

#include "base/ascii_case.hpp"
#include "base/os_error.hpp"
#include "platform/sys/unique_fd.hpp"

namespace orvex {
namespace {

namespace fs = std::filesystem;

std::string av_text(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(code, buffer, sizeof buffer);
  return buffer;
}

// The extension ffmpeg's image reader goes by: the source's own, lower case,
// when it is 1 to 5 letters or digits.
std::string image_extension(const std::string& path) {
  std::string ext = fs::path(path).extension().string();
  // The size counts the dot: ".JPEG" has 6 characters and passes. Without a usable extension the
  // copy's name simply has none.
  if (ext.size() < 2 || ext.size() > 6) return {};
  ext.erase(0, 1);
  for (char& c : ext) {
    c = ascii_lower(c);
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return {};
  }
  return "." + ext;
}

// Copies at most `size` bytes, so a file that grows meanwhile cannot exceed the limit checked
// before. O_EXCL makes an existing target an error instead of overwriting it. A failure can leave
// a partial file, which take() removes.
Result<void> copy_all(int from, const fs::path& to, std::uint64_t size) {
  platform::sys::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out) return fail("cannot copy it: " + os_error_text(errno));
  char buffer[1 << 16];
  std::uint64_t copied = 0;
  while (copied < size) {
    const ssize_t n = ::read(from, buffer, std::min<std::uint64_t>(sizeof buffer, size - copied));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("cannot read it: " + os_error_text(errno));
    if (n == 0) break;  // shorter than it was a moment ago: the decoder judges what is there
    // write() may take fewer bytes than it is given, so the rest is offered again from where it
    // stopped.
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("cannot copy it: " + os_error_text(errno));
      done += w;
    }
    copied += static_cast<std::uint64_t>(n);
  }
  return success();
}

}  // namespace

Result<std::pair<std::uint32_t, std::uint32_t>> decode_image_once(const fs::path& file) {
  const AVInputFormat* image2 = av_find_input_format("image2");
  if (!image2) return fail("this ffmpeg has no image reader");
  AVFormatContext* format = nullptr;
  // The prefix keeps ffmpeg from taking a colon in the path for the end of a protocol name.
  const std::string url = "file:" + file.string();
  if (int rc = avformat_open_input(&format, url.c_str(), image2, nullptr); rc < 0)
    return fail("not a picture ffmpeg opens: " + av_text(rc));
  // The guards hold references, so they free whatever the pointers hold at the return, in reverse
  // order: frame and packet, decoder, then reader.
  struct FormatGuard {
    AVFormatContext*& f;
    ~FormatGuard() { avformat_close_input(&f); }
  } format_guard{format};
  if (format->nb_streams < 1) return fail("not a picture ffmpeg opens");
  const AVCodecParameters* par = format->streams[0]->codecpar;
  // A size the reader does not know yet is let through here; the decoded frame is measured again
  // below.
  if (par->width > 0 && par->height > 0 &&
      (static_cast<std::uint32_t>(par->width) > kImageMaxWidth || static_cast<std::uint32_t>(par->height) > kImageMaxHeight))
    return fail(fmt::format("a picture of {}x{} is larger than the largest size, {}x{}", par->width, par->height,
                            kImageMaxWidth, kImageMaxHeight));
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return fail("not a picture ffmpeg decodes");
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  if (!decoder) return fail("out of memory");
  struct DecoderGuard {
    AVCodecContext*& c;
    ~DecoderGuard() { avcodec_free_context(&c); }
  } decoder_guard{decoder};
  if (avcodec_parameters_to_context(decoder, par) < 0) return fail("not a picture ffmpeg decodes");
  // The decoder refuses a larger picture before it allocates it.
  decoder->max_pixels = std::int64_t{kImageMaxWidth} * kImageMaxHeight;
  // Frame threads would hold back a lone picture until more packets came.
  decoder->thread_count = 1;
  if (int rc = avcodec_open2(decoder, codec, nullptr); rc < 0) return fail("not a picture ffmpeg decodes: " + av_text(rc));
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // Set up before the null check, so that when one allocation fails the other is still freed.
  struct FrameGuard {
    AVPacket*& p;
    AVFrame*& f;
    ~FrameGuard() {
      av_packet_free(&p);
      av_frame_free(&f);
    }
  } frame_guard{packet, frame};
  if (!packet || !frame) return fail("out of memory");
  if (int rc = av_read_frame(format, packet); rc < 0) return fail("the picture cannot be read: " + av_text(rc));
  if (int rc = avcodec_send_packet(decoder, packet); rc < 0) return fail("the picture does not decode: " + av_text(rc));
  int rc = avcodec_receive_frame(decoder, frame);
  // The decoder asks for more input before it gives the picture out. There is none, so the null
  // packet marks the end and makes it release what it holds.
  if (rc == AVERROR(EAGAIN)) {
    (void)avcodec_send_packet(decoder, nullptr);
    rc = avcodec_receive_frame(decoder, frame);
  }
  if (rc < 0) return fail("the picture does not decode: " + av_text(rc));
  // A decoder that reports damage but still hands out a picture.
  if (frame->decode_error_flags != 0 || (frame->flags & AV_FRAME_FLAG_CORRUPT))
    return fail("the picture is damaged");
  if (frame->width <= 0 || frame->height <= 0) return fail("the picture is empty");
  // max_pixels bounds only the product of the sides: 33000 x 1000 is below 7680 x 4320 in pixels,
  // yet too wide.
  if (static_cast<std::uint32_t>(frame->width) > kImageMaxWidth || static_cast<std::uint32_t>(frame->height) > kImageMaxHeight)
    return fail(fmt::format("a picture of {}x{} is larger than the largest size, {}x{}", frame->width, frame->height,
                            kImageMaxWidth, kImageMaxHeight));
  return std::make_pair(static_cast<std::uint32_t>(frame->width), static_cast<std::uint32_t>(frame->height));
}

Result<std::string> ImageSnapshots::take(const std::string& source_id, const std::string& path) {
  // Without blocking: opening a FIFO for reading would wait for a writer.
  platform::sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail("cannot open it: " + os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail("cannot read it: " + os_error_text(errno));
  // The checks and the copy use the same descriptor, so a path pointed at another file meanwhile
  // changes nothing here.
  if (!S_ISREG(st.st_mode)) return fail("it is not a regular file");
  if (st.st_size == 0) return fail("the file is empty");
  if (static_cast<std::uint64_t>(st.st_size) > kImageMaxBytes)
    return fail(fmt::format("the file is larger than {} MiB", kImageMaxBytes >> 20));
  const std::int64_t modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  auto known = by_source_.find(source_id);
  // A failed outcome is remembered too, so a bad file is not decoded again at each call until it
  // changes.
  if (known != by_source_.end() && known->second.path == path && known->second.device == st.st_dev &&
      known->second.inode == st.st_ino && known->second.size == st.st_size && known->second.modified_ns == modified_ns)
    return known->second.outcome;

  if (!folder_) {
    auto made = PrivateFolder::make("orvex-images-");
    if (!made) return std::move(made).error();
    folder_.emplace(std::move(*made));
  }
  // The entry is overwritten below, and with it the only record of the old copy's path. It is
  // retired even if the new file then fails.
  if (known != by_source_.end()) retire(known->second);
  // The counter gives each copy a name of its own, so a copy still being read is never written
  // over.
  const fs::path copy = folder_->path() / fmt::format("image-{}{}", ++copies_, image_extension(path));
  // The copy is decoded, not the source, so the bytes checked are the bytes ffmpeg is given.
  Result<std::string> outcome = [&]() -> Result<std::string> {
    if (auto copied = copy_all(fd.get(), copy, static_cast<std::uint64_t>(st.st_size)); !copied)
      return std::move(copied).error();
    if (auto decoded = decode_image_once(copy); !decoded) return std::move(decoded).error();
    return "file:" + copy.string();
  }();
  if (!outcome) {
    std::error_code ec;
    fs::remove(copy, ec);
  }
  // These values were read before the copying began, so a later change to the file differs from
  // them and leads to a new check.
  Entry entry;
  entry.path = path;
  entry.device = st.st_dev;
  entry.inode = st.st_ino;
  entry.size = st.st_size;
  entry.modified_ns = modified_ns;
  entry.outcome = outcome;
  by_source_[source_id] = std::move(entry);
  return outcome;
}

// Only the keys of `kept` count; a source listed with false is kept as well.
void ImageSnapshots::forget_except(const std::map<std::string, bool>& kept) {
  for (auto it = by_source_.begin(); it != by_source_.end();) {
    if (kept.count(it->first)) {
      ++it;
      continue;
    }
    retire(it->second);
    it = by_source_.erase(it);
  }
}

void ImageSnapshots::retire(const Entry& entry) {
  // A failed outcome has no copy left to remove.
  if (entry.outcome) retired_.insert(*entry.outcome);
}

// Paths are compared as whole strings, so `still_read` must hold them with the "file:" prefix.
// Those still read stay in the set for a later call.
void ImageSnapshots::remove_retired(const std::set<std::string>& still_read) {
  for (auto it = retired_.begin(); it != retired_.end();) {
    if (still_read.contains(*it)) {
      ++it;
      continue;
    }
    std::error_code ec;
    fs::remove(it->substr(5), ec);  // the copy after "file:"
    it = retired_.erase(it);
  }
}

}  // namespace orvex
