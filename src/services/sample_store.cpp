#include "services/sample_store.h"

#include <algorithm>
#include <utility>

namespace tessaroune::services::audio {

SampleStore::SampleStore(std::uint32_t sample_rate, std::uint16_t channels, OnsetRule onset, std::size_t reserve)
    : rate_(sample_rate),
      channels_(channels),
      onset_(onset),
      recent_limit_(onset.window + onset.bridge),
      reserve_(reserve) {}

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
    blocks_.push_back({0, 0.0f, 0, 0, 0, stream_->output_index(stream_->frames())});
  Block& block = blocks_.back();
  if (oldest.figures.speech_samples > 0) {
    if (block.speech_end == 0) block.speech_from = block.count;
    block.speech_end = block.count + oldest.count;
  }
  block.count += oldest.count;
  block.peak = std::max(block.peak, oldest.figures.peak);
  block.speech_samples += oldest.figures.speech_samples;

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
  // Back from the newest buffer: first the quiet since the newest speech, then
  // the run of speech and dips before it, up to the pause that precedes it.
  std::size_t at = size_;  // start of the buffer looked at
  std::size_t gap = 0;     // non-speech samples since the last speech buffer seen
  std::optional<std::size_t> start;
  bool paused = false;
  std::size_t index = recent_.size();
  while (index > 0) {
    const Recent& buffer = recent_[--index];
    at -= buffer.count;
    if (buffer.figures.speech) {
      start = at;
      gap = 0;
    } else {
      gap += buffer.count;
      if (gap >= onset_.bridge) {
        if (!start) return std::nullopt;  // the speech, if any, is over
        paused = true;
        break;
      }
    }
  }
  if (!start) return std::nullopt;
  // The held audio begins right before the speech: nothing older to leave behind.
  if (!paused && at == base_) paused = true;

  if (paused && size_ - *start <= onset_.window) {
    // The quiet just before the start goes with it, a buffer at a time.
    std::size_t end = *start;
    std::size_t buffer_start = size_ - recent_count_;
    for (const Recent& buffer : recent_) {
      if (buffer_start >= *start) break;
      if (*start - buffer_start <= onset_.lead) {
        end = buffer_start;
        break;
      }
      buffer_start += buffer.count;
    }
    if (end > base_) return end;
    return std::nullopt;
  }

  // Speech that has gone on for longer than the window: the oldest dip in it.
  std::size_t buffer_start = size_ - recent_count_;
  bool before_was_speech = true;
  for (const Recent& buffer : recent_) {
    if (buffer.figures.speech && !before_was_speech && size_ - buffer_start <= onset_.window) return buffer_start;
    before_was_speech = buffer.figures.speech;
    buffer_start += buffer.count;
  }
  return std::nullopt;
}

StoredPiece SampleStore::take(std::size_t to) {
  to = std::clamp(to, base_, size_);
  while (!recent_.empty() && size_ - recent_count_ < to) convert_oldest();

  StoredPiece piece;
  piece.lead = std::exchange(lead_, {});
  std::optional<std::size_t> speech_from;
  std::size_t speech_end = 0;
  for (const Block& block : blocks_) {
    if (block.speech_end > 0) {
      if (!speech_from) speech_from = piece.samples + block.speech_from;
      speech_end = piece.samples + block.speech_end;
    }
    piece.samples += block.count;
    piece.peak = std::max(piece.peak, block.peak);
    piece.speech_samples += block.speech_samples;
  }
  if (speech_from) piece.speech_span = speech_end - *speech_from;
  if (stream_) piece.mono_16k = std::move(*stream_).finish();
  stream_.reset();
  blocks_.clear();
  base_ = size_ - recent_count_;
  return piece;
}

void SampleStore::lead_next_piece(std::vector<float> mono_16k) { lead_ = std::move(mono_16k); }

void SampleStore::let_go_oldest(std::size_t keep) {
  bool gone = false;
  while (!blocks_.empty() && held() - blocks_.front().count >= keep) {
    base_ += blocks_.front().count;
    blocks_.pop_front();
    gone = true;
  }
  if (!gone) return;
  lead_ = {};  // older still than what went
  if (!stream_) return;
  stream_->drop_before(blocks_.empty() ? stream_->output_index(stream_->frames()) : blocks_.front().first_output);
}

void SampleStore::clear() {
  stream_.reset();
  blocks_.clear();
  blocks_.shrink_to_fit();
  lead_ = {};
  recent_samples_ = {};
  recent_head_ = 0;
  recent_.clear();
  recent_.shrink_to_fit();
  recent_count_ = 0;
  base_ = size_;
}

}  // namespace tessaroune::services::audio
