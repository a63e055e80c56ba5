// A reference for readJSONRecord, built apart from it: the text is first
// made into JSON that nlohmann/json takes (each byte outside well-formed
// UTF-8 becomes U+FFFD, each \u escape of an unpaired surrogate becomes
// \ufffd), then read with nlohmann's SAX parser under the record rules.
#ifndef NOCTWAKE_FUZZ_JSON_REFERENCE_H_
#define NOCTWAKE_FUZZ_JSON_REFERENCE_H_

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/fuzz_support.h"
#include "json/json_read.h"

namespace noctwake {

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at s[i], or -1.
inline long escapeAt(std::string_view s, size_t i) {
  if (s.size() < i + 6 || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexDigit(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// The text with odd bytes and unpaired surrogate escapes replaced. Escapes
// only occur in strings, and a backslash elsewhere fails either way.
inline std::string referenceText(std::string_view input) {
  const std::string valid = replaceInvalidUTF8(input);
  std::string out;
  for (size_t i = 0; i < valid.size();) {
    if (valid[i] != '\\' || i + 1 >= valid.size()) {
      out += valid[i++];
      continue;
    }
    const long u = escapeAt(valid, i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      const long low = escapeAt(valid, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        out.append(valid, i, 12);
        i += 12;
        continue;
      }
    }
    if (u >= 0xD800 && u <= 0xDFFF) {
      out += "\\ufffd";
      i += 6;
      continue;
    }
    out.append(valid, i, 2);  // any other escape, kept whole
    i += 2;
  }
  return out;
}

// Simple case folding onto an ASCII key: ASCII letters, U+212A for k, U+017F for s.
inline bool referenceFold(std::string_view name, std::string_view key) {
  std::string folded;
  for (size_t i = 0; i < name.size();) {
    if (name.substr(i, 3) == "\xE2\x84\xAA") {
      folded += 'k';
      i += 3;
    } else if (name.substr(i, 2) == "\xC5\xBF") {
      folded += 's';
      i += 2;
    } else {
      const char c = name[i++];
      folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  std::string k(key);
  for (char& c : k) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  return folded == k;
}

struct referenceField {
  std::string_view Key;
  bool IsText;
  bool AnyValue = false;  // a text list: takes any value; its value is not kept
};

struct referenceResult {
  bool Ok = false;
  bool Comparable = true;  // false where nlohmann cannot judge (a number beyond a double)
  std::vector<std::optional<std::variant<std::string, bool>>> Values;
};

struct referenceSax {
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  const std::vector<referenceField>& fields;
  unknownMembers unknown;
  referenceResult& res;
  int depth = 0;
  int member = -1;

  bool value(bool isString, bool isBool, bool isNull, std::string* s, bool b) {
    if (depth == 0) return isNull;
    if (depth > 1 || member < 0 || isNull) return true;
    const referenceField& f = fields[static_cast<size_t>(member)];
    if (f.AnyValue) return true;
    if (f.IsText ? !isString : !isBool) return false;
    if (f.IsText) {
      res.Values[static_cast<size_t>(member)] = *s;
    } else {
      res.Values[static_cast<size_t>(member)] = b;
    }
    return true;
  }
  bool null() { return value(false, false, true, nullptr, false); }
  bool boolean(bool v) { return value(false, true, false, nullptr, v); }
  bool number_integer(number_integer_t) { return value(false, false, false, nullptr, false); }
  bool number_unsigned(number_unsigned_t) { return value(false, false, false, nullptr, false); }
  bool number_float(number_float_t, const string_t&) { return value(false, false, false, nullptr, false); }
  bool string(string_t& v) { return value(true, false, false, &v, false); }
  bool binary(binary_t&) { return false; }
  bool open(bool object) {
    if (depth == 0 && !object) return false;
    if (depth == 1 && member >= 0 && !fields[static_cast<size_t>(member)].AnyValue) return false;
    ++depth;
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return --depth, true; }
  bool end_array() { return --depth, true; }
  bool key(string_t& name) {
    if (depth != 1) return true;
    member = -1;
    for (size_t i = 0; i < fields.size() && member < 0; ++i) {
      if (fields[i].Key == name) member = static_cast<int>(i);
    }
    for (size_t i = 0; i < fields.size() && member < 0; ++i) {
      if (referenceFold(name, fields[i].Key)) member = static_cast<int>(i);
    }
    return member >= 0 || unknown == unknownMembers::skip;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    if (ex.id == 406) res.Comparable = false;  // number overflow
    return false;
  }
};

// What readJSONRecord must give for input, by the reference.
inline referenceResult referenceRead(std::string_view input, const std::vector<referenceField>& fields,
                                     unknownMembers unknown, afterValue after) {
  referenceResult res;
  res.Values.resize(fields.size());
  // nlohmann skips a leading byte order mark and stops at a NUL byte; the
  // reader refuses both, and so the reference leaves such input alone.
  if (input.substr(0, 3) == "\xEF\xBB\xBF" || input.find('\0') != std::string_view::npos) {
    res.Comparable = false;
    return res;
  }
  const std::string text = referenceText(input);
  referenceSax sax{fields, unknown, res};
  res.Ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json,
                                     after == afterValue::onlySpace);
  if (!res.Ok) res.Values.assign(fields.size(), std::nullopt);
  return res;
}

}  // namespace noctwake

#endif  // NOCTWAKE_FUZZ_JSON_REFERENCE_H_
