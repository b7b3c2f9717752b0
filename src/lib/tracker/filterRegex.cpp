/*
 * Turns a pattern into a flat program of instructions and runs it over a text as a set of live
 * positions. A recursive-descent parser first builds a tree in a pool of nodes, then Emit walks
 * the tree and appends instructions; byte sets go to a separate list that Class instructions
 * index. Targets that lie ahead are filled in once the code before them is emitted. Compile hands
 * the result out only when both passes succeed. Matching keeps one position set for the current
 * byte and one for the next, and swaps them as it moves on.
 */
#include "tracker/filterRegex.h"

#include <limits>

namespace telemetry {

namespace {

// Marks a repetition without an upper bound. Counts in a pattern stop at kMaxRepeatCount, so none
// of them can equal it.
constexpr unsigned kInfinite = std::numeric_limits<unsigned>::max();

// Folds ASCII capitals only, so bytes from 0x80 up compare exactly. Byte instructions store the
// folded value and FullMatch folds the subject byte the same way; both sides must stay in step.
unsigned char FoldCase(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool IsWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Parse tree node; nodes live in one pool and refer to their children by index, so that
// neither building nor destroying the tree recurses.
struct Node {
  enum class Kind {
    Empty,
    Byte,
    Class,
    Concat,
    Alternation,
    Repeat,
    Begin,
    End,
    Boundary,
    NotBoundary
  };
  Kind kind = Kind::Empty;
  uint32_t arg = 0;  // the folded byte, or the class index
  unsigned min = 0;
  unsigned max = 0;
  std::vector<uint32_t> children;
};

}  // namespace

// Parser and code generator for a single Run over one pattern. It holds a view of the pattern and
// a reference to the output, so both must outlive it. Classes are written to the output during
// parsing and instructions during Emit, so after a failure the output is half filled and must be
// dropped.
class FilterRegexCompiler {
 public:
  FilterRegexCompiler(std::string_view pattern, FilterRegex& out)
      : m_pattern(pattern), m_out(out) {}

  // Parses the whole pattern before emitting, then appends Match as the last instruction. That
  // final Match is what makes pc + 1 a valid position after any other instruction in FullMatch.
  bool Run() {
    if (m_pattern.size() > FilterRegex::kMaxPatternLength) {
      return Fail("regular expression is too long");
    }
    uint32_t root = 0;
    if (!ParseAlternation(0, root)) {
      return false;
    }
    if (m_pos != m_pattern.size()) {
      // Only an unmatched ")" stops the top-level alternation early.
      return Fail("unmatched ')' in regular expression");
    }
    if (!Emit(root)) {
      return false;
    }
    return Push({FilterRegex::Op::Match, 0, 0, 0});
  }

  std::string m_error;

 private:
  bool Fail(const char* what) {
    m_error = what;
    return false;
  }

  bool AtEnd() const { return m_pos >= m_pattern.size(); }
  char Peek() const { return m_pattern[m_pos]; }

  // Returns an index, not a reference, because a later push_back may move the whole pool.
  uint32_t NewNode(Node::Kind kind, uint32_t arg = 0) {
    m_nodes.push_back(Node{kind, arg, 0, 0, {}});
    return static_cast<uint32_t>(m_nodes.size() - 1);
  }

  uint32_t NewClass(const std::bitset<256>& bits) {
    m_out.m_classes.push_back(bits);
    return static_cast<uint32_t>(m_out.m_classes.size() - 1);
  }

  // Adds the other letter case of every letter in the set: matching ignores case.
  static void AddCaseVariants(std::bitset<256>& bits) {
    for (unsigned c = 'a'; c <= 'z'; ++c) {
      unsigned upper = c - 'a' + 'A';
      if (bits[c] || bits[upper]) {
        bits.set(c);
        bits.set(upper);
      }
    }
  }

  // Builds the set for the small letter and complements it for a capital, so \D also holds the
  // bytes from 0x80 up.
  static std::bitset<256> NamedClass(char name) {
    std::bitset<256> bits;
    char lower = static_cast<char>(FoldCase(static_cast<unsigned char>(name)));
    for (unsigned c = 0; c < 256; ++c) {
      bool in = false;
      if (lower == 'd')
        in = c >= '0' && c <= '9';
      if (lower == 'w')
        in = IsWordByte(static_cast<unsigned char>(c));
      if (lower == 's')
        in = c == ' ' || (c >= '\t' && c <= '\r');
      bits[c] = in;
    }
    if (name == 'D' || name == 'W' || name == 'S') {
      bits.flip();
    }
    return bits;
  }

  // Parses branches split by '|' until the end or a ')', which is left for the caller to judge. A
  // single branch is passed up as it is, without a wrapping node.
  bool ParseAlternation(unsigned depth, uint32_t& node) {
    std::vector<uint32_t> branches;
    for (;;) {
      uint32_t branch = 0;
      if (!ParseConcatenation(depth, branch)) {
        return false;
      }
      branches.push_back(branch);
      if (AtEnd() || Peek() != '|') {
        break;
      }
      ++m_pos;
    }
    if (branches.size() == 1) {
      node = branches[0];
    } else {
      node = NewNode(Node::Kind::Alternation);
      m_nodes[node].children = std::move(branches);
    }
    return true;
  }

  // Having no terms is valid: the Concat without children emits nothing and so matches the empty
  // text. This is how an empty pattern, "a|" and "()" work.
  bool ParseConcatenation(unsigned depth, uint32_t& node) {
    std::vector<uint32_t> terms;
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
      uint32_t term = 0;
      if (!ParseTerm(depth, term)) {
        return false;
      }
      terms.push_back(term);
    }
    if (terms.size() == 1) {
      node = terms[0];
    } else {
      node = NewNode(Node::Kind::Concat);
      m_nodes[node].children = std::move(terms);
    }
    return true;
  }

  bool ParseTerm(unsigned depth, uint32_t& node) {
    bool assertion = false;
    if (!ParseAtom(depth, node, assertion)) {
      return false;
    }
    if (AtEnd()) {
      return true;
    }
    unsigned min = 0;
    unsigned max = 0;
    char c = Peek();
    if (c == '*') {
      min = 0, max = kInfinite, ++m_pos;
    } else if (c == '+') {
      min = 1, max = kInfinite, ++m_pos;
    } else if (c == '?') {
      min = 0, max = 1, ++m_pos;
    } else if (c == '{') {
      if (!ParseBraces(min, max)) {
        return false;
      }
    } else {
      return true;
    }
    // An assertion cannot be repeated directly, so ^* is refused. A group around it can, because
    // the group case does not set the flag: (^)* compiles.
    if (assertion) {
      return Fail("nothing to repeat before a quantifier");
    }
    if (!AtEnd() && Peek() == '?') {
      ++m_pos;  // lazy: the same language when the whole subject must match
    }
    if (!AtEnd() && (Peek() == '*' || Peek() == '+' || Peek() == '?' || Peek() == '{')) {
      return Fail("nothing to repeat before a quantifier");
    }
    uint32_t repeat = NewNode(Node::Kind::Repeat);
    m_nodes[repeat].min = min;
    m_nodes[repeat].max = max;
    m_nodes[repeat].children.push_back(node);
    node = repeat;
    return true;
  }

  // Needs at least one digit. The limit is tested after every digit, so the value never goes above
  // 10009 and cannot overflow, however many digits follow.
  bool ParseNumber(unsigned& value) {
    size_t start = m_pos;
    value = 0;
    while (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
      value = value * 10 + static_cast<unsigned>(Peek() - '0');
      if (value > FilterRegex::kMaxRepeatCount) {
        return Fail("repetition count is too large");
      }
      ++m_pos;
    }
    if (m_pos == start) {
      return Fail("invalid repetition count in braces");
    }
    return true;
  }

  // Starts on the '{'. For {3} both bounds become 3, for {2,} the upper one becomes kInfinite, and
  // {,2} fails because the first number is required.
  bool ParseBraces(unsigned& min, unsigned& max) {
    ++m_pos;  // '{'
    if (!ParseNumber(min)) {
      return false;
    }
    max = min;
    if (!AtEnd() && Peek() == ',') {
      ++m_pos;
      if (!AtEnd() && Peek() == '}') {
        max = kInfinite;
      } else if (!ParseNumber(max)) {
        return false;
      }
    }
    if (AtEnd() || Peek() != '}') {
      return Fail("braces are not closed");
    }
    ++m_pos;
    if (max < min) {
      return Fail("invalid range in braces");
    }
    return true;
  }

  // The caller guarantees a character to read, and has already stopped at ')' and '|'. A lone ']'
  // or '}' falls to the default case and is a plain byte. The assertion flag is only ever set to
  // true here, so the caller has to start it at false.
  bool ParseAtom(unsigned depth, uint32_t& node, bool& assertion) {
    char c = Peek();
    switch (c) {
      case '(': {
        ++m_pos;
        // Bounds the recursion of the parser and, through the depth of the tree, that of Emit.
        // With a limit of 64, the 65th open '(' fails.
        if (depth + 1 > FilterRegex::kMaxNestingDepth) {
          return Fail("groups are nested too deeply");
        }
        if (!AtEnd() && Peek() == '?') {
          if (m_pos + 1 < m_pattern.size() && m_pattern[m_pos + 1] == ':') {
            m_pos += 2;
          } else {
            return Fail("look-around and named groups are not supported");
          }
        }
        if (!ParseAlternation(depth + 1, node)) {
          return false;
        }
        if (AtEnd() || Peek() != ')') {
          return Fail("parenthesis is not closed");
        }
        ++m_pos;
        return true;
      }
      case '[':
        return ParseClass(node);
      case '.': {
        ++m_pos;
        std::bitset<256> bits;
        bits.set();
        bits.reset('\n');
        bits.reset('\r');
        node = NewNode(Node::Kind::Class, NewClass(bits));
        return true;
      }
      case '^':
        ++m_pos;
        node = NewNode(Node::Kind::Begin);
        assertion = true;
        return true;
      case '$':
        ++m_pos;
        node = NewNode(Node::Kind::End);
        assertion = true;
        return true;
      case '\\':
        return ParseEscape(node, assertion);
      case '*':
      case '+':
      case '?':
      case '{':
        return Fail("nothing to repeat before a quantifier");
      default:
        ++m_pos;
        node = NewNode(Node::Kind::Byte, FoldCase(static_cast<unsigned char>(c)));
        return true;
    }
  }

  // Reads one escaped character after the backslash (the backslash is consumed). Class escapes
  // (\d, \w, \s and their negations) set `isClass` and fill `bits`.
  bool ParseEscapedChar(bool inClass, unsigned char& value, bool& isClass, std::bitset<256>& bits) {
    if (AtEnd()) {
      return Fail("escape at the end of the regular expression");
    }
    char c = Peek();
    ++m_pos;
    isClass = false;
    switch (c) {
      case 'd':
      case 'D':
      case 'w':
      case 'W':
      case 's':
      case 'S':
        isClass = true;
        bits = NamedClass(c);
        return true;
      case 't':
        value = '\t';
        return true;
      case 'n':
        value = '\n';
        return true;
      case 'v':
        value = '\v';
        return true;
      case 'f':
        value = '\f';
        return true;
      case 'r':
        value = '\r';
        return true;
      case 'b':
        if (inClass) {
          value = '\b';
          return true;
        }
        break;
      case '0':
        if (!AtEnd() && Peek() >= '0' && Peek() <= '9') {
          return Fail("invalid escape in regular expression");
        }
        value = 0;
        return true;
      case 'c':
        if (!AtEnd() && ((Peek() >= 'a' && Peek() <= 'z') || (Peek() >= 'A' && Peek() <= 'Z'))) {
          // The remainder gives one control code for both letter cases: 'J' is 74 and 'j' is 106,
          // and both leave 10, a line feed.
          value = static_cast<unsigned char>(Peek() % 32);
          ++m_pos;
          return true;
        }
        return Fail("invalid control escape in regular expression");
      case 'x':
      case 'u': {
        size_t digits = c == 'x' ? 2 : 4;
        if (m_pos + digits > m_pattern.size()) {
          return Fail("invalid hexadecimal escape in regular expression");
        }
        unsigned code = 0;
        for (size_t i = 0; i < digits; ++i) {
          int h = HexValue(m_pattern[m_pos + i]);
          if (h < 0) {
            return Fail("invalid hexadecimal escape in regular expression");
          }
          code = code * 16 + static_cast<unsigned>(h);
        }
        if (code > 0xFF) {
          return Fail("character escape out of the byte range");
        }
        m_pos += digits;
        value = static_cast<unsigned char>(code);
        return true;
      }
      default:
        break;
    }
    if (c >= '1' && c <= '9') {
      return Fail("back references are not supported");
    }
    // Letters without a meaning here are refused rather than read literally, so \q is an error,
    // while \* and \. go on to the identity escape.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      return Fail("invalid escape in regular expression");
    }
    value = static_cast<unsigned char>(c);  // identity escape of a punctuation character
    return true;
  }

  // Takes \b and \B before the shared escape reader, since they give assertion nodes and not a
  // byte or a set.
  bool ParseEscape(uint32_t& node, bool& assertion) {
    ++m_pos;  // '\'
    if (!AtEnd() && (Peek() == 'b' || Peek() == 'B')) {
      node = NewNode(Peek() == 'b' ? Node::Kind::Boundary : Node::Kind::NotBoundary);
      ++m_pos;
      assertion = true;
      return true;
    }
    unsigned char value = 0;
    bool isClass = false;
    std::bitset<256> bits;
    if (!ParseEscapedChar(false, value, isClass, bits)) {
      return false;
    }
    node = isClass ? NewNode(Node::Kind::Class, NewClass(bits))
                   : NewNode(Node::Kind::Byte, FoldCase(value));
    return true;
  }

  bool ParseClassAtom(unsigned char& value, bool& isClass, std::bitset<256>& bits) {
    if (Peek() == '\\') {
      ++m_pos;
      return ParseEscapedChar(true, value, isClass, bits);
    }
    isClass = false;
    value = static_cast<unsigned char>(Peek());
    ++m_pos;
    return true;
  }

  // A ']' right after the opening closes the class, so [] is an empty set that matches no byte and
  // [^] is its complement, which matches any byte.
  bool ParseClass(uint32_t& node) {
    ++m_pos;  // '['
    bool negate = false;
    if (!AtEnd() && Peek() == '^') {
      negate = true;
      ++m_pos;
    }
    std::bitset<256> set;
    for (;;) {
      if (AtEnd()) {
        return Fail("brackets are not closed");
      }
      if (Peek() == ']') {
        ++m_pos;
        break;
      }
      unsigned char low = 0;
      bool lowIsClass = false;
      std::bitset<256> lowBits;
      if (!ParseClassAtom(low, lowIsClass, lowBits)) {
        return false;
      }
      // A '-' makes a range unless it stands last, right before the closing bracket.
      if (m_pos + 1 < m_pattern.size() && Peek() == '-' && m_pattern[m_pos + 1] != ']') {
        // The condition above ensures that a character follows the '-', so reading the upper end
        // stays inside the pattern.
        ++m_pos;
        unsigned char high = 0;
        bool highIsClass = false;
        std::bitset<256> highBits;
        if (!ParseClassAtom(high, highIsClass, highBits)) {
          return false;
        }
        if (lowIsClass || highIsClass || high < low) {
          return Fail("invalid range in brackets");
        }
        // The counter is wider than a byte, so a range up to 0xFF ends; an unsigned char would
        // wrap to 0 and never pass the limit.
        for (unsigned c = low; c <= high; ++c) {
          set.set(c);
        }
      } else if (lowIsClass) {
        set |= lowBits;
      } else {
        set.set(low);
      }
    }
    // Case variants must be added before the complement. For [^a-c] the set becomes a, b, c, A, B,
    // C and is then flipped, so 'B' is refused. In the other order the flipped set would hold A,
    // B, C and get a, b, c back, excluding nothing.
    AddCaseVariants(set);
    if (negate) {
      set.flip();
    }
    node = NewNode(Node::Kind::Class, NewClass(set));
    return true;
  }

  // The size limit also catches counts that are fine one by one: (a{1000}){1000} fails inside the
  // third inner copy, at the 2049th instruction.
  bool Push(FilterRegex::Inst inst) {
    if (m_out.m_program.size() >= FilterRegex::kMaxProgramSize) {
      return Fail("regular expression is too complex");
    }
    m_out.m_program.push_back(inst);
    return true;
  }

  uint32_t Here() const { return static_cast<uint32_t>(m_out.m_program.size()); }

  // Emits the program of one node. Recursion follows the tree, whose depth the parser bounded.
  bool Emit(uint32_t index) {
    using Op = FilterRegex::Op;
    // This reference stays valid through the recursion because Emit adds no nodes to the pool.
    const Node& node = m_nodes[index];
    switch (node.kind) {
      case Node::Kind::Empty:
        return true;
      case Node::Kind::Byte:
        return Push({Op::Byte, node.arg, 0, 0});
      case Node::Kind::Class:
        return Push({Op::Class, node.arg, 0, 0});
      case Node::Kind::Begin:
        return Push({Op::AssertBegin, 0, 0, 0});
      case Node::Kind::End:
        return Push({Op::AssertEnd, 0, 0, 0});
      case Node::Kind::Boundary:
        return Push({Op::WordBoundary, 0, 0, 0});
      case Node::Kind::NotBoundary:
        return Push({Op::NotWordBoundary, 0, 0, 0});
      case Node::Kind::Concat:
        for (uint32_t child : node.children) {
          if (!Emit(child)) {
            return false;
          }
        }
        return true;
      // Lays out a|b as 0 Split(1, 3), 1 Byte a, 2 Jump 4, 3 Byte b, with 4 for what follows. The
      // end is known only after the last branch, so the Jumps are collected and get their target
      // afterwards.
      case Node::Kind::Alternation: {
        std::vector<uint32_t> jumps;
        for (size_t i = 0; i < node.children.size(); ++i) {
          bool last = i + 1 == node.children.size();
          uint32_t split = Here();
          if (!last && !Push({Op::Split, 0, split + 1, 0})) {
            return false;
          }
          if (!Emit(node.children[i])) {
            return false;
          }
          if (!last) {
            jumps.push_back(Here());
            if (!Push({Op::Jump, 0, 0, 0})) {
              return false;
            }
            m_out.m_program[split].y = Here();
          }
        }
        for (uint32_t jump : jumps) {
          m_out.m_program[jump].x = Here();
        }
        return true;
      }
      case Node::Kind::Repeat: {
        uint32_t child = node.children[0];
        // Required copies are written out one after another, so a{3} costs three instructions and
        // a{0} none, which matches the empty text.
        for (unsigned i = 0; i < node.min; ++i) {
          if (!Emit(child)) {
            return false;
          }
        }
        if (node.max == kInfinite) {
          // An open end adds a loop behind the required copies. For a+ that is 0 Byte a, 1
          // Split(2, 4), 2 Byte a, 3 Jump 1, with 4 for what follows.
          uint32_t loop = Here();
          if (!Push({Op::Split, 0, loop + 1, 0}) || !Emit(child) || !Push({Op::Jump, 0, loop, 0})) {
            return false;
          }
          m_out.m_program[loop].y = Here();
          return true;
        }
        // Each optional copy may be skipped, and skipping one skips the rest.
        std::vector<uint32_t> splits;
        // For x{1,3} this gives 0 Byte x, 1 Split(2, 5), 2 Byte x, 3 Split(4, 5), 4 Byte x; both
        // Splits get 5 once the last copy is in place.
        for (unsigned i = node.min; i < node.max; ++i) {
          splits.push_back(Here());
          if (!Push({Op::Split, 0, Here() + 1, 0}) || !Emit(child)) {
            return false;
          }
        }
        for (uint32_t split : splits) {
          m_out.m_program[split].y = Here();
        }
        return true;
      }
    }
    return Fail("internal error in regular expression");
  }

  std::string_view m_pattern;
  size_t m_pos = 0;
  FilterRegex& m_out;
  std::vector<Node> m_nodes;
};

// The error text is written only on failure; after a success it keeps whatever the caller had in
// it.
std::optional<FilterRegex> FilterRegex::Compile(std::string_view pattern, std::string& error) {
  FilterRegex regex;
  FilterRegexCompiler compiler(pattern, regex);
  if (!compiler.Run()) {
    error = std::move(compiler.m_error);
    return std::nullopt;
  }
  return regex;
}

namespace {

// A set of program positions with constant-time insert, test and clear.
class StateSet {
 public:
  explicit StateSet(size_t size) : m_sparse(size), m_dense(size) {}

  // m_sparse may hold a slot from before a Clear, so a slot counts only if it lies below m_count
  // and m_dense points back to the same position. That is why Clear only resets the count.
  bool Contains(uint32_t pc) const {
    uint32_t slot = m_sparse[pc];
    return slot < m_count && m_dense[slot] == pc;
  }
  // The position must not be in the set yet: a second insert would store it twice and could run
  // past the end of m_dense.
  void Insert(uint32_t pc) {
    m_sparse[pc] = m_count;
    m_dense[m_count++] = pc;
  }
  void Clear() { m_count = 0; }
  size_t Size() const { return m_count; }
  uint32_t operator[](size_t i) const { return m_dense[i]; }

 private:
  std::vector<uint32_t> m_sparse;
  std::vector<uint32_t> m_dense;
  uint32_t m_count = 0;
};

}  // namespace

// With at most 2048 instructions, a text would need about 2^53 bytes to use up this budget, so in
// practice false means that the text does not match.
bool FilterRegex::FullMatch(std::string_view text) const {
  uint64_t unlimited = std::numeric_limits<uint64_t>::max();
  return FullMatch(text, unlimited) == Result::Match;
}

FilterRegex::Result FilterRegex::FullMatch(std::string_view text, uint64_t& budget) const {
  const size_t size = m_program.size();
  StateSet current(size);
  StateSet next(size);
  std::vector<uint32_t> stack;
  // A position is expanded at most once per set and pushes at most two others, so with the start
  // the stack stays within this reserve.
  stack.reserve(2 * size + 2);

  // Follows the non-consuming instructions from `start` at position `pos` and records every
  // position reached. Each position is recorded once, so loops of empty steps end.
  auto addState = [&](StateSet& set, uint32_t start, size_t pos) {
    stack.push_back(start);
    while (!stack.empty()) {
      uint32_t pc = stack.back();
      stack.pop_back();
      if (set.Contains(pc)) {
        continue;
      }
      set.Insert(pc);
      const Inst& inst = m_program[pc];
      switch (inst.op) {
        case Op::Jump:
          stack.push_back(inst.x);
          break;
        case Op::Split:
          stack.push_back(inst.y);
          stack.push_back(inst.x);
          break;
        // An assertion that fails just ends its path. The outcome depends only on pos, which is
        // the same for all calls that fill one set, so testing each position once is enough.
        case Op::AssertBegin:
          if (pos == 0)
            stack.push_back(pc + 1);
          break;
        case Op::AssertEnd:
          if (pos == text.size())
            stack.push_back(pc + 1);
          break;
        case Op::WordBoundary:
        case Op::NotWordBoundary: {
          // Both sides of the text count as non-word, so \b holds at either end of "foo" but not
          // in an empty text.
          bool before = pos > 0 && IsWordByte(static_cast<unsigned char>(text[pos - 1]));
          bool after = pos < text.size() && IsWordByte(static_cast<unsigned char>(text[pos]));
          if ((before != after) == (inst.op == Op::WordBoundary))
            stack.push_back(pc + 1);
          break;
        }
        case Op::Byte:
        case Op::Class:
        case Op::Match:
          break;
      }
    }
  };

  addState(current, 0, 0);
  for (size_t pos = 0; pos < text.size(); ++pos) {
    // The charge is taken before the byte is processed, so an empty text costs nothing. Setting
    // the rest to 0 makes a later call with the same budget stop at its first byte.
    if (current.Size() > budget) {
      budget = 0;
      return Result::OverBudget;
    }
    budget -= current.Size();
    auto c = static_cast<unsigned char>(text[pos]);
    unsigned char folded = FoldCase(c);
    next.Clear();
    for (size_t i = 0; i < current.Size(); ++i) {
      uint32_t pc = current[i];
      const Inst& inst = m_program[pc];
      // Byte compares the folded value but Class tests the raw one, because class sets already
      // hold both cases. Splits, jumps and assertions in the set do nothing here, as addState has
      // already followed them.
      bool consumes = (inst.op == Op::Byte && inst.arg == folded) ||
                      (inst.op == Op::Class && m_classes[inst.arg][c]);
      if (consumes) {
        addState(next, pc + 1, pos + 1);
      }
    }
    if (next.Size() == 0) {
      return Result::NoMatch;
    }
    std::swap(current, next);
  }
  // Match counts only after the last byte. Reached earlier, it consumes nothing and drops out with
  // the next byte, so the pattern ab does not match "abc".
  for (size_t i = 0; i < current.Size(); ++i) {
    if (m_program[current[i]].op == Op::Match) {
      return Result::Match;
    }
  }
  return Result::NoMatch;
}

}  // namespace telemetry
