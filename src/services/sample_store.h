#pragma once
// The samples of a recording in fixed-size chunks mapped from the system.

#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace tessaroune::services::audio {

// The samples of one recording, interleaved, addressed by their position since
// the recording opened. Stored in fixed-size chunks, so growing never moves
// what is already recorded; chunks that lie wholly before a given position can
// be released (everything before `sent_until` has been handed out and is never
// read again). Positions stay absolute after a release.
class SampleStore {
 public:
  static constexpr std::size_t kChunkSamples = 16384;

  // Number of samples appended since the start (released ones included).
  std::size_t size() const { return size_; }
  // Position of the first sample still held.
  std::size_t first_held() const { return base_; }
  // Samples held in memory (from first_held() to size()).
  std::size_t held() const { return size_ - base_; }

  void append(const float* samples, std::size_t count);
  // A copy of the samples from `from` (at least first_held()) up to `to` (at most size()).
  std::vector<float> copy(std::size_t from, std::size_t to) const;
  // Frees the chunks that end at or before `position`. One freed chunk is kept
  // for reuse, so a steady recording with regular cuts stops allocating.
  void release_before(std::size_t position);
  // Frees every chunk, the spare included; size() stays, nothing is held.
  void clear();

 private:
  // One chunk of kChunkSamples floats, mapped from the system on its own.
  class Chunk {
   public:
    Chunk() = default;
    static Chunk allocate();
    Chunk(Chunk&& other) noexcept : data_(std::exchange(other.data_, nullptr)) {}
    Chunk& operator=(Chunk&& other) noexcept;
    ~Chunk();
    float* get() const { return data_; }
    explicit operator bool() const { return data_ != nullptr; }

   private:
    explicit Chunk(float* data) : data_(data) {}
    float* data_ = nullptr;
  };

  std::deque<Chunk> chunks_;  // chunks_[0] starts at base_
  Chunk spare_;
  std::size_t base_ = 0;
  std::size_t size_ = 0;
};

}  // namespace tessaroune::services::audio
