/*
 * Watches a stream as a viewer would and records when each audio and video packet arrived. A
 * background thread opens the URL with libavformat and appends to a list under a mutex; the query
 * methods lock the same mutex, so they can be called while the stream runs. The destructor stops
 * and joins the thread.
 */
#include "support/arrival_reader.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

#include <thread>

namespace orvex::test {

ArrivalReader::ArrivalReader(std::string url) : url_(std::move(url)) {
  thread_ = std::thread([this] { run(); });
}

// The flag is set before the join. The thread checks it between packets and, through the interrupt
// callback, inside blocking network calls, so the join does not wait for a silent stream.
ArrivalReader::~ArrivalReader() {
  stop_.store(true);
  thread_.join();
}

void ArrivalReader::run() {
  // The ingest starts a viewer once a publisher is there: a few tries.
  AVFormatContext* input = nullptr;
  AVIOInterruptCB interrupt{[](void* self) { return static_cast<ArrivalReader*>(self)->stop_.load() ? 1 : 0; }, this};
  for (int attempt = 0; attempt < 20 && !stop_.load(); ++attempt) {
    // Each try needs a new context, because a failed avformat_open_input frees the one it was
    // given.
    input = avformat_alloc_context();
    input->interrupt_callback = interrupt;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "rtmp_live", "live", 0);
    const int rc = avformat_open_input(&input, url_.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc >= 0) break;
    input = nullptr;  // freed by the failed open
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  if (!input) {
    ended_.store(true);
    return;
  }
  AVPacket* packet = av_packet_alloc();
  while (!stop_.load() && av_read_frame(input, packet) >= 0) {
    // Taken before the lock, so that waiting for a reader of the list does not count as network
    // delay.
    const Clock::time_point now = Clock::now();
    const AVStream* stream = input->streams[packet->stream_index];
    const bool video = stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
    const bool audio = stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    if ((video || audio) && packet->dts != AV_NOPTS_VALUE) {
      const long long dts_ms = av_rescale_q(packet->dts, stream->time_base, AVRational{1, 1000});
      std::lock_guard lock(mutex_);
      packets_.push_back(Packet{video, dts_ms, (packet->flags & AV_PKT_FLAG_KEY) != 0, now});
    }
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&input);
  ended_.store(true);
}

std::vector<ArrivalReader::Packet> ArrivalReader::packets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

std::size_t ArrivalReader::count() const {
  std::lock_guard lock(mutex_);
  return packets_.size();
}

ArrivalReader::Figures ArrivalReader::figures(bool video, Clock::time_point from, Clock::time_point to) const {
  Figures f;
  // Points into packets_, which may move its elements when it grows, so the lock is held for the
  // whole loop.
  const Packet* before = nullptr;
  std::lock_guard lock(mutex_);
  for (const Packet& p : packets_) {
    if (p.video != video || p.arrived < from || p.arrived > to) continue;
    ++f.packets;
    if (before) {
      const long long step = p.dts_ms - before->dts_ms;
      const long long wait =
          std::chrono::duration_cast<std::chrono::milliseconds>(p.arrived - before->arrived).count();
      if (step <= 0) f.back = true;
      // Steps of 40, 160 and 40 ms ending at dts 40, 200 and 240 give 160 at 200. Of equal steps
      // the first is kept.
      if (step > f.step_ms) {
        f.step_ms = step;
        f.step_at_ms = p.dts_ms;
      }
      if (wait > f.wait_ms) {
        f.wait_ms = wait;
        f.wait_at_ms = p.dts_ms;
      }
    }
    before = &p;
  }
  return f;
}

::testing::AssertionResult viewer_gets_picture_and_sound(const std::string& url, std::chrono::milliseconds limit) {
  ArrivalReader viewer(url);
  bool picture = false, sound = false;
  const auto until = ArrivalReader::Clock::now() + limit;
  // Ends early once both kinds have arrived.
  while (!(picture && sound) && ArrivalReader::Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const ArrivalReader::Packet& p : viewer.packets()) (p.video ? picture : sound) = true;
  }
  if (picture && sound) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << url << " within " << limit.count() << " ms: " << (picture ? "a" : "no")
                                       << " picture, " << (sound ? "sound" : "no sound");
}

}  // namespace orvex::test
