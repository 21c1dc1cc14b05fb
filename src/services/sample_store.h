#pragma once
// The unsent audio of a recording, in the least memory that keeps both what
// whisper-cli will be given and every figure the cuts decide by.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "services/audio_conversion.h"

namespace tessaroune::services::audio {

// What one recorded buffer adds to the figures of the piece that holds it.
struct BufferFigures {
  float peak = 0.0f;               // largest |x| (non-finite samples count as 0)
  std::size_t speech_samples = 0;  // samples with |x| >= kSpeechThreshold
  bool speech = false;             // the buffer's level counted as speech
};

// A stretch of unsent audio handed out of the store.
struct StoredPiece {
  std::vector<float> mono_16k;  // its audio as whisper-cli is given it
  std::size_t samples = 0;      // recorded samples it was made of
  float peak = 0.0f;
  std::size_t speech_samples = 0;
};

// The unsent samples of one recording, addressed by their position since the
// recording opened (interleaved, at the recording's rate). Every buffer is
// kept as it was recorded only while it is among the newest (`recent`
// samples): a cut may still end before it. Older audio is kept converted to
// 16 kHz mono, a stream per piece, with the figures of its buffers (their
// count, peak and speech samples) in blocks of at most kChunkSamples; so a
// piece is measured exactly as its recorded samples would be, and its audio is
// moved out whole, never copied. Positions stay absolute after a cut.
//
// Converted audio costs 64 kB a second whatever the microphone's rate and
// channels (a 48 kHz stereo float recording costs 384 kB).
class SampleStore {
 public:
  // The most recorded samples a block of figures holds (unless one buffer is
  // longer): past the unsent limit the oldest audio goes a block at a time.
  static constexpr std::size_t kChunkSamples = 16384;

  SampleStore() = default;
  // `recent`: how many of the newest recorded samples stay as recorded;
  // `reserve`: the 16 kHz output a piece may reach, reserved as address space.
  SampleStore(std::uint32_t sample_rate, std::uint16_t channels, std::size_t recent, std::size_t reserve);

  // Number of samples appended since the start (cut or let go ones included).
  std::size_t size() const { return size_; }
  // Position of the first sample still held.
  std::size_t first_held() const { return base_; }
  // Samples held (from first_held() to size()), converted or not.
  std::size_t held() const { return size_ - base_; }

  // Appends one whole buffer (finite samples) with its figures.
  void append(std::span<const float> samples, const BufferFigures& figures);
  // Where the oldest speech onset among the newest `recent` samples begins: a
  // speech buffer that follows a held buffer that was not speech. Nothing when
  // there is none.
  std::optional<std::size_t> recent_onset() const;
  // Hands out the held audio up to `to` (size(), or the start of one of the
  // newest buffers); what follows stays and starts the next piece.
  StoredPiece take(std::size_t to);
  // Lets the oldest blocks go while at least `keep` samples would remain held.
  void let_go_oldest(std::size_t keep);
  // Frees everything; size() stays, nothing is held.
  void clear();

 private:
  struct Recent {
    std::size_t count = 0;
    BufferFigures figures;
  };
  struct Block {
    std::size_t count = 0;
    float peak = 0.0f;
    std::size_t speech_samples = 0;
    std::size_t first_output = 0;  // output index of its first sample in the piece's stream
  };

  // Moves the oldest recent buffer into the converted part of the piece.
  void convert_oldest();

  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  std::size_t recent_limit_ = 0;
  std::size_t reserve_ = 0;

  std::optional<Mono16kStream> stream_;  // the piece's conversion, from its first converted buffer
  std::deque<Block> blocks_;             // figures of the converted part
  bool last_converted_speech_ = false;   //   and whether the newest of them was speech

  std::vector<float> recent_samples_;  // the newest buffers as recorded, from recent_head_ on
  std::size_t recent_head_ = 0;
  std::deque<Recent> recent_;
  std::size_t recent_count_ = 0;

  std::size_t base_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tessaroune::services::audio
