// The audio host over the PulseAudio client library (PulseAudio itself, or
// PipeWire through its PulseAudio service): the record streams and the host's
// calls, over the process's one main loop and server connection
// (linux/pulse/core.h, which says how a call waits for the server and what a
// server that does not answer gives). None of the host's members may be
// called from a stream callback: the loop thread runs those with the main
// loop's lock held, which is the host lock of platform/audio_host.h.
//
// A recording is a record stream on the source named by the device's host key,
// at the source's own rate and channel count, as 32-bit floats, with fragments
// of about 40 ms asked for. Whatever sizes the server's pieces have (a
// virtual or timer-driven source hands over many tiny ones and now and then a
// large one), the capture gets even buffers of 40 ms: the pieces are gathered
// and passed on in whole buffers (platform/even_buffers.h); a pause (the stop
// of a recording) first reads what the server holds and hands on the rest as
// one shorter buffer, so no sample is lost. When its source goes away
// (unloaded, unplugged, the server stopped) the stream's error callback is
// told once, then its lost callback when the stream has ended, and, while the
// stream plays, it goes on delivering silence at its own rate, so the
// recording and everything timed by its buffers carries on until it is
// stopped or opened anew. A stream the
// server moves to something that is not a microphone (a monitor) has ended
// the same way. Whether the source is muted (it then hands on silence) or
// suspended by the server (it then hands on nothing) is looked up when the
// stream starts, when the source changes and after a move, and told to the
// stream's state callback when it changes.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/audio_host.h"
#include "platform/even_buffers.h"
#include "platform/linux/pulse/core.h"

namespace tessaroune::platform::pulse {

class PulseStream final : public AudioInputStream {
 public:
  PulseStream(PulseCore& core, std::string device_name, pa_sample_spec spec, AudioStreamCallbacks callbacks)
      : core_(core),
        device_name_(std::move(device_name)),
        spec_(spec),
        callbacks_(std::move(callbacks)),
        fragment_samples_(fragment_frames(spec_) * spec_.channels),
        even_(fragment_frames(spec_), spec_.channels) {}

  ~PulseStream() override {
    PulseCore::Lock lock(core_.loop());
    core_.remove_stream(this);
    stop_filler();
    end_move_query();
    end_source_query();
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_set_suspended_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    // Released under the lock: no callback of this stream runs any more.
    callbacks_ = {};
  }

  // Connects the record stream (lock held); the stream starts corked.
  support::Status connect(pa_context* context, const std::string& source) {
    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec_.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = pa_stream_new(context, "Dictation", &spec_, &map);
    if (stream_ == nullptr) return Error(core_.failure(context));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
    pa_stream_set_moved_callback(stream_, &PulseStream::on_moved, this);
    pa_stream_set_suspended_callback(stream_, &PulseStream::on_suspended, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(fragment_samples_ * sizeof(float));
    // The source's own channels, by position: no remixing by channel names.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_NO_REMAP_CHANNELS);
    if (pa_stream_connect_record(stream_, source.empty() ? nullptr : source.c_str(), &attr, flags) < 0)
      return Error(core_.failure(context));
    const bool settled = core_.wait_until([&] {
      const pa_stream_state_t state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) return Error(kNoAnswer);  // this wait or another one ran out
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return Error(core_.failure(context));
    source_index_ = pa_stream_get_device_index(stream_);
    connected_ = true;  // from here on, a failure is a lost device
    core_.add_stream(this);
    state_.suspended = pa_stream_is_suspended(stream_) > 0;
    look_up_source();
    return {};
  }

  support::Status play() override { return set_playing(true); }
  support::Status pause() override { return set_playing(false); }

  // The source with this index has been removed (lock held).
  // A stream the server moved to another source keeps recording from there;
  // the device is gone all the same. While a move is looked up, its answer says what happened.
  void source_removed(std::uint32_t index) {
    if (move_query_ != nullptr) {
      removed_while_moving_ = removed_while_moving_ || index == source_index_;
      return;
    }
    if (index == source_index_ || (stream_ != nullptr && index == pa_stream_get_device_index(stream_))) report_lost();
  }

  // The source with this index has changed (lock held): muted or not is
  // looked up again when it is this stream's.
  void source_changed(std::uint32_t index) {
    if (!failed_ && index == source_index_ && move_query_ == nullptr) look_up_source();
  }

 private:
  // The frames of one 40 ms buffer (at least one).
  static std::size_t fragment_frames(const pa_sample_spec& spec) {
    return std::max<std::size_t>(1, pa_usec_to_bytes(kFragmentUs, &spec) / pa_frame_size(&spec));
  }

  support::Status set_playing(bool playing) {
    PulseCore::Lock lock(core_.loop());
    playing_ = playing;
    // What the server holds and the part buffer go on before the pause.
    if (!playing) {
      if (!failed_ && stream_ != nullptr) read_pieces(stream_);
      flush();
    }
    if (failed_) {
      if (playing) start_filler();
      else stop_filler();
      return {};
    }
    if (pa_operation* op = pa_stream_cork(stream_, playing ? 0 : 1, nullptr, nullptr)) {
      pa_operation_unref(op);
      return {};
    }
    return Error(core_.failure(pa_stream_get_context(stream_)));
  }

  void report_lost(const std::string& what = {}) {
    if (reported_) return;
    reported_ = true;
    if (callbacks_.on_error)
      callbacks_.on_error(what.empty() ? fmt::format("input device \"{}\" is no longer available", device_name_)
                                       : what);
  }

  // The stream has failed: no more buffers from the server. `what` says
  // why, when it is not that the device went away.
  void stream_failed(const std::string& what = {}) {
    if (failed_) return;
    failed_ = true;
    flush();  // the filler's silence follows the last of the sound
    report_lost(what);
    if (callbacks_.on_lost) callbacks_.on_lost();
    if (playing_) start_filler();
  }

  void deliver(const float* samples, std::size_t count) {
    if (callbacks_.on_f32) callbacks_.on_f32(samples, count);
  }

  // The server's pieces, gathered into even buffers (lock held).
  void gather(const float* samples, std::size_t count) {
    even_.push(samples, count, [this](const float* buffer, std::size_t n) { deliver(buffer, n); });
  }
  void flush() {
    even_.flush([this](const float* buffer, std::size_t n) { deliver(buffer, n); });
  }

  static void on_state(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    signal_loop(self->core_.loop());
    if (!self->connected_ || PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return;
    // With its connection gone it is the server that went, not the device.
    pa_context* context = pa_stream_get_context(stream);
    if (context != nullptr && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) {
      self->stream_failed(fmt::format("lost the sound server while recording from input device \"{}\": {}",
                                      self->device_name_, pa_strerror(pa_context_errno(context))));
      return;
    }
    self->stream_failed();
  }

  static void on_suspended(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    InputState state = self->state_;
    state.suspended = pa_stream_is_suspended(stream) > 0;
    self->set_state(state);
  }

  // Tells the state callback of a change (lock held).
  void set_state(const InputState& state) {
    const bool changed = !told_state_ || state != state_;
    state_ = state;
    told_state_ = true;
    if (changed && !failed_ && callbacks_.on_state) callbacks_.on_state(state_);
  }

  // Asks whether the stream's source is muted (lock held); the answer comes
  // on the loop thread. A look-up still under way is replaced.
  void look_up_source() {
    end_source_query();
    if (stream_ == nullptr) return;
    source_query_ = pa_context_get_source_info_by_index(pa_stream_get_context(stream_), source_index_,
                                                        &PulseStream::on_source_info, this);
  }

  static void on_source_info(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (eol == 0) {
      if (info != nullptr && info->index == self->source_index_) {
        InputState state = self->state_;
        state.muted = info->mute != 0;
        self->set_state(state);
      }
      return;
    }
    if (self->source_query_ != nullptr) pa_operation_unref(self->source_query_);
    self->source_query_ = nullptr;
  }

  void end_source_query() {
    if (source_query_ == nullptr) return;
    pa_operation_cancel(source_query_);
    pa_operation_unref(source_query_);
    source_query_ = nullptr;
  }

  static void on_read(pa_stream* stream, std::size_t, void* userdata) {
    static_cast<PulseStream*>(userdata)->read_pieces(stream);
  }

  // Everything the server holds for the stream (lock held). While the source
  // a move took it to is being looked up, what comes is dropped: it may be
  // the sound of an output.
  void read_pieces(pa_stream* stream) {
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (pa_stream_readable_size(stream) > 0) {
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // A hole (no data) is dropped as it is.
      if (data != nullptr && move_query_ == nullptr) gather(static_cast<const float*>(data), bytes / sizeof(float));
      pa_stream_drop(stream);
    }
  }

  // The server moved the stream to another source (its own choice: the
  // source went away, or the user moved it). On a microphone the recording
  // goes on there; on anything the host would not list as one (the monitor
  // of an output, as PipeWire picks when the last microphone goes) the
  // microphone is lost, as if the stream had ended.
  static void on_moved(pa_stream* stream, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (self->failed_) return;
    self->end_move_query();
    self->moved_to_microphone_ = false;
    self->moved_to_.clear();
    self->removed_while_moving_ = false;
    self->move_query_ = pa_context_get_source_info_by_index(
        pa_stream_get_context(stream), pa_stream_get_device_index(stream), &PulseStream::on_moved_source, self);
    if (self->move_query_ == nullptr) self->moved_off_microphone();
  }

  static void on_moved_source(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    if (eol == 0) {
      if (is_microphone(info)) {
        self->moved_to_microphone_ = true;
        self->source_index_ = info->index;
        InputState state = self->state_;
        state.muted = info->mute != 0;
        self->set_state(state);
      } else if (info != nullptr && info->name != nullptr) {
        self->moved_to_ = info->description != nullptr && info->description[0] != '\0' ? info->description : info->name;
      }
      return;
    }
    // The end of the answer, or an error (no such source any more). The
    // library holds the operation until this returns: let ours go, no cancel.
    if (self->move_query_ != nullptr) pa_operation_unref(self->move_query_);
    self->move_query_ = nullptr;
    if (!self->moved_to_microphone_) {
      self->moved_off_microphone();
    } else if (std::exchange(self->removed_while_moving_, false)) {
      self->report_lost();
    }
  }

  void end_move_query() {
    if (move_query_ == nullptr) return;
    pa_operation_cancel(move_query_);
    pa_operation_unref(move_query_);
    move_query_ = nullptr;
  }

  // The stream records something that is not a microphone (lock held): it
  // is let go, and the recording is told its microphone is lost.
  void moved_off_microphone() {
    if (failed_) return;
    end_source_query();
    stream_failed(moved_to_.empty()
                      ? fmt::format("the sound server moved the recording from input device \"{}\" to a source "
                                    "that is gone",
                                    device_name_)
                      : fmt::format("the sound server moved the recording from input device \"{}\" to \"{}\", "
                                    "which is not a microphone",
                                    device_name_, moved_to_));
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
  }

  // Silence at the stream's own pace, one fragment per tick, while a lost
  // device's stream plays (lock held).
  void start_filler() {
    if (filler_ != nullptr) return;
    silence_.assign(fragment_samples_, 0.0f);
    pa_gettimeofday(&next_tick_);
    pa_timeval_add(&next_tick_, fragment_us());
    filler_ = core_.api()->time_new(core_.api(), &next_tick_, &PulseStream::on_tick, this);
  }

  void stop_filler() {
    if (filler_ == nullptr) return;
    core_.api()->time_free(filler_);
    filler_ = nullptr;
  }

  pa_usec_t fragment_us() const {
    return pa_bytes_to_usec(fragment_samples_ * sizeof(float), &spec_);
  }

  static void on_tick(pa_mainloop_api* api, pa_time_event* event, const timeval*, void* userdata) {
    auto* self = static_cast<PulseStream*>(userdata);
    self->deliver(self->silence_.data(), self->silence_.size());
    if (self->filler_ != event) return;  // stopped from the callback
    pa_timeval_add(&self->next_tick_, self->fragment_us());
    // Behind by more than a second, or ahead (the clock was set): start the pace again.
    timeval now{};
    pa_gettimeofday(&now);
    const pa_usec_t ahead = pa_timeval_cmp(&self->next_tick_, &now) > 0 ? pa_timeval_diff(&self->next_tick_, &now) : 0;
    const pa_usec_t behind = pa_timeval_cmp(&now, &self->next_tick_) > 0 ? pa_timeval_diff(&now, &self->next_tick_) : 0;
    if (behind > PA_USEC_PER_SEC || ahead > PA_USEC_PER_SEC) in_from_now(&self->next_tick_, self->fragment_us());
    api->time_restart(event, &self->next_tick_);
  }

  PulseCore& core_;
  std::string device_name_;
  pa_sample_spec spec_;
  AudioStreamCallbacks callbacks_;
  std::size_t fragment_samples_ = 0;  // one buffer for the capture, all channels
  EvenBuffers even_;
  pa_stream* stream_ = nullptr;
  std::uint32_t source_index_ = PA_INVALID_INDEX;
  bool connected_ = false;
  bool reported_ = false;
  bool failed_ = false;
  bool playing_ = false;
  // The look-up of the source a move took the stream to, while it runs.
  pa_operation* move_query_ = nullptr;
  bool moved_to_microphone_ = false;
  bool removed_while_moving_ = false;  // the source it left went while the move was looked up
  std::string moved_to_;  // the name of a source that is no microphone the move took it to
  // The look-up of the source's mute flag, while it runs.
  pa_operation* source_query_ = nullptr;
  InputState state_;
  bool told_state_ = false;  // the state callback has heard of state_
  pa_time_event* filler_ = nullptr;
  timeval next_tick_{};
  std::vector<float> silence_;
};

void PulseCore::on_server_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* userdata) {
  auto* core = static_cast<PulseCore*>(userdata);
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE) return;
  const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  if (kind != PA_SUBSCRIPTION_EVENT_REMOVE && kind != PA_SUBSCRIPTION_EVENT_CHANGE) return;
  // A copy: an error callback may not close a stream, but stay safe if one does.
  const std::set<PulseStream*> streams = core->streams_;
  for (PulseStream* stream : streams) {
    if (core->streams_.count(stream) == 0) continue;
    if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
      stream->source_removed(index);
    } else {
      stream->source_changed(index);
    }
  }
}

// The default input among the listed sources: the server's default source when
// it is one of them (not a monitor of an output), otherwise the first source.
const Source* default_source(const ServerView& view) {
  if (view.default_source) {
    for (const Source& s : view.sources)
      if (s.name == *view.default_source) return &s;
  }
  return view.sources.empty() ? nullptr : &view.sources.front();
}

const Source* find_source(const ServerView& view, const std::string& name) {
  for (const Source& s : view.sources)
    if (s.name == name) return &s;
  return nullptr;
}

std::string shown_name(const AudioInputDevice& device) { return device.name.value_or(device.host_key); }

class PulseAudioHost final : public AudioHost {
 public:
  Result<std::vector<AudioInputDevice>> input_devices() override {
    std::vector<AudioInputDevice> devices;
    if (!core_.usable()) return devices;
    PulseCore::Lock lock(core_.loop());
    auto view = core_.view();
    if (!view) return std::move(view).error();
    if (!*view) return devices;  // no sound server: no microphones
    for (const Source& s : (*view)->sources) devices.push_back(as_device(s));
    return devices;
  }

  Result<std::optional<AudioInputDevice>> default_input_device() override {
    if (!core_.usable()) return std::optional<AudioInputDevice>();
    PulseCore::Lock lock(core_.loop());
    auto view = core_.view();
    if (!view) return std::move(view).error();
    if (!*view) return std::optional<AudioInputDevice>();  // no sound server
    const Source* source = default_source(**view);
    if (source == nullptr) return std::optional<AudioInputDevice>();
    return std::optional<AudioInputDevice>(as_device(*source));
  }

  bool has_default_input() override {
    auto device = default_input_device();
    return device && device->has_value();
  }

  ServerState server_state() override {
    if (!core_.usable()) return ServerState::Missing;
    PulseCore::Lock lock(core_.loop());
    return core_.server_state();
  }

  Result<AudioInputConfig> default_input_config(const AudioInputDevice& device) override {
    if (!core_.usable()) return Error("audio is unavailable: the sound server's client cannot start");
    PulseCore::Lock lock(core_.loop());
    auto view = core_.view();
    if (!view) return std::move(view).error();
    if (!*view) return Error(core_.stalled() ? kNoAnswer : "audio is unavailable: no sound server");
    const Source* source = find_source(**view, device.host_key);
    if (source == nullptr) return Error(fmt::format("input device \"{}\" is no longer available", shown_name(device)));
    if (source->rate == 0 || source->channels == 0)
      return Error(fmt::format("no recording format reported for input device \"{}\"", shown_name(device)));
    // The server converts whatever the source records to 32-bit floats.
    return AudioInputConfig{source->channels, source->rate, SampleFormat::F32};
  }

  Result<std::unique_ptr<AudioInputStream>> open_input_stream(const AudioInputDevice& device,
                                                              const AudioInputConfig& config,
                                                              AudioStreamCallbacks callbacks) override {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, config.sample_rate, static_cast<std::uint8_t>(config.channels)};
    if (config.format != SampleFormat::F32 || config.channels == 0 || config.channels > PA_CHANNELS_MAX ||
        !pa_sample_spec_valid(&spec))
      return Error(fmt::format("unusable recording format: {} channels at {} Hz", config.channels,
                               config.sample_rate));
    if (!core_.usable()) return Error("audio is unavailable: the sound server's client cannot start");
    auto stream = std::make_unique<PulseStream>(core_, shown_name(device), spec, std::move(callbacks));
    {
      PulseCore::Lock lock(core_.loop());
      const PulseCore::ContextRef context = core_.context();
      if (!context) return Error(core_.stalled() ? kNoAnswer : "audio is unavailable: no sound server");
      if (auto connected = stream->connect(context.get(), device.host_key); !connected)
        return std::move(connected).error();
    }
    return std::unique_ptr<AudioInputStream>(std::move(stream));
  }

 private:
  PulseCore core_;
};

}  // namespace tessaroune::platform::pulse

namespace tessaroune::platform {

std::shared_ptr<AudioHost> system_audio_host() {
  // Never destroyed: a stream closed during exit still finds its main loop.
  static const auto* host = new std::shared_ptr<AudioHost>(std::make_shared<pulse::PulseAudioHost>());
  return *host;
}

}  // namespace tessaroune::platform
