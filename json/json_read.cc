#include "json/json_read.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "json/json.h"
#include "json/utf8.h"

namespace noctwake {

namespace {

// Unicode simple case folding of a member name against an ASCII key. Every
// fold orbit that holds an ASCII letter is the letter's two cases, except
// {K, k, U+212A KELVIN SIGN} and {S, s, U+017F LATIN SMALL LETTER LONG S}; no
// other non-ASCII character folds onto ASCII.
bool equalFoldASCIIKey(std::string_view name, std::string_view key) {
  auto upper = [](unsigned char c) {
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
  };
  size_t i = 0;
  for (const char kc : key) {
    if (i >= name.size()) return false;
    const auto k = upper(static_cast<unsigned char>(kc));
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      if (upper(c) != k) return false;
      ++i;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A
      if (k != 'K') return false;
      i += 3;
    } else if (name.substr(i, 2) == "\xC5\xBF") {  // U+017F
      if (k != 'S') return false;
      i += 2;
    } else {
      return false;
    }
  }
  return i == name.size();
}

void appendUTF8(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// What one field has collected; stored only once the whole value has been
// read, so a failed read leaves the record alone.
struct slot {
  bool set = false;
  bool flag = false;
  std::string text;
  jsonTextList list;
};

// A one-pass reader over the input. Odd text never fails a string: each byte
// that starts no well-formed UTF-8 sequence, and each \u escape of a
// surrogate that is not followed by its other half, reads as U+FFFD. Numbers
// are checked for their form only, so one of any size can be skipped.
class reader {
 public:
  reader(std::string_view in, std::span<const jsonField> fields, unknownMembers unknown, slot* slots)
      : in_(in), fields_(fields), unknown_(unknown), slots_(slots) {}

  // Reads the top-level value; isNull tells a null from an object.
  bool readTop(bool& isNull) {
    skipSpace();
    if (atEnd()) return fail("unexpected end of input");
    if (peek() == 'n') {
      isNull = true;
      return literal("null");
    }
    isNull = false;
    if (peek() != '{') {
      const size_t from = pos_;
      if (!skipValue()) return false;
      return fail("cannot read " + kindAt(from) + " into a record");
    }
    return readObject();
  }

  // Only white space from here to the end.
  bool onlySpaceLeft() {
    skipSpace();
    return atEnd() || fail("invalid character after the value");
  }

  error err() const { return newError("json: " + err_ + " at byte " + std::to_string(errAt_ + 1)); }

 private:
  bool atEnd() const { return pos_ >= in_.size(); }
  char peek() const { return in_[pos_]; }

  bool fail(std::string what) {
    err_ = std::move(what);
    errAt_ = pos_;
    return false;
  }

  void skipSpace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  bool expect(char c) {
    skipSpace();
    if (atEnd()) return fail("unexpected end of input");
    if (peek() != c) return fail(std::string("expected '") + c + "'");
    ++pos_;
    return true;
  }

  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) {
      if (in_.size() - pos_ < word.size() && word.substr(0, in_.size() - pos_) == in_.substr(pos_)) {
        pos_ = in_.size();
        return fail("unexpected end of input");
      }
      return fail("invalid literal");
    }
    pos_ += word.size();
    return true;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number() {
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    auto digits = [this] {
      const size_t from = pos_;
      while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
      return pos_ > from;
    };
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return fail(atEnd() ? "unexpected end of input" : "invalid number");
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digits()) return fail(atEnd() ? "unexpected end of input" : "invalid number");
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digits()) return fail(atEnd() ? "unexpected end of input" : "invalid number");
    }
    return true;
  }

  static int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits at pos, or -1.
  int32_t hex4(size_t pos) const {
    if (in_.size() - pos < 4) return -1;
    int32_t v = 0;
    for (size_t i = 0; i < 4; ++i) {
      const int h = hexValue(in_[pos + i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // A string at pos (the opening quote). Decoded into out unless out is null.
  bool string(std::string* out) {
    ++pos_;  // the opening quote
    for (;;) {
      // A run of plain bytes is copied at once.
      const size_t from = pos_;
      while (pos_ < in_.size()) {
        const auto c = static_cast<unsigned char>(in_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++pos_;
      }
      if (out) out->append(in_.data() + from, pos_ - from);
      if (atEnd()) return fail("unexpected end of input");
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return fail("invalid control character in a string");
      if (c >= 0x80) {
        const size_t n = utf8SequenceLength(reinterpret_cast<const unsigned char*>(in_.data()) + pos_, in_.size() - pos_);
        if (n == 0) {
          if (out) *out += kReplacement;
          ++pos_;
        } else {
          if (out) out->append(in_.data() + pos_, n);
          pos_ += n;
        }
        continue;
      }
      // A backslash.
      if (in_.size() - pos_ < 2) {
        pos_ = in_.size();
        return fail("unexpected end of input");
      }
      const char e = in_[pos_ + 1];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default:
          ++pos_;
          return fail("invalid escape");
      }
      if (plain) {
        if (out) *out += plain;
        pos_ += 2;
        continue;
      }
      const int32_t u = hex4(pos_ + 2);
      if (u < 0) {
        ++pos_;
        return in_.size() - pos_ < 5 && hex4Prefix(pos_ + 1) ? endOfInput()
                                                              : fail("invalid \\u escape");
      }
      pos_ += 6;
      uint32_t r = static_cast<uint32_t>(u);
      if (r >= 0xD800 && r <= 0xDFFF) {
        // Only a high half followed at once by an escaped low half is a
        // pair; anything else leaves this escape alone as U+FFFD.
        int32_t low = -1;
        if (r <= 0xDBFF && in_.size() - pos_ >= 6 && in_[pos_] == '\\' && in_[pos_ + 1] == 'u') {
          low = hex4(pos_ + 2);
        }
        if (low >= 0xDC00 && low <= 0xDFFF) {
          r = 0x10000 + ((r - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
          pos_ += 6;
        } else {
          r = 0xFFFD;
        }
      }
      if (out) appendUTF8(*out, r);
    }
  }

  // True when the bytes from pos to the end are hex digits (a cut-off escape).
  bool hex4Prefix(size_t pos) const {
    for (; pos < in_.size(); ++pos) {
      if (hexValue(in_[pos]) < 0) return false;
    }
    return true;
  }

  bool endOfInput() {
    pos_ = in_.size();
    return fail("unexpected end of input");
  }

  // The JSON kind of the value that starts at pos, for messages.
  std::string kindAt(size_t pos) const {
    switch (in_[pos]) {
      case '"': return "a string";
      case '{': return "an object";
      case '[': return "an array";
      case 't':
      case 'f': return "a boolean";
      case 'n': return "null";
      default: return "a number";
    }
  }

  // One well-formed value of any kind, read and dropped. Containers are
  // tracked on a stack of their own, so depth costs no recursion.
  bool skipValue() {
    std::string open;  // '{' or '[' per open container
    for (;;) {
      skipSpace();
      if (atEnd()) return fail("unexpected end of input");
      switch (peek()) {
        case '{':
          ++pos_;
          skipSpace();
          if (!atEnd() && peek() == '}') {
            ++pos_;
            break;
          }
          open += '{';
          if (!memberName(nullptr)) return false;
          continue;
        case '[':
          ++pos_;
          skipSpace();
          if (!atEnd() && peek() == ']') {
            ++pos_;
            break;
          }
          open += '[';
          continue;
        case '"':
          if (!string(nullptr)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (peek() != '-' && !isDigit(peek())) return fail("invalid character");
          if (!number()) return false;
          break;
      }
      // A value has ended: close what it ends, or go on to the next one.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        if (atEnd()) return fail("unexpected end of input");
        const char c = peek();
        const char close = open.back() == '{' ? '}' : ']';
        if (c == close) {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (c != ',') return fail("expected ',' or '" + std::string(1, close) + "'");
        ++pos_;
        if (open.back() == '{' && !memberName(nullptr)) return false;
        break;
      }
    }
  }

  // A member's name and its colon; the name decoded into out unless null.
  bool memberName(std::string* out) {
    skipSpace();
    if (atEnd()) return fail("unexpected end of input");
    if (peek() != '"') return fail("expected a member name");
    if (!string(out)) return false;
    return expect(':');
  }

  // The field a member name fills, or -1.
  int fieldFor(std::string_view name) const {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].Key == name) return static_cast<int>(i);
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (equalFoldASCIIKey(name, fields_[i].Key)) return static_cast<int>(i);
    }
    return -1;
  }

  bool wrongType(const jsonField& f, size_t from) {
    const bool isText = !std::holds_alternative<bool*>(f.Target);
    return fail("cannot read " + kindAt(from) + " into the " + (isText ? "text" : "boolean") +
                " field \"" + std::string(f.Key) + "\"");
  }

 public:
  // An array at the start of the input; each item's encoded text.
  bool readArray(std::vector<std::string>& items) {
    skipSpace();
    if (atEnd()) return fail("unexpected end of input");
    if (peek() != '[') {
      const size_t from = pos_;
      if (!skipValue()) return false;
      return fail("cannot read " + kindAt(from) + " into a list");
    }
    ++pos_;
    skipSpace();
    if (!atEnd() && peek() == ']') {
      ++pos_;
      return onlySpaceLeft();
    }
    for (;;) {
      skipSpace();
      const size_t from = pos_;
      if (!skipValue()) return false;
      items.emplace_back(in_.substr(from, pos_ - from));
      skipSpace();
      if (atEnd()) return fail("unexpected end of input");
      if (peek() == ']') {
        ++pos_;
        return onlySpaceLeft();
      }
      if (peek() != ',') return fail("expected ',' or ']'");
      ++pos_;
    }
  }

  // One value of any kind at the start of the input, written again into out
  // in the service's form: no white space, each string decoded and encoded
  // anew, numbers and literals as read, members in the order given.
  bool rewrite(std::string& out) {
    std::string open;  // '{' or '[' per open container
    std::string text;
    auto name = [&] {
      text.clear();
      if (!memberName(&text)) return false;
      appendJSONString(out, text);
      out += ':';
      return true;
    };
    for (;;) {
      skipSpace();
      if (atEnd()) return fail("unexpected end of input");
      const size_t from = pos_;
      switch (peek()) {
        case '{':
        case '[': {
          const char c = peek();
          const char close = c == '{' ? '}' : ']';
          out += c;
          ++pos_;
          skipSpace();
          if (!atEnd() && peek() == close) {
            out += close;
            ++pos_;
            break;
          }
          open += c;
          if (c == '{' && !name()) return false;
          continue;
        }
        case '"':
          text.clear();
          if (!string(&text)) return false;
          appendJSONString(out, text);
          break;
        case 't':
          if (!literal("true")) return false;
          out += "true";
          break;
        case 'f':
          if (!literal("false")) return false;
          out += "false";
          break;
        case 'n':
          if (!literal("null")) return false;
          out += "null";
          break;
        default:
          if (peek() != '-' && !isDigit(peek())) return fail("invalid character");
          if (!number()) return false;
          out.append(in_.data() + from, pos_ - from);
          break;
      }
      for (;;) {
        if (open.empty()) return onlySpaceLeft();
        skipSpace();
        if (atEnd()) return fail("unexpected end of input");
        const char c = peek();
        const char close = open.back() == '{' ? '}' : ']';
        if (c == close) {
          out += close;
          ++pos_;
          open.pop_back();
          continue;
        }
        if (c != ',') return fail("expected ',' or '" + std::string(1, close) + "'");
        out += ',';
        ++pos_;
        if (open.back() == '{' && !name()) return false;
        break;
      }
    }
  }

  // A string at the start of the input, decoded.
  bool readText(std::string& out) {
    skipSpace();
    if (atEnd()) return fail("unexpected end of input");
    if (peek() != '"') {
      const size_t from = pos_;
      if (!skipValue()) return false;
      return fail("cannot read " + kindAt(from) + " into a text");
    }
    return string(&out) && onlySpaceLeft();
  }

 private:

  // The value of a member that fills field i.
  bool fieldValue(size_t i) {
    const jsonField& f = fields_[i];
    const size_t from = pos_;
    const char c = peek();
    if (c == 'n') return literal("null");  // leaves the field as it was
    slot& s = slots_[i];
    if (std::holds_alternative<jsonRaw*>(f.Target)) {
      if (!skipValue()) return false;
      s.text = std::string(in_.substr(from, pos_ - from));
    } else if (std::holds_alternative<jsonTextList*>(f.Target)) {
      if (!textList(s.list)) return false;
    } else if (std::holds_alternative<std::string*>(f.Target)) {
      if (c != '"') return skipValue() && wrongType(f, from);
      std::string text;
      if (!string(&text)) return false;
      s.text = std::move(text);
    } else {
      if (c == 't') {
        if (!literal("true")) return false;
        s.flag = true;
      } else if (c == 'f') {
        if (!literal("false")) return false;
        s.flag = false;
      } else {
        return skipValue() && wrongType(f, from);
      }
    }
    s.set = true;
    return true;
  }

  // Any well-formed value into a text list: an array of strings fills
  // Items, anything else only marks it Bad.
  bool textList(jsonTextList& list) {
    const size_t from = pos_;
    if (!skipValue()) return false;
    const size_t end = pos_;
    list = jsonTextList{true, false, {}};
    if (in_[from] != '[') {
      list.Bad = true;
      return true;
    }
    // Known to be well-formed: read it again, strings only.
    pos_ = from + 1;
    skipSpace();
    while (peek() != ']') {
      if (peek() != '"') {
        list.Bad = true;
        list.Items.clear();
        break;
      }
      std::string item;
      if (!string(&item)) return false;
      list.Items.push_back(std::move(item));
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        skipSpace();
      }
    }
    pos_ = end;
    return true;
  }

  bool readObject() {
    ++pos_;  // the opening brace
    skipSpace();
    if (!atEnd() && peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      name_.clear();
      if (!memberName(&name_)) return false;
      const int i = fieldFor(name_);
      if (i < 0 && unknown_ == unknownMembers::reject) return fail("unknown member \"" + name_ + "\"");
      skipSpace();
      if (atEnd()) return fail("unexpected end of input");
      if (!(i < 0 ? skipValue() : fieldValue(static_cast<size_t>(i)))) return false;
      skipSpace();
      if (atEnd()) return fail("unexpected end of input");
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return fail("expected ',' or '}'");
      ++pos_;
    }
  }

  std::string_view in_;
  std::span<const jsonField> fields_;
  unknownMembers unknown_;
  slot* slots_;
  size_t pos_ = 0;
  std::string name_;
  std::string err_;
  size_t errAt_ = 0;
};

}  // namespace

error readJSONArray(std::string_view input, std::vector<std::string>& items) {
  reader r(input, {}, unknownMembers::reject, nullptr);
  std::vector<std::string> read;
  if (!r.readArray(read)) return r.err();
  items = std::move(read);
  return {};
}

error readJSONText(std::string_view input, std::string& out) {
  reader r(input, {}, unknownMembers::reject, nullptr);
  std::string text;
  if (!r.readText(text)) return r.err();
  out = std::move(text);
  return {};
}

error rewriteJSON(std::string_view input, std::string& out) {
  reader r(input, {}, unknownMembers::reject, nullptr);
  std::string written;
  if (!r.rewrite(written)) return r.err();
  out += written;
  return {};
}

error readJSONRecord(std::string_view input, std::span<const jsonField> fields,
                     unknownMembers unknown, afterValue after) {
  // Records have a handful of fields; more spill to the heap.
  std::array<slot, 8> local;
  std::vector<slot> spill;
  slot* slots = local.data();
  if (fields.size() > local.size()) {
    spill.resize(fields.size());
    slots = spill.data();
  }
  reader r(input, fields, unknown, slots);
  bool isNull = false;
  if (!r.readTop(isNull)) return r.err();
  // Whatever follows is not read unless only white space may follow.
  if (after == afterValue::onlySpace && !r.onlySpaceLeft()) return r.err();
  if (isNull) return {};
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!slots[i].set) continue;
    if (auto* s = std::get_if<std::string*>(&fields[i].Target)) {
      **s = std::move(slots[i].text);
    } else if (auto* raw = std::get_if<jsonRaw*>(&fields[i].Target)) {
      (*raw)->Text = std::move(slots[i].text);
    } else if (auto* l = std::get_if<jsonTextList*>(&fields[i].Target)) {
      **l = std::move(slots[i].list);
    } else {
      *std::get<bool*>(fields[i].Target) = slots[i].flag;
    }
  }
  return {};
}

}  // namespace noctwake
