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
  std::vector<float> lead;      // 16 kHz audio of a piece held back before it, to go first
  std::vector<float> mono_16k;  // its own audio as whisper-cli is given it
  std::size_t samples = 0;      // recorded samples it was made of
  float peak = 0.0f;
  std::size_t speech_samples = 0;
  // Its speech: from the start of its first buffer holding a speech sample to
  // the end of the last one, in recorded samples (0 for a piece without one).
  std::size_t speech_span = 0;
};

// Where an elapsed cut may end, in recorded samples (see recent_onset).
struct OnsetRule {
  std::size_t window = 0;  // the speech under way must have begun within the newest `window`
  std::size_t bridge = 0;  // non-speech shorter than this between speech is a dip, not a pause
  std::size_t lead = 0;    // the quiet before the start that goes with it (a soft first consonant)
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
  // The newest window + bridge recorded samples stay as recorded (the cut
  // looks at them buffer by buffer); `reserve`: the 16 kHz output a piece may
  // reach, reserved as address space.
  SampleStore(std::uint32_t sample_rate, std::uint16_t channels, OnsetRule onset, std::size_t reserve);

  // Number of samples appended since the start (cut or let go ones included).
  std::size_t size() const { return size_; }
  // Position of the first sample still held.
  std::size_t first_held() const { return base_; }
  // Samples held (from first_held() to size()), converted or not.
  std::size_t held() const { return size_ - base_; }

  // Appends one whole buffer (finite samples) with its figures.
  void append(std::span<const float> samples, const BufferFigures& figures);
  // Where a cut must end so that the speech under way goes whole into the next
  // piece. Speech is under way when one of the newest buffers within `bridge`
  // of the end is speech; it began at the first speech buffer after the last
  // pause (non-speech of at least `bridge`, or the start of the held audio),
  // and the cut ends up to `lead` before that, at a buffer's start. Speech that
  // began before the newest `window` ends the cut at the oldest speech buffer
  // within the window that follows one that is not (a dip between words),
  // if any. Nothing when no speech is under way, or no such place is left.
  std::optional<std::size_t> recent_onset() const;
  // Hands out the held audio up to `to` (size(), or the start of one of the
  // newest buffers); what follows stays and starts the next piece.
  StoredPiece take(std::size_t to);
  // The next piece handed out begins with `mono_16k` (the newest audio of a
  // piece that was not transcribed), which counts in none of its figures.
  void lead_next_piece(std::vector<float> mono_16k);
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
    std::size_t speech_from = 0;   // where its first buffer with speech samples starts, in its samples
    std::size_t speech_end = 0;    //   and where its last one ends (0: none)
    std::size_t first_output = 0;  // output index of its first sample in the piece's stream
  };

  // Moves the oldest recent buffer into the converted part of the piece.
  void convert_oldest();

  std::uint32_t rate_ = 0;
  std::uint16_t channels_ = 0;
  OnsetRule onset_;
  std::size_t recent_limit_ = 0;
  std::size_t reserve_ = 0;
  std::vector<float> lead_;  // goes before the next piece's audio

  std::optional<Mono16kStream> stream_;  // the piece's conversion, from its first converted buffer
  std::deque<Block> blocks_;             // figures of the converted part

  std::vector<float> recent_samples_;  // the newest buffers as recorded, from recent_head_ on
  std::size_t recent_head_ = 0;
  std::deque<Recent> recent_;
  std::size_t recent_count_ = 0;

  std::size_t base_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tessaroune::services::audio
