// The regrouping of a record stream's uneven pieces into even buffers.

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "platform/even_buffers.h"

using tessaroune::platform::EvenBuffers;

namespace {

struct EvenCase {
  std::string name;
  std::size_t frames;    // frames of one buffer
  std::size_t channels;
  std::vector<std::size_t> pieces;  // samples of each piece the server hands over
  bool flush;                       // a stop at the end
  std::vector<std::size_t> buffers;  // samples of each buffer handed on
  std::size_t left;                  // samples still waiting at the end
};

std::vector<std::size_t> repeat(std::size_t n, std::size_t count) { return std::vector<std::size_t>(count, n); }

class EvenBuffersTable : public ::testing::TestWithParam<EvenCase> {};

TEST_P(EvenBuffersTable, KeepsEverySampleInOrderInWholeBuffers) {
  const EvenCase& c = GetParam();
  EvenBuffers even(c.frames, c.channels);
  std::vector<float> out;
  std::vector<std::size_t> sizes;
  auto sink = [&](const float* s, std::size_t n) {
    sizes.push_back(n);
    out.insert(out.end(), s, s + n);
  };
  float next = 0;
  for (std::size_t piece : c.pieces) {
    std::vector<float> samples(piece);
    std::iota(samples.begin(), samples.end(), next);
    next += static_cast<float>(piece);
    even.push(samples.data(), samples.size(), sink);
  }
  if (c.flush) even.flush(sink);

  EXPECT_EQ(sizes, c.buffers);
  EXPECT_EQ(even.pending(), c.left);
  for (std::size_t n : sizes) EXPECT_EQ(n % c.channels, 0u) << "a buffer splits a frame";
  // Nothing dropped, repeated or reordered: the samples handed on are the first ones, in order.
  ASSERT_EQ(out.size() + c.left, static_cast<std::size_t>(next));
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], static_cast<float>(i)) << "at sample " << i;
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, EvenBuffersTable,
    ::testing::Values(
        // 48 kHz mono, 20 ms buffers of 960 samples.
        EvenCase{"ManyTinyPieces", 960, 1, repeat(96, 25), false, repeat(960, 2), 480},
        EvenCase{"TinyPiecesThenAStop", 960, 1, repeat(96, 25), true, {960, 960, 480}, 0},
        EvenCase{"OneHugePiece", 960, 1, {960 * 7 + 5}, false, repeat(960, 7), 5},
        EvenCase{"OneHugePieceAfterAPart", 960, 1, {100, 960 * 3}, true, {960, 960, 960, 100}, 0},
        EvenCase{"ExactBuffersPassStraight", 960, 1, repeat(960, 3), true, repeat(960, 3), 0},
        EvenCase{"OddSizes", 10, 1, {3, 7, 1, 19, 11, 2}, true, {10, 10, 10, 10, 3}, 0},
        // Stereo: pieces end inside a frame, buffers never do.
        EvenCase{"StereoFramesNeverSplit", 5, 2, {3, 4, 5, 9}, false, {10, 10}, 1},
        EvenCase{"StereoStopKeepsThePartFrame", 5, 2, {7}, true, {6}, 1},
        EvenCase{"StereoWholeFramesAtTheStop", 480, 2, {960 * 2 + 40}, true, {960, 960, 40}, 0},
        EvenCase{"AStopWithNothingWaiting", 960, 1, {}, true, {}, 0}),
    [](const ::testing::TestParamInfo<EvenCase>& info) { return info.param.name; });

// A stop hands on what waits once; buffers after it start a fresh count.
TEST(EvenBuffers, GoesOnEvenlyAfterAStop) {
  EvenBuffers even(4, 1);
  std::vector<std::size_t> sizes;
  auto sink = [&](const float*, std::size_t n) { sizes.push_back(n); };
  const std::vector<float> samples(6, 0.5f);
  even.push(samples.data(), 6, sink);
  even.flush(sink);
  even.flush(sink);
  even.push(samples.data(), 6, sink);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{4, 2, 4}));
  EXPECT_EQ(even.pending(), 2u);
}

}  // namespace
