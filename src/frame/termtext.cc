#include "frame/termtext.h"

namespace qo::termtext {
namespace {

constexpr char32_t kEsc = 0x1B;
constexpr char32_t kBel = 0x07;
constexpr char32_t kCsi = 0x9B;
constexpr char32_t kSt = 0x9C;

bool IsStringIntroducer(char32_t r) {
  return r == 0x90 || r == 0x98 || r == 0x9D || r == 0x9E || r == 0x9F;
}

// The seven-bit forms of the string introducers: ESC P, X, ], ^, _.
bool IsStringIntroducerAfterEsc(char32_t r) {
  return r == 'P' || r == 'X' || r == ']' || r == '^' || r == '_';
}

bool IsBidiMark(char32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

// Walks the code points of a text; an invalid byte reads as U+FFFD.
class Runes {
 public:
  explicit Runes(std::string_view text) : text_(text) {}
  bool Done() const { return pos_ >= text_.size(); }
  // The code point at the current position (the text must not be done).
  Rune Peek() const { return DecodeRune(text_, pos_); }
  Rune Next() {
    Rune r = Peek();
    pos_ += r.width;
    return r;
  }
  std::string_view Last(size_t width) const {
    return text_.substr(pos_ - width, width);
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Skips a control sequence through its final character (U+0040..U+007E), or
// to the end of the text when it has none.
void SkipControlSequence(Runes& in) {
  while (!in.Done()) {
    char32_t r = in.Next().value;
    if (r >= 0x40 && r <= 0x7E) return;
  }
}

// Skips a control string through its terminator: BEL, ST, or ESC followed by
// a backslash. An ESC followed by anything else does not end it.
void SkipControlString(Runes& in) {
  while (!in.Done()) {
    char32_t r = in.Next().value;
    if (r == kBel || r == kSt) return;
    if (r == kEsc && !in.Done() && in.Peek().value == '\\') {
      in.Next();
      return;
    }
  }
}

// Skips what follows an ESC.
void SkipEscapeSequence(Runes& in) {
  if (in.Done()) return;
  char32_t r = in.Next().value;
  if (IsStringIntroducerAfterEsc(r)) return SkipControlString(in);
  if (r == '[') return SkipControlSequence(in);
  // Intermediates, then one final character whatever it is.
  while (r >= 0x20 && r <= 0x2F) {
    if (in.Done()) return;
    r = in.Next().value;
  }
}

}  // namespace

std::string Clean(std::string_view text) {
  // A run of printable ASCII passes as it is; most texts are nothing else.
  size_t plain = 0;
  while (plain < text.size() && text[plain] >= 0x20 && text[plain] < 0x7F) {
    ++plain;
  }
  if (plain == text.size()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  out.append(text.substr(0, plain));
  Runes in(text.substr(plain));
  while (!in.Done()) {
    Rune rune = in.Next();
    char32_t r = rune.value;
    if (r == kEsc) {
      SkipEscapeSequence(in);
    } else if (r == kCsi) {
      SkipControlSequence(in);
    } else if (IsStringIntroducer(r)) {
      SkipControlString(in);
    } else if (r >= 0x09 && r <= 0x0D) {
      out += ' ';
    } else if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || IsBidiMark(r)) {
      // Removed.
    } else if (r == 0xFFFD) {
      AppendRune(out, r);  // also stands for an invalid byte
    } else {
      out.append(in.Last(rune.width));
    }
  }
  return out;
}

}  // namespace qo::termtext
