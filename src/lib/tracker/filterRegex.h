// A regular-expression matcher for the patterns of subscription filters.
//
// Filter patterns come from client processes and run on the thread that delivers an event, so
// this matcher never backtracks: a pattern is compiled once into a small automaton, and a match
// walks the subject once, keeping the set of live states (time O(subject x program), memory
// O(program), no recursion). Compilation bounds the pattern's nesting depth, repetition counts
// and the size of the compiled program, so no pattern can make a match slow or deep.
//
// Language: the ECMAScript subset that a filter needs, always ignoring ASCII letter case and
// always matching the whole subject (like `std::regex_match` with `icase`): literals, ".",
// character classes with ranges, negation and the escapes \d \D \w \W \s \S, the control and
// hexadecimal escapes, groups "(...)" and "(?:...)", alternation, the quantifiers * + ? {n}
// {n,} {n,m} (greedy or lazy, which is the same for a whole-subject match), and the assertions
// ^ $ \b \B. Back references and look-around are not regular and are refused when compiling.
// Subjects and patterns are byte strings; "." matches one byte other than line feed and
// carriage return. A caller that matches outside input bounds the work with a budget.
//
// Threads: a compiled `FilterRegex` is immutable; `FullMatch` may run on many threads at once.
#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telemetry {

class FilterRegex {
 public:
  // Upper bounds of what `Compile` accepts.
  static constexpr size_t kMaxPatternLength = 4096;
  static constexpr size_t kMaxProgramSize = 2048;
  static constexpr unsigned kMaxRepeatCount = 1000;
  static constexpr unsigned kMaxNestingDepth = 64;

  // Compiles `pattern`. On failure returns nothing and puts a description into `error`.
  static std::optional<FilterRegex> Compile(std::string_view pattern, std::string& error);

  enum class Result { NoMatch, Match, OverBudget };

  // Whether the whole of `text` matches. The cost is at most the text's length times the
  // program's size; `budget` bounds it further: each state visited takes one unit, and a match
  // that would use more than is left stops with OverBudget. What was used is taken off.
  Result FullMatch(std::string_view text, uint64_t& budget) const;
  // The same without a budget.
  bool FullMatch(std::string_view text) const;

  // Number of instructions of the compiled program (for tests and limits).
  size_t ProgramSize() const { return m_program.size(); }

  enum class Op : uint8_t {
    Byte,         // consume one byte equal to `arg` (already case-folded)
    Class,        // consume one byte in class `arg`
    Split,        // continue at `x` and at `y`
    Jump,         // continue at `x`
    Match,        // accept
    AssertBegin,  // position 0 only
    AssertEnd,    // end of the subject only
    WordBoundary,
    NotWordBoundary,
  };

  struct Inst {
    Op op;
    uint32_t arg;
    uint32_t x;
    uint32_t y;
  };

 private:
  friend class FilterRegexCompiler;

  std::vector<Inst> m_program;
  std::vector<std::bitset<256>> m_classes;
};

}  // namespace telemetry
