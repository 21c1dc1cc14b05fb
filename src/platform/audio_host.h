#pragma once
// The audio host: the machine's sound system as the capture code needs it.
//
// It lists the input devices, names the default input and its format, and
// opens capture streams that hand interleaved buffers of one sample format to
// a callback on the host's own audio thread. The Linux implementation is a
// PulseAudio client (PulseAudio, or PipeWire's PulseAudio service); tests use
// tests/fakes/fake_audio_host.h.
//
// Threading: every member may be called from any thread. The data and error
// callbacks of a stream run on the host's audio thread, one call at a time;
// the host holds a lock of its own around them, so a stream must never be
// paused or destroyed while holding a lock that those callbacks take.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace tessaroune::platform {

enum class SampleFormat {
  S16,    // signed 16-bit, native byte order
  U16,    // unsigned 16-bit, native byte order
  F32,    // 32-bit float, native byte order
  Other,  // anything else; the capture code refuses it
};

// The format a device records in by default.
struct AudioInputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;  // Hz
  SampleFormat format = SampleFormat::F32;
  bool operator==(const AudioInputConfig&) const = default;
};

// One input device as the host knows it at the moment it was listed.
struct AudioInputDevice {
  // The device's name; empty when the host could not read it.
  std::optional<std::string> name;
  // What the host needs to open this device again (opaque to callers): unique
  // among the devices listed, and stable while the device stays (the source
  // name on Linux), where the name may be shared by two devices.
  std::string host_key;
  bool operator==(const AudioInputDevice&) const = default;
};

// What a running stream's source is doing besides recording, as the host
// last heard it: muted (its buffers hold silence only) or suspended by the
// server (no buffers come until it resumes).
struct InputState {
  bool muted = false;
  bool suspended = false;
  bool operator==(const InputState&) const = default;
};

// Whether the host reaches its sound server now.
enum class ServerState {
  Answers,  // connected and answering
  Missing,  // no server to connect to
  Silent,   // a server took the connection but does not answer
};

// Callbacks of a capture stream. Exactly one of the three data callbacks is
// called, the one matching the format the stream was opened with; `count` is
// the number of samples in the buffer, all channels together, interleaved.
struct AudioStreamCallbacks {
  std::function<void(const float* samples, std::size_t count)> on_f32;
  std::function<void(const std::int16_t* samples, std::size_t count)> on_i16;
  std::function<void(const std::uint16_t* samples, std::size_t count)> on_u16;
  // A fault of the running stream (for example its device was removed), as
  // the host's own text. The stream stays open; buffers may keep coming.
  std::function<void(const std::string& error)> on_error;
  // The stream has ended for good (its device went away, the server stopped):
  // no buffer of the device comes any more. Called once, after on_error. A
  // stream the host moved to another device has not ended.
  std::function<void()> on_lost;
  // The source's state, once the stream runs and whenever it changes
  // (optional; also for a source a move took the stream to).
  std::function<void(const InputState& state)> on_state;
};

// An open capture stream. Destroying it closes the stream; once the
// destructor returns no callback runs any more and the callbacks are released.
class AudioInputStream {
 public:
  virtual ~AudioInputStream() = default;
  virtual support::Status play() = 0;
  virtual support::Status pause() = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;

  // The devices that can record, in the host's order. An error only when the
  // host cannot enumerate at all; a machine without a sound server has none.
  virtual support::Result<std::vector<AudioInputDevice>> input_devices() = 0;

  // The system's default input device, when there is one; an error when the
  // host cannot tell (its server does not answer).
  virtual support::Result<std::optional<AudioInputDevice>> default_input_device() = 0;

  // True when the host sees a default input device. On Linux this is what
  // "microphone access granted" means: there is no permission prompt.
  virtual bool has_default_input() = 0;

  // Whether the sound server can be reached now (connecting when there is no
  // connection; a server that does not answer costs one time limit, as for
  // any call).
  virtual ServerState server_state() = 0;

  // The device's default recording format. Never reports a rate or channel
  // count of 0: where the host has no usable format, this is an error.
  virtual support::Result<AudioInputConfig> default_input_config(const AudioInputDevice& device) = 0;

  // Opens a capture stream on the device in `config` (channels, rate, format),
  // with the host's default buffer size. The stream starts paused.
  virtual support::Result<std::unique_ptr<AudioInputStream>> open_input_stream(
      const AudioInputDevice& device, const AudioInputConfig& config, AudioStreamCallbacks callbacks) = 0;
};

// The machine's real audio host (one per process, shared).
std::shared_ptr<AudioHost> system_audio_host();

}  // namespace tessaroune::platform
