#include "json/json_read.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace noctwake {

namespace {

using json = nlohmann::json;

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

const char* kindName(json::value_t t) {
  switch (t) {
    case json::value_t::string: return "a string";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::null: return "null";
    default: return "a number";
  }
}

// The SAX handler. Values are collected and stored in the fields only once
// the whole value has been read, so a failed read leaves the record alone.
struct recordReader {
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  std::span<const jsonField> fields;
  unknownMembers unknown;

  // Open arrays and objects; 1 inside the top-level object. Any value seen at
  // depth 1 is the value of the member named by the last key.
  int depth = 0;
  bool sawObject = false;
  std::optional<size_t> member;  // the field the current member fills, if any
  std::vector<std::optional<std::variant<std::string, bool>>> values;
  error err;

  recordReader(std::span<const jsonField> f, unknownMembers u)
      : fields(f), unknown(u), values(f.size()) {}

  bool fail(std::string text) {
    if (!err) err = newError(std::move(text));
    return false;
  }

  // A scalar value; false stops the parse.
  bool scalar(json::value_t kind, std::string* s, bool b) {
    if (depth == 0) {
      if (kind == json::value_t::null) return true;  // leaves the record as it was
      return fail(std::string("json: cannot read ") + kindName(kind) + " into a record");
    }
    if (depth > 1 || !member || kind == json::value_t::null) return true;
    const jsonField& f = fields[*member];
    if (std::holds_alternative<std::string*>(f.Target)) {
      if (kind != json::value_t::string) return wrongType(kind, f);
      values[*member] = std::move(*s);
    } else {
      if (kind != json::value_t::boolean) return wrongType(kind, f);
      values[*member] = b;
    }
    return true;
  }

  bool wrongType(json::value_t kind, const jsonField& f) {
    const bool isText = std::holds_alternative<std::string*>(f.Target);
    return fail(std::string("json: cannot read ") + kindName(kind) + " into the " +
                (isText ? "text" : "boolean") + " field \"" + std::string(f.Key) + "\"");
  }

  bool open(json::value_t kind) {
    if (depth == 0) {
      if (kind != json::value_t::object) {
        return fail(std::string("json: cannot read ") + kindName(kind) + " into a record");
      }
      sawObject = true;
    } else if (depth == 1 && member) {
      return wrongType(kind, fields[*member]);
    }
    ++depth;
    return true;
  }

  bool null() { return scalar(json::value_t::null, nullptr, false); }
  bool boolean(bool v) { return scalar(json::value_t::boolean, nullptr, v); }
  bool number_integer(number_integer_t) {
    return scalar(json::value_t::number_integer, nullptr, false);
  }
  bool number_unsigned(number_unsigned_t) {
    return scalar(json::value_t::number_unsigned, nullptr, false);
  }
  bool number_float(number_float_t, const string_t&) {
    return scalar(json::value_t::number_float, nullptr, false);
  }
  bool string(string_t& v) { return scalar(json::value_t::string, &v, false); }
  bool binary(binary_t&) { return fail("json: unexpected binary value"); }  // never from text input
  bool start_object(std::size_t) { return open(json::value_t::object); }
  bool start_array(std::size_t) { return open(json::value_t::array); }
  bool end_object() {
    --depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }

  bool key(string_t& name) {
    if (depth != 1) return true;  // inside a skipped value
    member.reset();
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].Key == name) {
        member = i;
        return true;
      }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (equalFoldASCIIKey(name, fields[i].Key)) {
        member = i;
        return true;
      }
    }
    if (unknown == unknownMembers::reject) return fail("json: unknown member \"" + name + "\"");
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // what() reads "[json.exception.parse_error.101] parse error at line 1, ...".
    std::string_view what = ex.what();
    if (auto end = what.find("] "); !what.empty() && what[0] == '[' && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    return fail("json: " + std::string(what));
  }
};

}  // namespace

error readJSONRecord(std::string_view input, std::span<const jsonField> fields,
                     unknownMembers unknown, afterValue after) {
  // The parser would skip a leading byte order mark; it is not JSON white space.
  if (input.substr(0, 3) == "\xEF\xBB\xBF") {
    return newError("json: invalid character at byte 1: a byte order mark");
  }
  // The parser takes a NUL byte for the end of the input. No JSON text holds
  // one, and after the value only white space may follow.
  if (after == afterValue::onlySpace && input.find('\0') != input.npos) {
    return newError("json: invalid character: a NUL byte");
  }
  recordReader reader(fields, unknown);
  // Strict: the parser reads on after the value and accepts only white space
  // up to the end. Non-strict: it returns at the value's last byte (the
  // closing brace, or the final l of null) and never reads further.
  const bool strict = after == afterValue::onlySpace;
  const bool ok =
      json::sax_parse(input.begin(), input.end(), &reader, json::input_format_t::json, strict);
  if (!ok) return reader.err ? reader.err : newError("json: invalid value");
  if (!reader.sawObject) return {};  // a top-level null
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!reader.values[i]) continue;
    if (auto* s = std::get_if<std::string*>(&fields[i].Target)) {
      **s = std::move(std::get<std::string>(*reader.values[i]));
    } else {
      *std::get<bool*>(fields[i].Target) = std::get<bool>(*reader.values[i]);
    }
  }
  return {};
}

}  // namespace noctwake
