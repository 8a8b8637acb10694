// The audio device layer over PulseAudio. Queries open a short-lived
// connection with a plain main loop and a deadline; each capture stream owns a
// threaded main loop whose thread delivers the buffers.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/pulse/audio_device_layer.hpp"

namespace orvex::platform::pulse {
namespace {

using Clock = std::chrono::steady_clock;
// Bounds one wait, not a whole query: connecting and then asking are two waits, so a query can
// take about ten seconds.
constexpr auto kServerTimeout = std::chrono::seconds(5);
// The same five seconds in microseconds, the unit of the timer that bounds a capture stream's
// waits.
constexpr pa_usec_t kServerTimeoutUs = 5'000'000;
constexpr pa_usec_t kFragmentUs = 10'000;  // about one buffer per 10 ms

std::string pa_error_text(pa_context* ctx) { return pa_strerror(pa_context_errno(ctx)); }

// The NE formats are in the machine's own byte order. A 24-bit device, or 16-bit samples in the
// other byte order, falls to the default and is reported as F32.
SampleFormat from_pa_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S16NE: return SampleFormat::I16;
    case PA_SAMPLE_S32NE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32NE: return SampleFormat::F32;
    default: return SampleFormat::F32;  // the server converts anything else for a client that asks for float
  }
}

// One query connection: a plain main loop iterated by the calling thread.
class QuerySession {
 public:
  // The context goes before the loop because it works through the loop's API. Either pointer may
  // still be null when connect() failed early.
  ~QuerySession() {
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  // Call once, before any request. An early return leaves what was already made in the members,
  // and the destructor releases it.
  Result<void> connect() {
    loop_ = pa_mainloop_new();
    if (!loop_) return fail("cannot create a PulseAudio main loop");
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "Orvex");
    if (!ctx_) return fail("cannot create a PulseAudio context");
    // With no server name, libpulse picks the server itself. The no-autospawn flag makes an absent
    // server an error instead of starting one.
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail("cannot connect to the PulseAudio server: " + pa_error_text(ctx_));
    // Settled means ready or failed for good, so the state is read again below to tell the two
    // apart.
    bool settled = run_until([this] {
      auto s = pa_context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled) return fail("cannot connect to the PulseAudio server: timed out");
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY)
      return fail("cannot connect to the PulseAudio server: " + pa_error_text(ctx_));
    return success();
  }

  // Runs the operation to its end; false on a deadline or a broken connection.
  Result<void> finish(pa_operation* op) {
    // A request that could not be sent gives a null operation; checking it here lets callers pass
    // the result of a request straight in.
    if (!op) return fail("PulseAudio request failed: " + pa_error_text(ctx_));
    bool done = run_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_operation_unref(op);
    if (!done) return fail("PulseAudio request failed: timed out");
    // A connection lost midway cancels the request; its answer may be partial.
    if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) return fail("PulseAudio request failed: " + pa_error_text(ctx_));
    return success();
  }

  // Borrowed: the session keeps the reference, so the pointer must not be used after the session
  // is gone.
  pa_context* context() const { return ctx_; }

 private:
  // Iterates the loop on the calling thread until done() holds, which means the libpulse callbacks
  // of a query run inside this call. The condition is tested before the first iteration, so
  // something already finished costs no wait.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = Clock::now() + kServerTimeout;
    while (!done()) {
      if (Clock::now() > deadline) return false;
      // The poll sleeps at most 100,000 microseconds, so the deadline is looked at about ten times
      // a second even when the server is silent.
      if (pa_mainloop_prepare(loop_, 100'000) < 0 || pa_mainloop_poll(loop_) < 0 ||
          pa_mainloop_dispatch(loop_) < 0)
        return false;
      // A dead connection brings no more events. One last done() still counts a condition that the
      // failure itself fulfilled, as in connect().
      if (ctx_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) return done();
    }
    return true;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
};

// One shape for sources and sinks; the last two fields each apply to one of them and keep their
// defaults for the other.
struct DeviceEntry {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
  std::string monitor = {};  // sinks: the source that records what the sink plays
  bool monitor_of_output = false;  // sources: the monitor of a sink
};

struct ListState {
  std::vector<DeviceEntry> entries;
  bool failed = false;
};

// libpulse calls once per device with eol 0, then once with a positive eol and no device; a
// negative eol means failure. Two devices therefore give three calls and two entries.
template <class Info>
void collect(const Info* info, int eol, ListState* state) {
  if (eol < 0) {
    state->failed = true;
    return;
  }
  if (eol > 0 || !info) return;
  // The info and its strings belong to libpulse and last only for the callback, so they are
  // copied; a null string becomes an empty one.
  state->entries.push_back({info->name ? info->name : "", info->description ? info->description : "", info->sample_spec});
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* ud) {
  auto* state = static_cast<ListState*>(ud);
  collect(info, eol, state);
  // back() is valid because collect() has just pushed an entry under the same condition.
  if (eol == 0 && info && info->monitor_of_sink != PA_INVALID_INDEX) state->entries.back().monitor_of_output = true;
}
void on_sink(pa_context*, const pa_sink_info* info, int eol, void* ud) {
  auto* state = static_cast<ListState*>(ud);
  collect(info, eol, state);
  // A sink without a monitor keeps the empty string, which build_loopback_stream() turns into an
  // error.
  if (eol == 0 && info && info->monitor_source_name) state->entries.back().monitor = info->monitor_source_name;
}

// Lists all sources or sinks, or looks up just one when only_name is given. The callbacks write to
// the local state through a raw pointer, which works because finish() runs them on this thread
// while the state is alive.
Result<std::vector<DeviceEntry>> list_entries(bool sources, const std::string* only_name = nullptr) {
  QuerySession session;
  if (auto r = session.connect(); !r) return r.error();
  ListState state;
  pa_context* ctx = session.context();
  pa_operation* op;
  if (sources)
    op = only_name ? pa_context_get_source_info_by_name(ctx, only_name->c_str(), on_source, &state)
                   : pa_context_get_source_info_list(ctx, on_source, &state);
  else
    op = only_name ? pa_context_get_sink_info_by_name(ctx, only_name->c_str(), on_sink, &state)
                   : pa_context_get_sink_info_list(ctx, on_sink, &state);
  if (auto r = session.finish(op); !r) return r.error();
  // An operation also counts as finished when the server refused it, so the failure seen by the
  // callback needs its own check.
  if (state.failed) return fail("PulseAudio request failed: " + pa_error_text(ctx));
  return std::move(state.entries);
}

// Looks the device up by name over a fresh connection. The empty check keeps front() valid.
Result<DeviceEntry> find_entry(bool source, const std::string& name) {
  auto entries = list_entries(source, &name);
  if (!entries) return std::move(entries).error();
  if (entries->empty()) return fail(std::string(source ? "no PulseAudio source named " : "no PulseAudio sink named ") + name);
  return entries->front();
}

struct DefaultNames {
  std::string source;
  std::string sink;
};

// A null name leaves the field empty, which the callers read as having no default.
void on_server_info(pa_context*, const pa_server_info* info, void* ud) {
  auto* out = static_cast<DefaultNames*>(ud);
  if (info && info->default_source_name) out->source = info->default_source_name;
  if (info && info->default_sink_name) out->sink = info->default_sink_name;
}

// The reverse of from_pa_format() but without a fallback: a format with no counterpart gives
// nullopt, and build() refuses it rather than delivering samples in another format.
std::optional<pa_sample_format_t> to_pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
    default: return std::nullopt;
  }
}

// The PulseAudio name serves as both name and handle, so a later lookup by handle finds the same
// device. An empty description becomes an absent one.
AudioDevice as_device(const DeviceEntry& e) {
  AudioDevice device{e.name, e.name};
  if (!e.description.empty()) device.description = e.description;
  device.monitor_of_output = e.monitor_of_output;
  return device;
}

std::vector<AudioDevice> as_devices(std::vector<DeviceEntry> entries) {
  std::vector<AudioDevice> devices;
  devices.reserve(entries.size());
  for (auto& e : entries) devices.push_back(as_device(e));
  return devices;
}

// One capture stream with its own connection and threaded main loop, in the
// sample format asked for (the server converts).
class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(DataCallback on_data, ErrorCallback on_error)
      : on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}

  // Must not run on the loop thread, so a data or error callback must never release its own
  // stream: stopping the loop joins that thread.
  ~PulseInputStream() override {
    // No loop exists when build() was never called or refused its arguments, and then there is
    // nothing to undo.
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    // Set before the disconnects, so a state change they cause is not reported as a stream
    // failure.
    closing_ = true;
    if (stream_) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (ctx_) {
      pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_context_disconnect(ctx_);
    }
    // The lock has to be released before the stop, because the loop thread needs it to finish its
    // iteration and exit.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);  // joins the loop thread: no callback runs after this
    if (ctx_) pa_context_unref(ctx_);
    pa_threaded_mainloop_free(loop_);
  }

  // Connects and sets up a paused recording stream, blocking the caller until the server has
  // accepted it. Call once per object; after a failure the object is only fit to be destroyed,
  // which cleans up whatever stage was reached.
  Result<void> build(const std::string& source, const StreamConfig& config, const char* thread_name) {
    auto format = to_pa_format(config.format);
    if (!format)
      return fail("PulseAudio capture is not offered in " + std::string(sample_format_name(config.format)));
    // The upper limit also keeps the later cast of the channel count to eight bits from losing
    // anything.
    if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || config.sample_rate == 0)
      return fail("invalid sample specification");
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return fail("cannot create a PulseAudio main loop");
    pa_threaded_mainloop_set_name(loop_, thread_name);
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Orvex level meter");
    if (!ctx_) return fail("cannot create a PulseAudio context");
    pa_context_set_state_callback(ctx_, &PulseInputStream::on_context_state, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return fail("cannot connect to the PulseAudio server: " + pa_error_text(ctx_));
    // The loop thread begins here, so the setup above needs no lock, while everything below
    // touches the context with the lock held.
    if (pa_threaded_mainloop_start(loop_) < 0) return fail("cannot start the PulseAudio main loop");

    pa_threaded_mainloop_lock(loop_);
    auto unlock = [this] { pa_threaded_mainloop_unlock(loop_); };
    arm_deadline();
    // The wait gives up the lock until a callback signals. A signal says only that something
    // changed, so the state and the deadline are read again each time.
    while (pa_context_get_state(ctx_) != PA_CONTEXT_READY) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) {
        // Taken before unlocking, since the loop thread may change the context's last error as
        // soon as it can run.
        std::string why = pa_error_text(ctx_);
        unlock();
        return fail("cannot connect to the PulseAudio server: " + why);
      }
      if (timed_out_) {
        unlock();
        return fail("cannot connect to the PulseAudio server: timed out");
      }
      pa_threaded_mainloop_wait(loop_);
    }

    pa_sample_spec spec{*format, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    pa_channel_map map;
    // The extending form also fills a map for channel counts that have no standard layout, where
    // the plain one would fail.
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(ctx_, "Input level", &spec, &map);
    if (!stream_) {
      std::string why = pa_error_text(ctx_);
      unlock();
      return fail(why);
    }
    pa_stream_set_state_callback(stream_, &PulseInputStream::on_stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseInputStream::on_read, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // These three concern playback only; -1 leaves a value to the server.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // The fragment size follows the format: at 48,000 Hz with two float channels a frame has 8
    // bytes, so 10 ms are 480 frames or 3,840 bytes.
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUs, &spec));
    // Starting corked holds back samples until play(). Adjusting the latency lets the fragment
    // size set the source's latency as well, and the last flag keeps the server from moving the
    // stream to another device.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      std::string why = pa_error_text(ctx_);
      unlock();
      return fail(why);
    }
    // Starts a fresh five seconds, so a slow connection does not eat into the time for the stream.
    arm_deadline();
    while (pa_stream_get_state(stream_) != PA_STREAM_READY) {
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
        std::string why = pa_error_text(ctx_);
        unlock();
        return fail(why);
      }
      if (timed_out_) {
        unlock();
        return fail("timed out waiting for the PulseAudio stream");
      }
      pa_threaded_mainloop_wait(loop_);
    }
    // From here on a failure goes to the error callback; until now it was this method's return
    // value.
    established_ = true;
    disarm_deadline();
    unlock();
    return success();
  }

  // Needs a successful build() first, and must not be called from a callback, since the loop
  // thread can neither take this lock nor wait on itself.
  Result<void> play() override {
    pa_threaded_mainloop_lock(loop_);
    cork_done_ = false;
    cork_ok_ = false;
    // A cork value of 0 resumes the stream. The flags were reset above under the lock, so the
    // answer to this request cannot be mistaken for an earlier one.
    pa_operation* op = pa_stream_cork(stream_, 0, &PulseInputStream::on_cork, this);
    if (!op) {
      std::string why = pa_error_text(ctx_);
      pa_threaded_mainloop_unlock(loop_);
      return fail(why);
    }
    arm_deadline();
    // Ends on the server's answer, on the deadline, or when the operation stops running without an
    // answer.
    while (!cork_done_ && !timed_out_ && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
      pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    disarm_deadline();
    bool ok = cork_done_ && cork_ok_;
    std::string why = cork_done_ ? pa_error_text(ctx_) : std::string("timed out");
    pa_threaded_mainloop_unlock(loop_);
    if (!ok) return fail(why);
    return success();
  }

 private:
  // Needs the context and the loop lock. It replaces a timer that is still pending, so at most one
  // exists, and clears the result of the previous wait.
  void arm_deadline() {
    timed_out_ = false;
    disarm_deadline();
    deadline_ = pa_context_rttime_new(ctx_, pa_rtclock_now() + kServerTimeoutUs, &PulseInputStream::on_deadline, this);
  }

  // Does nothing when no timer is pending, so it may follow a wait that ended by the deadline.
  void disarm_deadline() {
    if (deadline_) pa_threaded_mainloop_get_api(loop_)->time_free(deadline_);
    deadline_ = nullptr;
  }

  // Passes on the first failure only: one lost connection can change both the context's and the
  // stream's state, and the callback should hear of it once. It runs on the loop thread.
  void report(const std::string& why) {
    if (closing_ || !established_ || error_reported_) return;
    error_reported_ = true;
    if (on_error_) on_error_(why);
  }

  static void on_deadline(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    api->time_free(event);
    // Cleared because the event was just freed; otherwise disarm_deadline() would free it a second
    // time.
    self->deadline_ = nullptr;
    self->timed_out_ = true;
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void on_context_state(pa_context* ctx, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx))) self->report(pa_error_text(ctx));
    // Signals on every change, good or bad, because build() sleeps until it is told to look again.
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void on_stream_state(pa_stream* s, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) self->report(pa_error_text(self->ctx_));
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  // The answer to play()'s request; a nonzero ok means the server resumed the stream.
  static void on_cork(pa_stream*, int ok, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    self->cork_done_ = true;
    self->cork_ok_ = ok != 0;
    pa_threaded_mainloop_signal(self->loop_, 0);
  }

  static void on_read(pa_stream* s, std::size_t, void* ud) {
    auto* self = static_cast<PulseInputStream*>(ud);
    // Several fragments may have queued up since the last call, so the queue is drained rather
    // than read once.
    while (pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes mean the queue is empty, and libpulse forbids a drop then, hence the return.
      if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // The span points into libpulse's buffer and is valid only until the drop below, so the
      // callback has to copy what it wants to keep.
      if (data && self->on_data_) self->on_data_(std::span<const std::byte>(static_cast<const std::byte*>(data), bytes));
      pa_stream_drop(s);  // also skips a hole (no data, a length)
    }
  }

  DataCallback on_data_;
  ErrorCallback on_error_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  // Owned while non-null: freed either by disarm_deadline() or by the timer callback itself.
  pa_time_event* deadline_ = nullptr;
  // Touched only with the loop lock held or on the loop thread.
  bool timed_out_ = false;
  bool established_ = false;
  bool closing_ = false;
  bool error_reported_ = false;
  // Set by on_cork() and read by play(): the first says that an answer came, the second what it
  // was.
  bool cork_done_ = false;
  bool cork_ok_ = false;
};

// Holds no connection or other state, so each method opens what it needs and a result can be out
// of date by the next call.
class PulseDeviceLayer final : public AudioDeviceLayer {
 public:
  Result<std::vector<AudioDevice>> input_devices() override {
    auto entries = list_entries(true);
    if (!entries) return std::move(entries).error();
    return as_devices(std::move(*entries));
  }

  Result<std::vector<AudioDevice>> output_devices() override {
    auto entries = list_entries(false);
    if (!entries) return std::move(entries).error();
    return as_devices(std::move(*entries));
  }

  // The server gives only the default's name, so a second query fetches the device itself. Every
  // failure becomes nullopt, and the caller cannot tell an unreachable server from a missing
  // default.
  std::optional<AudioDevice> default_input_device() override {
    QuerySession session;
    if (!session.connect()) return std::nullopt;
    DefaultNames names;
    if (!session.finish(pa_context_get_server_info(session.context(), on_server_info, &names)) || names.source.empty())
      return std::nullopt;
    auto entry = find_entry(true, names.source);
    if (!entry) return std::nullopt;  // named default that no longer exists
    return as_device(*entry);
  }

  std::optional<AudioDevice> default_output_device() override {
    QuerySession session;
    if (!session.connect()) return std::nullopt;
    DefaultNames names;
    if (!session.finish(pa_context_get_server_info(session.context(), on_server_info, &names)) || names.sink.empty())
      return std::nullopt;
    auto entry = find_entry(false, names.sink);
    if (!entry) return std::nullopt;
    return as_device(*entry);
  }

  // PulseAudio records a sink through its monitor source, so the output's handle is first resolved
  // to that source's name. The capture then runs like any input.
  Result<std::unique_ptr<InputStream>> build_loopback_stream(const AudioDevice& output, const StreamConfig& config,
                                                             DataCallback on_data, ErrorCallback on_error) override {
    auto sink = find_entry(false, output.handle);
    if (!sink) return std::move(sink).error();
    if (sink->monitor.empty()) return fail("the PulseAudio sink " + output.handle + " has no monitor source");
    auto stream = std::make_unique<PulseInputStream>(std::move(on_data), std::move(on_error));
    if (auto r = stream->build(sink->monitor, config, "orvex-loopback"); !r) return r.error();
    return std::unique_ptr<InputStream>(std::move(stream));
  }

  Result<StreamConfig> default_input_config(const AudioDevice& device) override {
    auto entry = find_entry(true, device.handle);
    if (!entry) return std::move(entry).error();
    // Channels and rate are the source's own, but the format is always F32; the server converts,
    // so readers of this default need to handle one format only.
    return StreamConfig{entry->spec.channels, entry->spec.rate, SampleFormat::F32};
  }

  Result<StreamConfig> default_output_config(const AudioDevice& device) override {
    auto entry = find_entry(false, device.handle);
    if (!entry) return std::move(entry).error();
    // Unlike the input default, this keeps the sink's own format where it has a counterpart: a
    // 16-bit sink gives I16.
    return StreamConfig{entry->spec.channels, entry->spec.rate, from_pa_format(entry->spec.format)};
  }

  Result<std::unique_ptr<InputStream>> build_input_stream(const AudioDevice& device, const StreamConfig& config,
                                                          DataCallback on_data, ErrorCallback on_error) override {
    auto stream = std::make_unique<PulseInputStream>(std::move(on_data), std::move(on_error));
    // The handle is the source name the device was listed under. On failure the half-built stream
    // is destroyed on return, and both callbacks go with it.
    if (auto r = stream->build(device.handle, config, "orvex-meter"); !r) return r.error();
    return std::unique_ptr<InputStream>(std::move(stream));
  }
};

}  // namespace

std::shared_ptr<AudioDeviceLayer> make_pulse_device_layer() { return std::make_shared<PulseDeviceLayer>(); }

}  // namespace orvex::platform::pulse
