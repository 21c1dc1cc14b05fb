#pragma once
// Even buffers out of uneven ones: a capture stream's samples regrouped into
// buffers of one fixed size.
//
// A sound server hands a record stream whatever it has at the moment, in
// pieces from a few samples to many fragments long. The capture code times
// its level, its silence and its cuts by buffers, so a host passes it buffers
// of one size: what comes is kept in order and goes on in whole buffers; the
// rest waits for the next piece, or for flush() (a stop), which hands it on
// as one shorter buffer. Every buffer holds whole frames (all channels of one
// instant), and no sample is dropped or repeated.

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tessaroune::platform {

class EvenBuffers {
 public:
  // Buffers of `frames` frames of `channels` interleaved samples each (both at least 1).
  EvenBuffers(std::size_t frames, std::size_t channels)
      : channels_(std::max<std::size_t>(channels, 1)),
        buffer_samples_(std::max<std::size_t>(frames, 1) * channels_) {
    pending_.reserve(buffer_samples_);
  }

  std::size_t buffer_samples() const { return buffer_samples_; }
  // Samples kept for the next buffer.
  std::size_t pending() const { return pending_.size(); }

  // Takes `count` interleaved samples; `out(const float*, std::size_t)` is
  // called once for every whole buffer they complete.
  template <class Out>
  void push(const float* samples, std::size_t count, Out&& out) {
    if (!pending_.empty()) {
      const std::size_t take = std::min(count, buffer_samples_ - pending_.size());
      pending_.insert(pending_.end(), samples, samples + take);
      samples += take;
      count -= take;
      if (pending_.size() < buffer_samples_) return;
      out(static_cast<const float*>(pending_.data()), pending_.size());
      pending_.clear();
    }
    // Whole buffers straight from the piece; the rest waits.
    for (; count >= buffer_samples_; samples += buffer_samples_, count -= buffer_samples_)
      out(samples, buffer_samples_);
    pending_.insert(pending_.end(), samples, samples + count);
  }

  // Hands on what waits, as one buffer of its whole frames (none when there
  // are none). A piece that ended inside a frame keeps that part frame.
  template <class Out>
  void flush(Out&& out) {
    const std::size_t whole = pending_.size() - pending_.size() % channels_;
    if (whole == 0) return;
    out(static_cast<const float*>(pending_.data()), whole);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
  }

 private:
  std::size_t channels_;
  std::size_t buffer_samples_;
  std::vector<float> pending_;
};

}  // namespace tessaroune::platform
