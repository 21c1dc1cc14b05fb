// The audio host over SDL2's audio subsystem (PulseAudio or PipeWire underneath).
//
// Every SDL call made here is serialised by one mutex: SDL's device list and
// the strings it hands out are only valid until its next audio call, so names
// are copied at once, inside the lock. SDL has no error callback for a running
// stream; a removed device arrives as an SDL_AUDIODEVICEREMOVED event, which an
// event watch turns into the stream's error callback. That watch runs on SDL's
// own threads and must never wait for the SDL mutex: closing a device (under
// that mutex) waits for SDL's audio thread.

#include <SDL2/SDL.h>

#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/audio_host.h"

namespace tessaroune::platform {

namespace {

using support::Error;
using support::Result;

// Both live until the process ends (never destroyed), so a stream closed
// during exit still finds them.
std::mutex& sdl_mutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

// Error callbacks of the open streams, by SDL device id.
struct ErrorRegistry {
  std::mutex mutex;
  std::map<SDL_AudioDeviceID, std::pair<std::string, std::function<void(const std::string&)>>> streams;
};

ErrorRegistry& registry() {
  static auto* r = new ErrorRegistry;
  return *r;
}

int SDLCALL watch_device_events(void*, SDL_Event* event) {
  if (event->type != SDL_AUDIODEVICEREMOVED || !event->adevice.iscapture) return 0;
  ErrorRegistry& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.streams.find(event->adevice.which);
  if (it != r.streams.end() && it->second.second)
    it->second.second(fmt::format("input device \"{}\" is no longer available", it->second.first));
  return 0;
}

// Initialises SDL's audio once; a failure is tried again at the next call, so
// a sound server started later is found. Call with sdl_mutex() held.
bool ensure_sdl_audio() {
  static bool ready = false;
  if (ready) return true;
  // SDL would otherwise install its own SIGINT/SIGTERM handlers.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_AUDIO | SDL_INIT_EVENTS) != 0) return false;
  // Nobody pumps SDL's event queue: keep device arrivals out of it.
  SDL_EventState(SDL_AUDIODEVICEADDED, SDL_IGNORE);
  SDL_AddEventWatch(watch_device_events, nullptr);
  ready = true;
  return true;
}

std::optional<std::string> copy_name(const char* name) {
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

AudioInputDevice make_device(std::optional<std::string> name) {
  AudioInputDevice device;
  device.host_key = name.value_or(std::string());
  device.name = std::move(name);
  return device;
}

bool usable(const SDL_AudioSpec& spec) { return spec.freq > 0 && spec.channels > 0; }

AudioInputConfig config_from(const SDL_AudioSpec& spec) {
  AudioInputConfig config;
  config.channels = spec.channels;
  config.sample_rate = static_cast<std::uint32_t>(spec.freq);
  switch (spec.format) {
    case AUDIO_S16SYS: config.format = SampleFormat::S16; break;
    case AUDIO_U16SYS: config.format = SampleFormat::U16; break;
    // F32, and every other format: the sound server and SDL convert a stream
    // to 32-bit floats, so a 24- or 32-bit microphone records as F32.
    default: config.format = SampleFormat::F32; break;
  }
  return config;
}

SDL_AudioFormat sdl_format(SampleFormat format) {
  switch (format) {
    case SampleFormat::S16: return AUDIO_S16SYS;
    case SampleFormat::U16: return AUDIO_U16SYS;
    default: return AUDIO_F32SYS;
  }
}

// The listed spec of the capture device called `name`. sdl_mutex() held.
std::optional<SDL_AudioSpec> listed_spec(const std::string& name) {
  const int count = SDL_GetNumAudioDevices(1);
  for (int i = 0; i < count; ++i) {
    const char* listed = SDL_GetAudioDeviceName(i, 1);
    if (listed == nullptr || name != listed) continue;
    SDL_AudioSpec spec{};
    if (SDL_GetAudioDeviceSpec(i, 1, &spec) == 0) return spec;
  }
  return std::nullopt;
}

// What SDL calls each buffer with; lives as long as the device is open.
struct StreamContext {
  SampleFormat format = SampleFormat::F32;
  AudioStreamCallbacks callbacks;
};

void SDLCALL deliver(void* userdata, Uint8* stream, int length) {
  auto* context = static_cast<StreamContext*>(userdata);
  const auto bytes = static_cast<std::size_t>(length > 0 ? length : 0);
  switch (context->format) {
    case SampleFormat::S16:
      if (context->callbacks.on_i16)
        context->callbacks.on_i16(reinterpret_cast<const std::int16_t*>(stream), bytes / sizeof(std::int16_t));
      break;
    case SampleFormat::U16:
      if (context->callbacks.on_u16)
        context->callbacks.on_u16(reinterpret_cast<const std::uint16_t*>(stream), bytes / sizeof(std::uint16_t));
      break;
    default:
      if (context->callbacks.on_f32)
        context->callbacks.on_f32(reinterpret_cast<const float*>(stream), bytes / sizeof(float));
      break;
  }
}

class SdlInputStream final : public AudioInputStream {
 public:
  SdlInputStream(SDL_AudioDeviceID id, std::unique_ptr<StreamContext> context)
      : id_(id), context_(std::move(context)) {}

  ~SdlInputStream() override {
    {
      ErrorRegistry& r = registry();
      std::lock_guard lock(r.mutex);
      r.streams.erase(id_);
    }
    std::lock_guard lock(sdl_mutex());
    // Waits for SDL's audio thread; afterwards no callback touches context_.
    SDL_CloseAudioDevice(id_);
  }

  support::Status play() override {
    std::lock_guard lock(sdl_mutex());
    SDL_PauseAudioDevice(id_, 0);
    return {};
  }

  support::Status pause() override {
    std::lock_guard lock(sdl_mutex());
    SDL_PauseAudioDevice(id_, 1);
    return {};
  }

 private:
  SDL_AudioDeviceID id_;
  std::unique_ptr<StreamContext> context_;
};

class SdlAudioHost final : public AudioHost {
 public:
  Result<std::vector<AudioInputDevice>> input_devices() override {
    std::lock_guard lock(sdl_mutex());
    std::vector<AudioInputDevice> devices;
    if (!ensure_sdl_audio()) return devices;  // no sound system: no microphones
    const int count = SDL_GetNumAudioDevices(1);
    if (count < 0) return Error(fmt::format("cannot enumerate audio input devices: {}", SDL_GetError()));
    devices.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) devices.push_back(make_device(copy_name(SDL_GetAudioDeviceName(i, 1))));
    return devices;
  }

  std::optional<AudioInputDevice> default_input_device() override {
    std::lock_guard lock(sdl_mutex());
    return default_device_locked();
  }

  bool has_default_input() override { return default_input_device().has_value(); }

  Result<AudioInputConfig> default_input_config(const AudioInputDevice& device) override {
    std::lock_guard lock(sdl_mutex());
    if (!ensure_sdl_audio()) return Error(fmt::format("audio is unavailable: {}", SDL_GetError()));
    // The default input's own format first, when this is the default input.
    char* default_name = nullptr;
    SDL_AudioSpec spec{};
    if (SDL_GetDefaultAudioInfo(&default_name, &spec, 1) == 0) {
      const bool same = default_name != nullptr ? device.host_key == default_name : device.host_key.empty();
      SDL_free(default_name);
      if (same && usable(spec)) return config_from(spec);
    }
    // Otherwise (or when the backend reports no default format) the format the
    // device is listed with.
    if (!device.host_key.empty()) {
      if (auto listed = listed_spec(device.host_key); listed && usable(*listed)) return config_from(*listed);
    }
    return Error(fmt::format("no recording format reported for input device \"{}\"",
                             device.name.value_or(device.host_key)));
  }

  Result<std::unique_ptr<AudioInputStream>> open_input_stream(const AudioInputDevice& device,
                                                              const AudioInputConfig& config,
                                                              AudioStreamCallbacks callbacks) override {
    if (config.channels == 0 || config.channels > 255 || config.sample_rate == 0 ||
        config.sample_rate > static_cast<std::uint32_t>(INT32_MAX))
      return Error(fmt::format("unusable recording format: {} channels at {} Hz", config.channels,
                               config.sample_rate));

    auto context = std::make_unique<StreamContext>();
    context->format = config.format;
    auto on_error = callbacks.on_error;
    context->callbacks = std::move(callbacks);

    std::lock_guard lock(sdl_mutex());
    if (!ensure_sdl_audio()) return Error(fmt::format("audio is unavailable: {}", SDL_GetError()));
    SDL_AudioSpec want{};
    want.freq = static_cast<int>(config.sample_rate);
    want.format = sdl_format(config.format);
    want.channels = static_cast<Uint8>(config.channels);
    want.samples = 0;  // SDL's default buffer size
    want.callback = deliver;
    want.userdata = context.get();
    SDL_AudioSpec have{};
    // No changes allowed: SDL converts to exactly the format asked for.
    const SDL_AudioDeviceID id =
        SDL_OpenAudioDevice(device.host_key.empty() ? nullptr : device.host_key.c_str(), 1, &want, &have, 0);
    if (id == 0) return Error(std::string(SDL_GetError()));
    {
      ErrorRegistry& r = registry();
      std::lock_guard registry_lock(r.mutex);
      r.streams[id] = {device.name.value_or(device.host_key), std::move(on_error)};
    }
    return std::unique_ptr<AudioInputStream>(std::make_unique<SdlInputStream>(id, std::move(context)));
  }

 private:
  // sdl_mutex() held.
  std::optional<AudioInputDevice> default_device_locked() {
    if (!ensure_sdl_audio()) return std::nullopt;
    char* name = nullptr;
    SDL_AudioSpec spec{};
    if (SDL_GetDefaultAudioInfo(&name, &spec, 1) == 0) {
      AudioInputDevice device = make_device(copy_name(name));
      SDL_free(name);
      return device;
    }
    // Backends without a notion of a default (ALSA): the first input device.
    if (SDL_GetNumAudioDevices(1) > 0) return make_device(copy_name(SDL_GetAudioDeviceName(0, 1)));
    return std::nullopt;
  }
};

}  // namespace

std::shared_ptr<AudioHost> system_audio_host() {
  static const std::shared_ptr<AudioHost> host = std::make_shared<SdlAudioHost>();
  return host;
}

}  // namespace tessaroune::platform
