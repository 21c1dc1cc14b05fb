// The transcript rules on dictation-like text of growing length and on single
// long tokens that make the patterns backtrack.
//
//   scripts/bench text_rules
//
// "per_1k_chars" is the time per 1 000 characters of input.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "services/text_rules.h"
#include "support/utf8.h"
#include "types/records.h"

namespace {

namespace text_rules = tessaroune::services::text_rules;

// Sentences as the speech-to-text program returns them for ordinary dictation:
// fillers, spoken punctuation and formatting, pauses, a sound tag, now and then
// a correction.
constexpr std::string_view kSentences[] = {
    "so um I think we should move the meeting to thursday afternoon full stop ",
    "the quarterly numbers look good comma but the marketing budget is still too high period ",
    "[BLANK_AUDIO] ",
    "can you send me the updated slides before the call question mark ",
    "new line ",
    "first we need to review the contract -- then we sign it... ",
    "uh like the client said they want it by friday — actually monday ",
    "bullet point check the invoices bullet point call the supplier ",
    "we agreed on 3 actually 4 new hires for the team this quarter ",
    "please book a table for six people at the italian place near the office ",
    "I will be out of office next week replace week with month ",
    "hello , this is a quick note about the design review !thanks ",
    "the weather was terrible so we stayed inside scratch that. ",
    "open bracket optional close bracket we could also invite the partners from berlin ",
    "new paragraph ",
    "let me know what you think and I will update the document tomorrow morning ",
};

std::string dictation(std::size_t length) {
  std::string text;
  std::size_t i = 0;
  while (text.size() < length) {
    text += kSentences[i % std::size(kSentences)];
    ++i;
  }
  // Cut at a space, so no word is split.
  std::size_t cut = text.rfind(' ', length);
  text.resize(cut == std::string::npos ? length : cut);
  return text;
}

void report(benchmark::State& state, const std::string& input) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(input.size()));
  state.counters["chars"] = static_cast<double>(input.size());
  // Time per iteration divided by thousands of characters.
  state.counters["per_1k_chars"] = benchmark::Counter(
      static_cast<double>(input.size()) / 1000.0,
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_Dictation(benchmark::State& state) {
  const std::string input = dictation(static_cast<std::size_t>(state.range(0)));
  const tessaroune::types::RulesConfig rules;
  for (auto _ : state) {
    std::string out = text_rules::apply_transcript_rules(input, rules);
    benchmark::DoNotOptimize(out);
  }
  report(state, input);
}
BENCHMARK(BM_Dictation)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

std::string repeated(std::string_view unit, std::size_t length) {
  std::string text;
  while (text.size() < length) text += unit;
  text.resize(length);
  return text;
}

// One token of 10 000 characters without white space.
void BM_PathologicalToken(benchmark::State& state, std::string_view unit, std::string_view tail = {}) {
  const std::string input = repeated(unit, 10000) + std::string(tail);
  const tessaroune::types::RulesConfig rules;
  for (auto _ : state) {
    std::string out = text_rules::apply_transcript_rules(input, rules);
    benchmark::DoNotOptimize(out);
  }
  report(state, input);
}
// A long blob of letters (a pasted key or address).
BENCHMARK_CAPTURE(BM_PathologicalToken, letters, "a")->Unit(benchmark::kMillisecond);
// A word boundary at every character and a dash that never leads to "actually".
BENCHMARK_CAPTURE(BM_PathologicalToken, hyphenated, "a-")->Unit(benchmark::kMillisecond);
// "actually" after every dash, never followed by white space.
BENCHMARK_CAPTURE(BM_PathologicalToken, dash_actually, "x-actually")->Unit(benchmark::kMillisecond);
// The same token, then a sentence that starts with "actually": the patterns
// run and backtrack through the whole token.
BENCHMARK_CAPTURE(BM_PathologicalToken, dash_actually_then_sentence, "x-actually", ". Actually fine")
    ->Unit(benchmark::kMillisecond);
// The same token, then a dashed "actually" with no word after it: one anchored
// attempt backtracks through the whole token and fails.
BENCHMARK_CAPTURE(BM_PathologicalToken, dash_actually_then_unfinished, "x-actually", " - actually ,")
    ->Unit(benchmark::kMillisecond);
// A mark after every letter: spacing and capitals at every other character.
BENCHMARK_CAPTURE(BM_PathologicalToken, dotted, "a.")->Unit(benchmark::kMillisecond);
// Digits and colons for the numeric correction.
BENCHMARK_CAPTURE(BM_PathologicalToken, digits, "12:")->Unit(benchmark::kMillisecond);
// Filler words glued by commas: one long run for the filler pattern.
BENCHMARK_CAPTURE(BM_PathologicalToken, fillers, "um,")->Unit(benchmark::kMillisecond);
// "replace" over and over with no "with" after it.

// Not a single token: "replace" said over and over without "with", so every
// search for a replace command scans on to the end of the text.
void BM_ReplaceWithoutWith(benchmark::State& state) {
  const std::string input = repeated("replace ", 10000);
  const tessaroune::types::RulesConfig rules;
  for (auto _ : state) {
    std::string out = text_rules::apply_transcript_rules(input, rules);
    benchmark::DoNotOptimize(out);
  }
  report(state, input);
}
BENCHMARK(BM_ReplaceWithoutWith)->Unit(benchmark::kMillisecond);

}  // namespace
