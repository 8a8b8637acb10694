#include "media/recording/sound_placement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvex {
namespace {

constexpr std::size_t kChannels = 2;

std::uint64_t frames_of(double seconds, std::uint32_t rate) {
  return static_cast<std::uint64_t>(std::llround(seconds * rate));
}

}  // namespace

void SoundStretch::process(std::span<const std::int16_t> frames, double ratio, std::vector<std::int16_t>& out) {
  const std::size_t n = frames.size() / kChannels;
  if (n == 0) return;
  if (!started_) {
    started_ = true;
    last_[0] = frames[0];
    last_[1] = frames[1];
  }
  const double step = 1.0 / ratio;
  double p = position_;
  // Frame -1 is the last one of the previous call, so every output frame lies
  // between two frames that are at hand.
  const double end = static_cast<double>(n - 1);
  while (p < end) {
    const double base = std::floor(p);
    const double frac = p - base;
    const auto idx = static_cast<std::ptrdiff_t>(base);
    for (std::size_t c = 0; c < kChannels; ++c) {
      const double a = idx < 0 ? last_[c] : frames[static_cast<std::size_t>(idx) * kChannels + c];
      const double b = frames[static_cast<std::size_t>(idx + 1) * kChannels + c];
      out.push_back(static_cast<std::int16_t>(std::lrint(a + (b - a) * frac)));
    }
    p += step;
  }
  position_ = p - static_cast<double>(n);
  last_[0] = frames[(n - 1) * kChannels];
  last_[1] = frames[(n - 1) * kChannels + 1];
}

SoundPlacement::SoundPlacement(std::uint32_t rate, Limits limits)
    : rate_(rate),
      limits_(limits),
      gap_(frames_of(limits.gap_seconds, rate)),
      settle_(frames_of(limits.settle_seconds, rate)),
      hold_(frames_of(limits.hold_seconds, rate)),
      window_half_(frames_of(limits.window_seconds / 2, rate)),
      fade_in_(frames_of(limits.fade_in_seconds, rate)),
      faded_(fade_in_) {}

std::uint64_t SoundPlacement::held() const { return held_.size() / kChannels - held_from_; }

void SoundPlacement::hold_silence(std::uint64_t frames) {
  held_.insert(held_.end(), frames * kChannels, 0);
  silence_ += frames;
}

void SoundPlacement::write_held(std::uint64_t until, std::vector<std::int16_t>& out) {
  const std::uint64_t room = until > written_ ? until - written_ : 0;
  const std::uint64_t n = std::min(room, held());
  if (n == 0) return;
  const auto from = held_.begin() + static_cast<std::ptrdiff_t>(held_from_ * kChannels);
  out.insert(out.end(), from, from + static_cast<std::ptrdiff_t>(n * kChannels));
  written_ += n;
  held_from_ += n;
  // What has been written goes once it is most of the buffer.
  if (held_from_ * kChannels * 2 > held_.size()) {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(held_from_ * kChannels));
    held_from_ = 0;
  }
}

void SoundPlacement::take(std::span<const std::int16_t> frames) {
  const std::size_t before = held_.size();
  std::vector<std::int16_t> rising;
  if (faded_ < fade_in_ && !frames.empty()) {
    // Half a cosine from silence to the sound's own level.
    rising.assign(frames.begin(), frames.end());
    const std::size_t n = rising.size() / kChannels;
    for (std::size_t i = 0; i < n && faded_ < fade_in_; ++i, ++faded_) {
      const double gain = 0.5 - 0.5 * std::cos(M_PI * static_cast<double>(faded_) / static_cast<double>(fade_in_));
      for (std::size_t c = 0; c < kChannels; ++c)
        rising[i * kChannels + c] = static_cast<std::int16_t>(std::lrint(rising[i * kChannels + c] * gain));
    }
    frames = rising;
  }
  stretch_.process(frames, ratio_, held_);
  stretched_in_ += frames.size() / kChannels;
  stretched_out_ += (held_.size() - before) / kChannels;
}

void SoundPlacement::place(std::uint64_t due) {
  // The delivery's lowest lag is the silence before it: its newest sample at
  // the moment it came.
  if (lowest_lag_ > 0) hold_silence(static_cast<std::uint64_t>(lowest_lag_));
  // Nothing of the sound before the silence is carried into the new one.
  stretch_ = SoundStretch{};
  faded_ = 0;
  take(first_);
  first_.clear();
  placing_ = false;
  delivered_ = false;
  seen_now_ = seen_before_ = false;
  half_from_ = 0;
  placed_at_ = due;
  referenced_ = false;
}

void SoundPlacement::judge(std::uint64_t due) {
  // How far the newest sample stands ahead of the clock (behind: negative).
  const std::int64_t ahead = static_cast<std::int64_t>(written_ + held()) - static_cast<std::int64_t>(due);
  if (!seen_now_ || due >= half_from_ + window_half_) {
    if (seen_now_) {
      ahead_before_ = ahead_now_;
      seen_before_ = true;
    }
    ahead_now_ = ahead;
    seen_now_ = true;
    half_from_ = due;
  } else {
    ahead_now_ = std::max(ahead_now_, ahead);
  }
  const std::int64_t newest = seen_before_ ? std::max(ahead_now_, ahead_before_) : ahead_now_;
  // A device that delivers ahead (a source that renders its next seconds at
  // once) or in long bursts stands where it stands: the place its newest
  // samples take over the first window is kept, and only a change of it (its
  // clock running apart from the wall clock) is corrected.
  if (!referenced_) {
    if (due < placed_at_ + 2 * window_half_) return;
    referenced_ = true;
    reference_ = newest;
  }
  const double off = static_cast<double>(newest - reference_) / rate_;
  constexpr double kCalm = 0.010;  // the scatter of a device's deliveries is left alone
  double correction = 0;
  if (off > kCalm) correction = -(off - kCalm) * limits_.correction_per_second;
  if (off < -kCalm) correction = -(off + kCalm) * limits_.correction_per_second;
  ratio_ = 1.0 + std::clamp(correction, -limits_.most_correction, limits_.most_correction);
}

void SoundPlacement::step(std::uint64_t due, std::span<const std::int16_t> arrived, bool capturing,
                          std::vector<std::int16_t>& out) {
  const std::uint64_t n = arrived.size() / kChannels;
  const std::uint64_t limit = capturing ? gap_ : hold_;
  bool taken = false;
  if (placing_) {
    if (n > 0) {
      if (!delivered_) {
        delivered_ = true;
        first_due_ = due;
        lowest_lag_ = std::numeric_limits<std::int64_t>::max();
      }
      first_.insert(first_.end(), arrived.begin(), arrived.begin() + static_cast<std::ptrdiff_t>(n * kChannels));
      taken = true;
      const std::int64_t lag = static_cast<std::int64_t>(due) -
                               static_cast<std::int64_t>(written_ + held() + first_.size() / kChannels);
      lowest_lag_ = std::min(lowest_lag_, lag);
    }
    if (delivered_ && (due >= first_due_ + settle_ || !capturing)) {
      place(due);
    } else if (!delivered_ && due > written_ + held() + limit) {
      // Nothing delivered yet: the silence of the moment, as far as the
      // buffer would otherwise run behind.
      hold_silence(due - written_ - held() - limit);
    }
  }
  if (!placing_) {
    if (n > 0 && !taken) take(arrived.first(n * kChannels));
    if (n > 0) judge(due);
    if (n == 0 && held() == 0 && due > written_ + limit) {
      // The device has sent nothing for longer than any burst: its silence,
      // and whatever it sends next is placed afresh.
      hold_silence(due - written_ - limit);
      placing_ = true;
      delivered_ = false;
    }
  }
  write_held(due > hold_ ? due - hold_ : 0, out);
}

void SoundPlacement::restart(std::uint64_t due) {
  if (placing_ && delivered_) place(due);
  placing_ = true;
  delivered_ = false;
}

bool SoundPlacement::has_until(std::uint64_t due_stop) const {
  return written_ + held() + first_.size() / kChannels >= due_stop;
}

void SoundPlacement::close(std::uint64_t due_stop, std::vector<std::int16_t>& out) {
  if (placing_ && delivered_) place(due_stop);
  write_held(due_stop, out);
  after_stop_ += held() + first_.size() / kChannels;
  held_.clear();
  held_from_ = 0;
  first_.clear();
  if (written_ < due_stop) {
    out.insert(out.end(), (due_stop - written_) * kChannels, 0);
    silence_ += due_stop - written_;
    written_ = due_stop;
  }
}

}  // namespace orvex
