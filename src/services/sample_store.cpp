#include "services/sample_store.h"

#include <algorithm>
#include <utility>

namespace tessaroune::services::audio {

SampleStore::SampleStore(std::uint32_t sample_rate, std::uint16_t channels, std::size_t recent, std::size_t reserve)
    : rate_(sample_rate), channels_(channels), recent_limit_(recent), reserve_(reserve) {}

void SampleStore::append(std::span<const float> samples, const BufferFigures& figures) {
  recent_samples_.insert(recent_samples_.end(), samples.begin(), samples.end());
  recent_.push_back({samples.size(), figures});
  recent_count_ += samples.size();
  size_ += samples.size();
  // Kept as recorded while a newer buffer still starts within the newest
  // `recent` samples; older ones are converted.
  while (!recent_.empty() && recent_count_ - recent_.front().count >= recent_limit_ && recent_count_ > 0)
    convert_oldest();
}

void SampleStore::convert_oldest() {
  const Recent oldest = recent_.front();
  recent_.pop_front();
  if (!stream_) stream_.emplace(rate_, channels_, reserve_);
  if (blocks_.empty() || (blocks_.back().count > 0 && blocks_.back().count + oldest.count > kChunkSamples))
    blocks_.push_back({0, 0.0f, 0, stream_->output_index(stream_->frames())});
  Block& block = blocks_.back();
  block.count += oldest.count;
  block.peak = std::max(block.peak, oldest.figures.peak);
  block.speech_samples += oldest.figures.speech_samples;
  last_converted_speech_ = oldest.figures.speech;

  stream_->push(std::span<const float>(recent_samples_.data() + recent_head_, oldest.count));
  recent_head_ += oldest.count;
  recent_count_ -= oldest.count;
  if (recent_.empty()) {
    recent_samples_.clear();
    recent_head_ = 0;
  } else if (recent_head_ >= recent_count_) {
    // Moved down once the converted part outgrows what is still recent, so
    // the window costs a copy of itself now and then, not per buffer.
    recent_samples_.erase(recent_samples_.begin(),
                          recent_samples_.begin() + static_cast<std::ptrdiff_t>(recent_head_));
    recent_head_ = 0;
  }
}

std::optional<std::size_t> SampleStore::recent_onset() const {
  std::size_t start = size_ - recent_count_;
  bool has_before = stream_.has_value();
  bool before_was_speech = last_converted_speech_;
  for (const Recent& buffer : recent_) {
    if (buffer.figures.speech && has_before && !before_was_speech && size_ - start <= recent_limit_) return start;
    has_before = true;
    before_was_speech = buffer.figures.speech;
    start += buffer.count;
  }
  return std::nullopt;
}

StoredPiece SampleStore::take(std::size_t to) {
  to = std::clamp(to, base_, size_);
  while (!recent_.empty() && size_ - recent_count_ < to) convert_oldest();

  StoredPiece piece;
  for (const Block& block : blocks_) {
    piece.samples += block.count;
    piece.peak = std::max(piece.peak, block.peak);
    piece.speech_samples += block.speech_samples;
  }
  if (stream_) piece.mono_16k = std::move(*stream_).finish();
  stream_.reset();
  blocks_.clear();
  last_converted_speech_ = false;
  base_ = size_ - recent_count_;
  return piece;
}

void SampleStore::let_go_oldest(std::size_t keep) {
  bool gone = false;
  while (!blocks_.empty() && held() - blocks_.front().count >= keep) {
    base_ += blocks_.front().count;
    blocks_.pop_front();
    gone = true;
  }
  if (!gone || !stream_) return;
  stream_->drop_before(blocks_.empty() ? stream_->output_index(stream_->frames()) : blocks_.front().first_output);
}

void SampleStore::clear() {
  stream_.reset();
  blocks_.clear();
  blocks_.shrink_to_fit();
  last_converted_speech_ = false;
  recent_samples_ = {};
  recent_head_ = 0;
  recent_.clear();
  recent_.shrink_to_fit();
  recent_count_ = 0;
  base_ = size_;
}

}  // namespace tessaroune::services::audio
