#include "services/sample_store.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace tessaroune::services::audio {

namespace {
constexpr std::size_t kChunkBytes = SampleStore::kChunkSamples * sizeof(float);
}  // namespace

// Chunks are mapped from the system one by one, so a released chunk goes back
// to it at once instead of staying in the heap of the audio thread.
SampleStore::Chunk SampleStore::Chunk::allocate() {
  void* memory = mmap(nullptr, kChunkBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) throw std::bad_alloc();
  return Chunk(static_cast<float*>(memory));
}

SampleStore::Chunk::~Chunk() {
  if (data_ != nullptr) munmap(data_, kChunkBytes);
}

SampleStore::Chunk& SampleStore::Chunk::operator=(Chunk&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, kChunkBytes);
    data_ = std::exchange(other.data_, nullptr);
  }
  return *this;
}

void SampleStore::clear() {
  chunks_.clear();
  chunks_.shrink_to_fit();
  spare_ = Chunk();
  base_ = size_;
}

void SampleStore::append(const float* samples, std::size_t count) {
  while (count > 0) {
    const std::size_t offset = (size_ - base_) % kChunkSamples;
    if (offset == 0 && size_ - base_ == chunks_.size() * kChunkSamples) {
      // Every held chunk is full: start a new one (the spare when there is one).
      chunks_.push_back(spare_ ? std::move(spare_) : Chunk::allocate());
    }
    const std::size_t take = std::min(count, kChunkSamples - offset);
    std::memcpy(chunks_.back().get() + offset, samples, take * sizeof(float));
    samples += take;
    count -= take;
    size_ += take;
  }
}

std::vector<float> SampleStore::copy(std::size_t from, std::size_t to) const {
  std::vector<float> out;
  if (from < base_) from = base_;
  if (to > size_) to = size_;
  if (from >= to) return out;
  out.resize(to - from);
  std::size_t written = 0;
  std::size_t pos = from - base_;
  const std::size_t end = to - base_;
  while (pos < end) {
    const std::size_t chunk = pos / kChunkSamples;
    const std::size_t offset = pos % kChunkSamples;
    const std::size_t take = std::min(end - pos, kChunkSamples - offset);
    std::memcpy(out.data() + written, chunks_[chunk].get() + offset, take * sizeof(float));
    written += take;
    pos += take;
  }
  return out;
}

void SampleStore::release_before(std::size_t position) {
  if (position > size_) position = size_;
  while (!chunks_.empty() && base_ + kChunkSamples <= position) {
    if (!spare_) spare_ = std::move(chunks_.front());
    chunks_.pop_front();
    base_ += kChunkSamples;
  }
}

}  // namespace tessaroune::services::audio
