#pragma once
// The audio host for tests: devices and the default input are set by the test,
// streams record what was done to them, and the test delivers buffers to the
// open stream's callbacks itself (as the audio thread would).
//
//   auto host = std::make_shared<fakes::FakeAudioHost>();
//   host->set_devices({Device::named("Built-in"), Device::named("USB")});
//   host->set_default_input(Device::named("USB"));
//   AudioService audio(host);
//   ... start a recording ...
//   host->deliver_f32({0.5f, -0.5f});
//
// Or one microphone that is also the default:
//   auto host = fakes::FakeAudioHost::with_microphone("Mic", {1, 16000, SampleFormat::F32});

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/audio_host.h"

namespace tessaroune::fakes {

class FakeAudioHost : public platform::AudioHost {
 public:
  struct Device {
    std::optional<std::string> name;  // none: the host cannot read its name
    platform::AudioInputConfig config{2, 48000, platform::SampleFormat::F32};
    std::optional<std::string> config_error;  // default_input_config fails with this

    static Device named(std::string name, platform::AudioInputConfig config = {2, 48000, platform::SampleFormat::F32}) {
      return Device{std::move(name), config, std::nullopt};
    }
    static Device unnamed(platform::AudioInputConfig config = {2, 48000, platform::SampleFormat::F32}) {
      return Device{std::nullopt, config, std::nullopt};
    }
  };

  // What happened to one opened stream.
  struct StreamRecord {
    platform::AudioInputDevice device;
    platform::AudioInputConfig config;
    std::vector<std::string> calls;  // "play", "pause", "close", in order
  };

  // --- set-up
  // A host whose one device, `name` in `config`, is the default input.
  static std::shared_ptr<FakeAudioHost> with_microphone(std::string name, platform::AudioInputConfig config);
  void set_devices(std::vector<Device> devices);
  void set_default_input(std::optional<Device> device);
  void fail_enumeration(std::optional<std::string> message);  // none: enumerate again
  void fail_open(std::optional<std::string> message);   // every open, until cleared
  void fail_next_open(std::string message);              // the next open only
  void fail_play(std::optional<std::string> message);
  // The default input and the device list fail with this (a server that does
  // not answer), until cleared.
  void fail_default(std::optional<std::string> message);
  // No sound server at all: no devices and no default input, and
  // server_state() says Missing, until cleared (a server answering again).
  void set_server_missing(bool missing);
  // Opens wait until release_open(); opening() tells whether one waits now.
  void hold_opens();
  void release_open();
  bool opening() const;

  // --- driving the newest open stream (false when none is open; buffers also
  //     when it is paused, since a paused stream gets none)
  bool deliver_f32(const std::vector<float>& samples);
  bool deliver_i16(const std::vector<std::int16_t>& samples);
  bool deliver_u16(const std::vector<std::uint16_t>& samples);
  bool feed(const std::vector<float>& samples) { return deliver_f32(samples); }
  bool report_error(const std::string& error);
  // The newest open stream ends for good, as when its device goes away: its
  // error callback with `error`, then its lost callback; no buffer reaches it
  // any more.
  bool lose_stream(const std::string& error);
  // The newest open stream's source is muted or suspended (its state callback).
  bool set_input_state(const platform::InputState& state);

  // --- inspection
  std::vector<StreamRecord> streams() const;  // every stream ever opened, in order
  std::size_t open_streams() const;
  std::size_t max_open_streams() const;  // the most open at one time
  int opens() const;                     // opens asked for, failed ones included
  // The default input's format (the first device's without a default).
  platform::AudioInputConfig default_config() const;

  // --- platform::AudioHost
  support::Result<std::vector<platform::AudioInputDevice>> input_devices() override;
  support::Result<std::optional<platform::AudioInputDevice>> default_input_device() override;
  bool has_default_input() override;
  platform::ServerState server_state() override;
  support::Result<platform::AudioInputConfig> default_input_config(const platform::AudioInputDevice& device) override;
  support::Result<std::unique_ptr<platform::AudioInputStream>> open_input_stream(
      const platform::AudioInputDevice& device, const platform::AudioInputConfig& config,
      platform::AudioStreamCallbacks callbacks) override;

  struct StreamState;  // shared with the stream objects

 private:
  const Device* find_locked(const platform::AudioInputDevice& device) const;
  std::shared_ptr<StreamState> newest_open() const;

  mutable std::mutex mutex_;
  std::condition_variable open_released_;
  std::vector<Device> devices_;
  std::optional<Device> default_;
  std::optional<std::string> enumeration_error_;
  std::optional<std::string> open_error_;
  std::optional<std::string> next_open_error_;
  std::optional<std::string> play_error_;
  std::optional<std::string> default_error_;
  bool server_missing_ = false;
  bool hold_opens_ = false;
  bool opening_ = false;
  int opens_ = 0;
  std::size_t max_open_ = 0;
  std::vector<std::shared_ptr<StreamState>> streams_;
};

}  // namespace tessaroune::fakes
