#include "json/json.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "json/utf8.h"

namespace noctwake {

namespace {

// Printable ASCII that goes out as it is. "<", ">" and "&" are escaped so a
// reply can never be taken for markup when a browser sniffs it.
constexpr std::array<bool, 256> makeSafeTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}
constexpr std::array<bool, 256> kSafe = makeSafeTable();

void appendASCIIEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(esc, sizeof esc);
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n && kSafe[p[i]]) ++i;
  if (i == n) {  // nearly every key and value: one copy, quotes included
    const size_t at = out.size();
    out.resize(at + n + 2);
    char* d = out.data() + at;
    d[0] = '"';
    if (n != 0) std::memcpy(d + 1, s.data(), n);  // an empty view may hold no pointer
    d[n + 1] = '"';
    return;
  }
  out.push_back('"');
  size_t start = 0;  // first byte not yet copied
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < n) {
    if (kSafe[p[i]]) {  // the common case: part of the run copied at once
      ++i;
      continue;
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      flush();
      appendASCIIEscape(out, c);
      start = ++i;
      continue;
    }
    const size_t len = utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      flush();
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end a line in JavaScript source.
    if (len == 3 && c == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      flush();
      out += p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029";
      start = i += 3;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}

jsonObject::jsonObject(std::string& out) : out_(out) { out_.push_back('{'); }

std::string& jsonObject::value(std::string_view k) {
  if (!first_) out_ += ',';
  first_ = false;
  appendJSONString(out_, k);
  out_ += ':';
  return out_;
}

jsonObject& jsonObject::text(std::string_view k, std::string_view value) {
  appendJSONString(this->value(k), value);
  return *this;
}

jsonObject& jsonObject::textOmitEmpty(std::string_view k, std::string_view value) {
  if (value.empty()) return *this;
  return text(k, value);
}

jsonObject& jsonObject::boolean(std::string_view k, bool value) {
  this->value(k) += value ? "true" : "false";
  return *this;
}

jsonObject& jsonObject::raw(std::string_view k, std::string_view encoded) {
  value(k) += encoded;
  return *this;
}

void jsonObject::close() { out_.push_back('}'); }

void appendJSON(std::string& out, const jsonMap& map) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out.push_back(',');
    first = false;
    appendJSONString(out, k);
    out.push_back(':');
    out += v;
  }
  out.push_back('}');
}

}  // namespace noctwake
