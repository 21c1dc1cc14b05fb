#include "fakes/fake_audio_host.h"

#include <algorithm>
#include <utility>

namespace tessaroune::fakes {

using platform::AudioInputConfig;
using platform::AudioInputDevice;

struct FakeAudioHost::StreamState {
  // Held around every callback, like a real host's device lock; closing takes it too.
  std::mutex device_mutex;
  platform::AudioStreamCallbacks callbacks;
  bool open = true;
  bool playing = false;  // like a real host, a paused stream gets no buffers
  bool lost = false;     // ended for good: no buffers either

  std::mutex record_mutex;
  StreamRecord record;

  void note(const char* call) {
    std::lock_guard lock(record_mutex);
    record.calls.emplace_back(call);
  }
};

namespace {

// The fake keys a device by its position in the list ("#i") or as the default ("default").
AudioInputDevice as_host_device(const FakeAudioHost::Device& device, std::string key) {
  return AudioInputDevice{device.name, std::move(key)};
}

class FakeStream final : public platform::AudioInputStream {
 public:
  FakeStream(std::shared_ptr<FakeAudioHost::StreamState> state, std::optional<std::string> play_error)
      : state_(std::move(state)), play_error_(std::move(play_error)) {}
  ~FakeStream() override {
    {
      std::lock_guard lock(state_->device_mutex);
      state_->open = false;
      state_->callbacks = {};
    }
    state_->note("close");
  }
  support::Status play() override {
    state_->note("play");
    if (play_error_) return support::Error(*play_error_);
    std::lock_guard lock(state_->device_mutex);
    state_->playing = true;
    return {};
  }
  support::Status pause() override {
    state_->note("pause");
    std::lock_guard lock(state_->device_mutex);
    state_->playing = false;
    return {};
  }

 private:
  std::shared_ptr<FakeAudioHost::StreamState> state_;
  std::optional<std::string> play_error_;
};

}  // namespace

std::shared_ptr<FakeAudioHost> FakeAudioHost::with_microphone(std::string name, AudioInputConfig config) {
  auto host = std::make_shared<FakeAudioHost>();
  host->set_devices({Device::named(name, config)});
  host->set_default_input(Device::named(std::move(name), config));
  return host;
}

void FakeAudioHost::set_devices(std::vector<Device> devices) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
}

void FakeAudioHost::set_default_input(std::optional<Device> device) {
  std::lock_guard lock(mutex_);
  default_ = std::move(device);
}

void FakeAudioHost::fail_enumeration(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  enumeration_error_ = std::move(message);
}

void FakeAudioHost::fail_open(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  open_error_ = std::move(message);
}

void FakeAudioHost::fail_next_open(std::string message) {
  std::lock_guard lock(mutex_);
  next_open_error_ = std::move(message);
}

void FakeAudioHost::hold_opens() {
  std::lock_guard lock(mutex_);
  hold_opens_ = true;
}

void FakeAudioHost::release_open() {
  std::lock_guard lock(mutex_);
  hold_opens_ = false;
  open_released_.notify_all();
}

bool FakeAudioHost::opening() const {
  std::lock_guard lock(mutex_);
  return opening_;
}

void FakeAudioHost::fail_default(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  default_error_ = std::move(message);
}

void FakeAudioHost::set_server_missing(bool missing) {
  std::lock_guard lock(mutex_);
  server_missing_ = missing;
}

void FakeAudioHost::fail_play(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  play_error_ = std::move(message);
}

std::shared_ptr<FakeAudioHost::StreamState> FakeAudioHost::newest_open() const {
  std::lock_guard lock(mutex_);
  for (auto it = streams_.rbegin(); it != streams_.rend(); ++it) {
    std::lock_guard device_lock((*it)->device_mutex);
    if ((*it)->open) return *it;
  }
  return nullptr;
}

bool FakeAudioHost::deliver_f32(const std::vector<float>& samples) {
  auto stream = newest_open();
  if (!stream) return false;
  std::lock_guard lock(stream->device_mutex);
  if (!stream->open || !stream->playing || stream->lost || !stream->callbacks.on_f32) return false;
  stream->callbacks.on_f32(samples.data(), samples.size());
  return true;
}

bool FakeAudioHost::deliver_i16(const std::vector<std::int16_t>& samples) {
  auto stream = newest_open();
  if (!stream) return false;
  std::lock_guard lock(stream->device_mutex);
  if (!stream->open || !stream->playing || stream->lost || !stream->callbacks.on_i16) return false;
  stream->callbacks.on_i16(samples.data(), samples.size());
  return true;
}

bool FakeAudioHost::deliver_u16(const std::vector<std::uint16_t>& samples) {
  auto stream = newest_open();
  if (!stream) return false;
  std::lock_guard lock(stream->device_mutex);
  if (!stream->open || !stream->playing || stream->lost || !stream->callbacks.on_u16) return false;
  stream->callbacks.on_u16(samples.data(), samples.size());
  return true;
}

bool FakeAudioHost::report_error(const std::string& error) {
  auto stream = newest_open();
  if (!stream) return false;
  std::lock_guard lock(stream->device_mutex);
  if (!stream->open || !stream->callbacks.on_error) return false;
  stream->callbacks.on_error(error);
  return true;
}

bool FakeAudioHost::lose_stream(const std::string& error) {
  auto stream = newest_open();
  if (!stream) return false;
  std::lock_guard lock(stream->device_mutex);
  if (!stream->open || stream->lost) return false;
  stream->lost = true;
  if (stream->callbacks.on_error) stream->callbacks.on_error(error);
  if (stream->callbacks.on_lost) stream->callbacks.on_lost();
  return true;
}

bool FakeAudioHost::set_input_state(const platform::InputState& state) {
  auto stream = newest_open();
  if (!stream) return false;
  std::lock_guard lock(stream->device_mutex);
  if (!stream->open || stream->lost || !stream->callbacks.on_state) return false;
  stream->callbacks.on_state(state);
  return true;
}

std::vector<FakeAudioHost::StreamRecord> FakeAudioHost::streams() const {
  std::lock_guard lock(mutex_);
  std::vector<StreamRecord> out;
  for (const auto& s : streams_) {
    std::lock_guard record_lock(s->record_mutex);
    out.push_back(s->record);
  }
  return out;
}

std::size_t FakeAudioHost::open_streams() const {
  std::lock_guard lock(mutex_);
  std::size_t count = 0;
  for (const auto& s : streams_) {
    std::lock_guard device_lock(s->device_mutex);
    if (s->open) ++count;
  }
  return count;
}

std::size_t FakeAudioHost::max_open_streams() const {
  std::lock_guard lock(mutex_);
  return max_open_;
}

int FakeAudioHost::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

AudioInputConfig FakeAudioHost::default_config() const {
  std::lock_guard lock(mutex_);
  if (default_) return default_->config;
  return devices_.empty() ? AudioInputConfig{} : devices_.front().config;
}

support::Result<std::vector<AudioInputDevice>> FakeAudioHost::input_devices() {
  std::lock_guard lock(mutex_);
  if (enumeration_error_) return support::Error(*enumeration_error_);
  if (default_error_) return support::Error(*default_error_);
  std::vector<AudioInputDevice> out;
  if (server_missing_) return out;
  for (std::size_t i = 0; i < devices_.size(); ++i) out.push_back(as_host_device(devices_[i], "#" + std::to_string(i)));
  return out;
}

support::Result<std::optional<AudioInputDevice>> FakeAudioHost::default_input_device() {
  std::lock_guard lock(mutex_);
  if (default_error_) return support::Error(*default_error_);
  if (!default_ || server_missing_) return std::optional<AudioInputDevice>();
  return std::optional<AudioInputDevice>(as_host_device(*default_, "default"));
}

bool FakeAudioHost::has_default_input() {
  std::lock_guard lock(mutex_);
  return !default_error_ && !server_missing_ && default_.has_value();
}

platform::ServerState FakeAudioHost::server_state() {
  std::lock_guard lock(mutex_);
  if (default_error_) return platform::ServerState::Silent;
  if (server_missing_) return platform::ServerState::Missing;
  return platform::ServerState::Answers;
}

const FakeAudioHost::Device* FakeAudioHost::find_locked(const AudioInputDevice& device) const {
  if (device.host_key == "default") return default_ ? &*default_ : nullptr;
  if (device.host_key.size() > 1 && device.host_key[0] == '#') {
    const std::size_t index = std::stoul(device.host_key.substr(1));
    if (index < devices_.size()) return &devices_[index];
  }
  return nullptr;
}

support::Result<AudioInputConfig> FakeAudioHost::default_input_config(const AudioInputDevice& device) {
  std::lock_guard lock(mutex_);
  const Device* found = find_locked(device);
  if (!found) return support::Error("device not found");
  if (found->config_error) return support::Error(*found->config_error);
  return found->config;
}

support::Result<std::unique_ptr<platform::AudioInputStream>> FakeAudioHost::open_input_stream(
    const AudioInputDevice& device, const AudioInputConfig& config, platform::AudioStreamCallbacks callbacks) {
  std::unique_lock lock(mutex_);
  ++opens_;
  opening_ = true;
  open_released_.wait(lock, [&] { return !hold_opens_; });
  opening_ = false;
  if (next_open_error_) {
    std::string message = std::move(*next_open_error_);
    next_open_error_.reset();
    return support::Error(std::move(message));
  }
  if (open_error_) return support::Error(*open_error_);
  auto state = std::make_shared<StreamState>();
  state->callbacks = std::move(callbacks);
  state->record.device = device;
  state->record.config = config;
  streams_.push_back(state);
  std::size_t open = 0;
  for (const auto& s : streams_) {
    std::lock_guard device_lock(s->device_mutex);
    if (s->open) ++open;
  }
  max_open_ = std::max(max_open_, open);
  return std::unique_ptr<platform::AudioInputStream>(std::make_unique<FakeStream>(state, play_error_));
}

}  // namespace tessaroune::fakes
