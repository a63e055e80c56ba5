// Arbitrary bytes as error texts, map keys and record fields through the
// JSON writer: the output is always valid JSON in the service's form, and
// reads back as the input with each invalid UTF-8 byte replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "json/json.h"
#include "fuzz/fuzz_support.h"
#include "service/reply.h"

namespace noctwake {
namespace {

// What the form leaves out of JSON text: raw control bytes, "<", ">", "&",
// U+2028 and U+2029.
void checkForm(std::string_view json) {
  for (unsigned char c : json) {
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', "raw byte 0x%02x in %.*s", c,
               static_cast<int>(json.size()), json.data());
  }
  FUZZ_CHECK(json.find("\xE2\x80\xA8") == std::string_view::npos && json.find("\xE2\x80\xA9") == std::string_view::npos,
             "raw line separator");
  FUZZ_CHECK(validUTF8(json), "invalid UTF-8 written");
}

nlohmann::json parse(std::string_view json) {
  FUZZ_CHECK(nlohmann::json::accept(json), "invalid JSON: %.*s", static_cast<int>(json.size()), json.data());
  return nlohmann::json::parse(json);
}

}  // namespace
}  // namespace noctwake

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace noctwake;
  std::string_view text = asText(data, size);
  const std::string want = replaceInvalidUTF8(text);
  FUZZ_CHECK(validUTF8(text) == (want == text), "reference replacement");

  // The error reply.
  reply r;
  writeError(r, newError(std::string(text)), 500);
  FUZZ_CHECK(r.Status == 500 && !r.Body.empty() && r.Body.back() == '\n', "error reply %s", r.Body.c_str());
  std::string_view body(r.Body.data(), r.Body.size() - 1);
  checkForm(body);
  nlohmann::json v = parse(body);
  FUZZ_CHECK(v.is_object() && v.size() == 1 && v["error"].is_string() && v["error"].get<std::string>() == want,
             "error text does not read back");

  // A map keyed by halves of the input, and a record with it as a field.
  size_t half = size / 2;
  jsonMap map{{std::string(text.substr(0, half)), jsonString(text.substr(half))},
              {std::string(text.substr(half)), "true"}};
  std::string out;
  appendJSON(out, map);
  checkForm(out);
  v = parse(out);
  // Keys that collide once replaced, or are equal, make one member.
  FUZZ_CHECK(v.is_object() && v.size() >= 1 && v.size() <= 2, "map of %zu members", v.size());
  std::string first = replaceInvalidUTF8(text.substr(0, half));
  std::string second = replaceInvalidUTF8(text.substr(half));
  FUZZ_CHECK(v.contains(first) && v.contains(second), "map keys do not read back");
  if (first != second) FUZZ_CHECK(v[first] == nlohmann::json(second), "map value does not read back");

  out.clear();
  const bool odd = size % 2 == 1;
  jsonObject(out).text("a", text).textOmitEmpty("b", text).boolean("c", odd).raw("d", "null").close();
  checkForm(out);
  FUZZ_CHECK(nlohmann::ordered_json::accept(out), "invalid JSON: %s", out.c_str());
  auto record = nlohmann::ordered_json::parse(out);
  std::string keys;
  for (const auto& [k, value] : record.items()) keys += k;
  FUZZ_CHECK(keys == (text.empty() ? "acd" : "abcd"), "fields %s in %s", keys.c_str(), out.c_str());
  FUZZ_CHECK(record["a"] == want && (text.empty() || record["b"] == want) && record["c"] == odd && record["d"].is_null(),
             "record does not read back: %s", out.c_str());
  return 0;
}
