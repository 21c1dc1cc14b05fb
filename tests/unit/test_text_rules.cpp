#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "services/regex.h"
#include "services/text_rules.h"
#include "support/utf8.h"
#include "types/records.h"

namespace text_rules = tessaroune::services::text_rules;
using tessaroune::types::RulesConfig;

namespace {

RulesConfig all_off() {
  RulesConfig rules;
  rules.remove_filler_words = false;
  rules.capitalize_sentence_starts = false;
  rules.convert_pauses_to_punctuation = false;
  rules.normalize_spaces = false;
  rules.smart_newline_handling = false;
  rules.detect_spoken_punctuation = false;
  rules.spoken_formatting_rules = false;
  rules.self_correction_rules = false;
  return rules;
}

struct Case {
  const char* input;
  const char* expected;
};

}  // namespace

// The whole pipeline with every switch on. The rows marked "kept" look like faults
// but are how the rules work: spacing after marks applies inside numbers and
// abbreviations, and the delete phrases are plain substrings.
TEST(TranscriptRules, AllSwitchesOn) {
  const Case cases[] = {
      {"", ""},
      {" \t\n \r\n ", ""},
      {"[BLANK_AUDIO] hello [ Music ] there [_] [] _ ok [APPLAUSE] [laughs]", "Hello there ok [laughs]"},
      {"[MUSIC PLAYING] hi", "[MUSIC PLAYING] hi"},
      {"[Blank_Audio]", ""},
      {"[Background-Noise] a [background speech] b [ silence ]", "A b"},
      {"[ab1] [AB] x", "[Ab1] [AB] x"},
      {"hi ___ there", "Hi there"},
      {"Is it ok question mark yes full stop", "Is it ok? Yes."},
      {"periodic table", "Periodic table"},
      {"first line new line second line new paragraph third", "First line\nSecond line\n\nThird"},
      {"one New\n Line two", "One\nTwo"},
      {"bullet point milk bullet point eggs", "- Milk\n- Eggs"},
      {"numbered list one", "1. One"},
      {"open bracket note close bracket", "( Note )"},
      {"so um uh I think like like this", "So I think this"},
      {"um hello", "Um hello"},
      {"Um, UH, like it", "It"},
      {"wait... what -- really", "Wait. What, really"},
      {"a \u2014 b \u2013 c", "A, b, c"},
      {"a--b", "A--b"},
      {"wait\u2026ok", "Wait\u2026ok"},
      {"hello , world !how are you", "Hello, world! How are you"},
      {"3.5 is a number", "3. 5 is a number"},  // kept
      {"e.g. this", "E. G. This"},              // kept
      {"Wow!!great", "Wow! !Great"},            // kept
      {"1st place. 2nd. x", "1st place. 2nd. X"},
      {"\u00FCber cool. \u00DFtra\u00DFe", "\u00DCber cool. SStra\u00DFe"},
      {"\"quoted\" (bracket) x. \u0663rd y. \u00B2z", "\"Quoted\" (bracket) x. \u0663Rd y. \u00B2Z"},
      {"x\r\ny\rz", "X\nY\nZ"},
      {"one\n\n\n\ntwo", "One\n\nTwo"},
      {"see new line\n\n\n\nend", "See\n\nEnd"},
      {"meet me tuesday \u2014 actually wednesday", "Meet me wednesday"},
      {"undelete that file", "File"},  // kept
      // U+180E is not white space: no dash pause, no trimming.
      {"a\u180E--\u180Eb", "A\u180E--\u180Eb"},
      {"\u180Ex", "\u180EX"},
      {"a\u2003--\u2003b", "A, b"},
      // A combining mark after a letter is no word boundary.
      {"the period\u0301 ends", "The period\u0301 ends"},
  };
  const RulesConfig rules;
  for (const auto& c : cases) {
    EXPECT_EQ(text_rules::apply_transcript_rules(c.input, rules), c.expected) << "input: " << c.input;
  }
}

TEST(TranscriptRules, AllSwitchesOffRunsOnlyLineEndingsTagsAndTrim) {
  EXPECT_EQ(text_rules::apply_transcript_rules("  [MUSIC] hello   world  ", all_off()), "hello   world");
  EXPECT_EQ(text_rules::apply_transcript_rules("a\r\nb new line um uh c.d", all_off()),
            "a\nb new line um uh c.d");
}

// Each switch turned off alone skips exactly its step; the other steps still run.
TEST(TranscriptRules, EachSwitchGatesOnlyItsStep) {
  struct SwitchCase {
    bool RulesConfig::*field;
    const char* input;
    const char* all_on;
    const char* switched_off;
  };
  const SwitchCase cases[] = {
      {&RulesConfig::spoken_formatting_rules, "hello new line world comma ok", "Hello\nWorld, ok",
       "Hello new line world, ok"},
      {&RulesConfig::detect_spoken_punctuation, "hello new line world comma ok", "Hello\nWorld, ok",
       "Hello\nWorld comma ok"},
      {&RulesConfig::self_correction_rules, "meet tuesday - actually wednesday. so um uh yes",
       "Meet wednesday. So yes", "Meet tuesday - actually wednesday. So yes"},
      {&RulesConfig::remove_filler_words, "meet tuesday - actually wednesday. so um uh yes",
       "Meet wednesday. So yes", "Meet wednesday. So um uh yes"},
      {&RulesConfig::convert_pauses_to_punctuation, "wait -- what ok", "Wait, what ok", "Wait -- what ok"},
      {&RulesConfig::normalize_spaces, "hello ,  world", "Hello, world", "Hello ,  world"},
      {&RulesConfig::smart_newline_handling, "one  \n\n\n\n  two", "One\n\nTwo", "One \n\n\n\n Two"},
      {&RulesConfig::capitalize_sentence_starts, "hello. world", "Hello. World", "hello. world"},
  };
  for (const auto& c : cases) {
    RulesConfig rules;
    EXPECT_EQ(text_rules::apply_transcript_rules(c.input, rules), c.all_on) << c.input;
    rules.*(c.field) = false;
    EXPECT_EQ(text_rules::apply_transcript_rules(c.input, rules), c.switched_off) << c.input;
  }
}

// Results of the self-correction step alone.
TEST(SelfCorrections, Table) {
  const Case cases[] = {
      {"meet me tuesday-actually wednesday", "meet me wednesday"},
      {"meet me tuesday \u2014 actually wednesday", "meet me wednesday"},
      {"cats - Actually dogs!", "dogs!"},
      {"cats \u2013 ACTUALLY\u00A0dogs", "dogs"},  // any case, any White_Space after it
      {"cats -actually, dogs", "cats -actually, dogs"},
      {"at 3 actually 4 pm", "at 4 pm"},
      {"at 10:30 actually 11:15", "at 11:15"},
      {"room 101 actually 102", "room 101 actually 102"},
      {"I like cats replace cats with dogs", "I like dogs "},
      {"I like cats and catsup replace cats with dogs", "I like cats and dogsup "},
      {"I like Cats. Replace cats with 'dogs'.", "I like dogs. ."},
      {"replace cats with dogs", ""},
      {"call bob replace ' bob ' with rob", "callrob"},
      {"a b c replace b with x replace c with y", "a x "},
      {"buy milk replace milk with\neggs", "buy eggs "},
      {"keep it: rep x replace rep with replace it with z", "keep z x: "},  // new text brings a command
      {"a replax replace x with ce b with c", "a "},  // ... or completes one with what stood before
      {"Replace the with a. the end", ". the end"},
      {"keep this replace '' with y. end", "keep this . end"},  // empty old: the command just goes
      {"keep \u201Cx\u201D replace \u201Cx\u201D with y", "keep y "},
      {"send it to bob scratch that. send it to alice", "send it to alice"},
      {"I said hi. then bye delete that!! next", "I said hi. next"},
      {"hello world delete that", ""},
      {"first.\nsecond line Scratch That third", "first.\nthird"},
      {"undelete that file", "file"},
      {"a. b delete that c scratch that d", "a. d"},
      {"no corrections here", "no corrections here"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_rules::apply_self_corrections(c.input), c.expected) << "input: " << c.input;
  }
}

// The dashed correction searches only where a spoken "actually" can anchor it;
// the result must be what a plain replace-all of its pattern gives. The pieces
// hold no digit and no replace or delete command, so the other corrections
// leave these texts alone.
TEST(SelfCorrections, DashedCorrectionMatchesPlainReplaceAll) {
  auto pattern = tessaroune::services::Regex::compile(
      R"re((?i)\b([^\s,.;!?]+)\s*(?:—|–|-)\s*actually\s+([^\s,.;!?]+)\b)re");
  ASSERT_TRUE(pattern.ok());
  const char* pieces[] = {"x",        "ab",         "\u00E9",    "\u0301",   "-",      "\u2014", "\u2013",
                          " ",        "\u00A0",     "actually", "ACTUALLY ", "actually ", " - ",    "-actually ",
                          ",",        ".",          "!",        "_",        "\u00B2",    "\n",     "'"};
  std::uint32_t seed = 2024;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    for (unsigned n = next() % 10; n > 0; --n) text += pieces[next() % std::size(pieces)];
    EXPECT_EQ(text_rules::apply_self_corrections(text), pattern->replace_all(text, "$2")) << text;
  }
}

namespace {

std::string ascii_folded(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::string trimmed_unquoted(std::string_view text) {
  text = tessaroune::support::trim_white_space(text);
  while (!text.empty() && (text.front() == '\'' || text.front() == '"')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\'' || text.back() == '"')) text.remove_suffix(1);
  return std::string(text);
}

// The replace and delete commands done the slow, literal way: every pass
// searches the whole text again and works on fresh folded copies.
std::string commands_the_slow_way(std::string text) {
  auto command = tessaroune::services::Regex::compile(R"re((?is)\breplace\s+(.+?)\s+with\s+([^\n.!?]+))re");
  while (auto match = command->find(text)) {
    auto whole = match->whole();
    std::string old_text = trimmed_unquoted(match->group_text(text, 1));
    std::string new_text = trimmed_unquoted(match->group_text(text, 2));
    std::string before = text.substr(0, whole.begin), after = text.substr(whole.end);
    if (!old_text.empty() && !new_text.empty()) {
      std::size_t at = ascii_folded(before).rfind(ascii_folded(old_text));
      if (at != std::string::npos) before.replace(at, old_text.size(), new_text);
    }
    text = before + after;
  }
  for (;;) {
    std::string folded = ascii_folded(text);
    std::size_t del = folded.find("delete that"), scratch = folded.find("scratch that");
    if (del == std::string::npos && scratch == std::string::npos) return text;
    bool is_delete = scratch == std::string::npos || (del != std::string::npos && del < scratch);
    std::size_t phrase = is_delete ? del : scratch;
    std::size_t end = phrase + (is_delete ? 11 : 12);
    std::size_t mark = phrase == 0 ? std::string::npos : text.find_last_of("\n.!?", phrase - 1);
    std::size_t start = mark == std::string::npos ? 0 : mark + 1;
    while (start < phrase && std::string_view(" \t\n\f\r").find(text[start]) != std::string_view::npos) ++start;
    while (end < text.size() && std::string_view(" \t\n\f\r,.!?").find(text[end]) != std::string_view::npos) ++end;
    text.erase(start, end - start);
  }
}

}  // namespace

// The command loops resume their search where the text changed instead of at
// its start; the results must be those of searching everything on every pass.
TEST(SelfCorrections, CommandLoopsMatchTheSlowWay) {
  const char* pieces[] = {"replace ", "Replace\u3000", "with ", "with", " ", "\n", ".", "'", "cat", "x",
                          "re", "place ", "delete that", "Scratch", " that", "del", "ete that", "!", ","};
  std::uint32_t seed = 77;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7FFF;
  };
  for (int round = 0; round < 10000; ++round) {
    std::string text;
    for (unsigned n = next() % 12; n > 0; --n) text += pieces[next() % std::size(pieces)];
    EXPECT_EQ(text_rules::apply_self_corrections(text), commands_the_slow_way(text)) << text;
  }
}

TEST(ReplacePhrase, WholeWordsAnyCaseAnySpacing) {
  struct PhraseCase {
    const char* text;
    const char* phrase;
    const char* replacement;
    const char* expected;
  };
  const PhraseCase cases[] = {
      {"a New  Line b", "new line", "\n", "a \n b"},
      {"a new\n\tline b", "  new   line ", "|", "a | b"},
      {"periodic period", "period", ".", "periodic ."},
      {"go bac\u212A now", "back", "X", "go X now"},  // Kelvin sign folds to k
      {"1+1 is 2", "1+1", "two", "two is 2"},
      {"c++ code", "c++", "cpp", "c++ code"},  // "+" is literal, but no word boundary follows it
      {"say a.b or axb", "a.b", "dot", "say dot or axb"},
      {"text", " \t ", "x", "text"},  // a phrase without words changes nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_rules::replace_phrase_ci(c.text, c.phrase, c.replacement), c.expected) << c.text;
  }
}

TEST(NormalizeSpaces, Table) {
  const Case cases[] = {
      {"a  \t b", "a b"},
      {"a \n\n  b", "a \n\n b"},  // line feeds are not touched
      {"x , y ; z !", "x, y; z!"},
      {"10:30 and 3.5,x", "10: 30 and 3. 5, x"},
      {"end.\nnext", "end.\nnext"},
      {"  padded  ", "padded"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_rules::normalize_spaces(c.input), c.expected) << c.input;
}

// Dictations may finish at the same time; the compiled patterns are shared and
// must give every thread the same answer.
TEST(TranscriptRules, ConcurrentCallsAgree) {
  const std::string input =
      "so um uh I said new line replace cats with dogs I like cats. wait... what -- really "
      "bullet point milk scratch that. hello , world !ok";
  const std::string expected = text_rules::apply_transcript_rules(input, RulesConfig{});
  std::vector<std::thread> threads;
  std::vector<int> mismatches(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (text_rules::apply_transcript_rules(input, RulesConfig{}) != expected) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}
