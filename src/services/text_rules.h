#pragma once
// Transcript rules: turn the raw transcript of one dictation into the text that
// is inserted into the focused application and stored in the history.
//
// Pure functions: no state, no input or output, no failure that reaches the
// caller; safe to call from any thread. Input text is UTF-8.

#include <string>
#include <string_view>

#include "types/records.h"

namespace tessaroune::services::text_rules {

// The whole pipeline: line endings, non-speech tags, spoken formatting and
// punctuation, self-corrections, filler words, pauses, spacing, line breaks and
// capitals, each step gated by its switch in `rules`.
std::string apply_transcript_rules(std::string_view text, const types::RulesConfig& rules);

// Every whole-word, case-insensitive occurrence of `phrase` (its words joined by
// any run of white space) replaced by `replacement`. A phrase without any word
// leaves the text unchanged.
std::string replace_phrase_ci(std::string text, std::string_view phrase, std::string_view replacement);

// Runs of spaces and tabs collapsed, no space before , . ; : ! ? and one after
// them, then trimmed.
std::string normalize_spaces(std::string text);

// The spoken self-corrections: "X - actually Y", "3 actually 4",
// "replace A with B", "delete that" / "scratch that".
std::string apply_self_corrections(std::string text);

}  // namespace tessaroune::services::text_rules
