#include "connectedapp/mailbox.h"

#include "base/strings.h"

namespace qo::mailbox {
namespace {

// Recursive descent over the text; every rule either consumes and returns
// true or leaves the position where it was and returns false. Nesting of
// comments is bounded so hostile input cannot exhaust the stack.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::optional<Mailbox> ParseMailbox() {
    size_t start = pos_;
    if (auto addr = AddrSpec(); addr && pos_ == s_.size()) {
      return Mailbox{std::nullopt, *addr};
    }
    pos_ = start;
    std::optional<std::string> name = Phrase();
    if (!name) pos_ = start;
    std::optional<std::string> addr = AngleAddr();
    if (!addr || pos_ != s_.size()) return std::nullopt;
    return Mailbox{name, *addr};
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  unsigned char Peek() const { return static_cast<unsigned char>(s_[pos_]); }

  // One UTF-8 non-ASCII character, valid.
  bool NonASCII() {
    if (AtEnd() || Peek() < 0x80) return false;
    Rune r = DecodeRune(s_, pos_);
    if (r.value == 0xFFFD && r.width == 1) return false;
    pos_ += r.width;
    return true;
  }

  static bool IsAtext(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
               std::string_view::npos;
  }
  static bool IsWSP(unsigned char c) { return c == ' ' || c == '\t'; }

  bool FWS() {
    size_t start = pos_;
    size_t save = pos_;
    while (!AtEnd() && IsWSP(Peek())) ++pos_;
    if (pos_ + 1 < s_.size() + 1 && s_.substr(pos_).starts_with("\r\n")) {
      size_t after = pos_ + 2;
      if (after < s_.size() && IsWSP(static_cast<unsigned char>(s_[after]))) {
        pos_ = after;
        while (!AtEnd() && IsWSP(Peek())) ++pos_;
        return true;
      }
    }
    if (pos_ > save) return true;
    pos_ = start;
    return false;
  }

  bool QuotedPair(std::string* out) {
    if (AtEnd() || Peek() != '\\' || pos_ + 1 >= s_.size()) return false;
    auto c = static_cast<unsigned char>(s_[pos_ + 1]);
    if ((c >= 0x21 && c <= 0x7e) || IsWSP(c)) {
      if (out) out->push_back(static_cast<char>(c));
      pos_ += 2;
      return true;
    }
    size_t save = pos_;
    ++pos_;
    size_t before = pos_;
    if (NonASCII()) {
      if (out) out->append(s_.substr(before, pos_ - before));
      return true;
    }
    pos_ = save;
    return false;
  }

  bool Comment(int depth) {
    if (AtEnd() || Peek() != '(' || depth > 32) return false;
    size_t start = pos_;
    ++pos_;
    while (true) {
      FWS();
      if (AtEnd()) {
        pos_ = start;
        return false;
      }
      unsigned char c = Peek();
      if (c == ')') {
        ++pos_;
        return true;
      }
      if ((c >= 33 && c <= 39) || (c >= 42 && c <= 91) || (c >= 93 && c <= 126)) {
        ++pos_;
      } else if (QuotedPair(nullptr) || Comment(depth + 1) || NonASCII()) {
      } else {
        pos_ = start;
        return false;
      }
    }
  }

  // [CFWS]: always succeeds.
  void CFWS() {
    while (FWS() || Comment(0)) {
    }
  }

  bool DotAtomText(std::string* out) {
    size_t start = pos_;
    while (true) {
      size_t segment = pos_;
      while (!AtEnd() && (IsAtext(Peek()) || NonASCII())) {
        if (pos_ < s_.size() && IsAtext(Peek())) ++pos_;
      }
      if (pos_ == segment) {
        pos_ = start;
        return false;
      }
      if (!AtEnd() && Peek() == '.') {
        ++pos_;
        continue;
      }
      break;
    }
    out->append(s_.substr(start, pos_ - start));
    return true;
  }

  std::optional<std::string> QuotedString() {
    size_t start = pos_;
    CFWS();
    if (AtEnd() || Peek() != '"') {
      pos_ = start;
      return std::nullopt;
    }
    ++pos_;
    std::string value;
    while (true) {
      size_t ws = pos_;
      if (FWS()) value.append(s_.substr(ws, pos_ - ws));
      if (AtEnd()) {
        pos_ = start;
        return std::nullopt;
      }
      unsigned char c = Peek();
      if (c == '"') {
        ++pos_;
        break;
      }
      if (c == 33 || (c >= 35 && c <= 91) || (c >= 93 && c <= 126)) {
        value.push_back(static_cast<char>(c));
        ++pos_;
      } else if (QuotedPair(&value)) {
      } else {
        size_t before = pos_;
        if (!NonASCII()) {
          pos_ = start;
          return std::nullopt;
        }
        value.append(s_.substr(before, pos_ - before));
      }
    }
    CFWS();
    return value;
  }

  std::optional<std::string> DotAtom() {
    size_t start = pos_;
    CFWS();
    std::string text;
    if (!DotAtomText(&text)) {
      pos_ = start;
      return std::nullopt;
    }
    CFWS();
    return text;
  }

  std::optional<std::string> DomainLiteral() {
    size_t start = pos_;
    CFWS();
    if (AtEnd() || Peek() != '[') {
      pos_ = start;
      return std::nullopt;
    }
    std::string text = "[";
    ++pos_;
    while (true) {
      FWS();  // folding white space inside a literal is not part of it
      if (AtEnd()) {
        pos_ = start;
        return std::nullopt;
      }
      unsigned char c = Peek();
      if (c == ']') {
        ++pos_;
        text.push_back(']');
        break;
      }
      if ((c >= 33 && c <= 90) || (c >= 94 && c <= 126)) {
        text.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      size_t before = pos_;
      if (!NonASCII()) {
        pos_ = start;
        return std::nullopt;
      }
      text.append(s_.substr(before, pos_ - before));
    }
    CFWS();
    return text;
  }

  std::optional<std::string> AddrSpec() {
    size_t start = pos_;
    std::optional<std::string> local = DotAtom();
    if (!local) local = QuotedString();
    if (!local || AtEnd() || Peek() != '@') {
      pos_ = start;
      return std::nullopt;
    }
    ++pos_;
    std::optional<std::string> domain = DotAtom();
    if (!domain) domain = DomainLiteral();
    if (!domain) {
      pos_ = start;
      return std::nullopt;
    }
    return *local + "@" + *domain;
  }

  std::optional<std::string> AngleAddr() {
    size_t start = pos_;
    CFWS();
    if (AtEnd() || Peek() != '<') {
      pos_ = start;
      return std::nullopt;
    }
    ++pos_;
    std::optional<std::string> addr = AddrSpec();
    if (!addr || AtEnd() || Peek() != '>') {
      pos_ = start;
      return std::nullopt;
    }
    ++pos_;
    CFWS();
    return addr;
  }

  // An atom (without its CFWS handled by the caller's words).
  std::optional<std::string> Atom() {
    size_t start = pos_;
    CFWS();
    size_t text = pos_;
    while (!AtEnd() && (IsAtext(Peek()) || NonASCII())) {
      if (pos_ < s_.size() && IsAtext(Peek())) ++pos_;
    }
    if (pos_ == text) {
      pos_ = start;
      return std::nullopt;
    }
    std::string out(s_.substr(text, pos_ - text));
    CFWS();
    return out;
  }

  std::optional<std::string> Phrase() {
    std::vector<std::string> words;
    while (true) {
      std::optional<std::string> word = Atom();
      if (!word) word = QuotedString();
      if (!word) break;
      words.push_back(std::move(*word));
    }
    if (words.empty()) return std::nullopt;
    return Join(words, " ");
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<Mailbox> Parse(std::string_view text) {
  return Parser(text).ParseMailbox();
}

bool IsBareAddress(std::string_view text) {
  std::optional<Mailbox> mailbox = Parse(text);
  return mailbox && !mailbox->display_name && mailbox->address == text;
}

}  // namespace qo::mailbox
