// The service's JSON writing form: compact; map keys in ascending byte order;
// record fields in declaration order; "<", ">", "&", U+2028 and U+2029
// escaped; each byte of invalid UTF-8 written as \ufffd; other text plain UTF-8.
#ifndef NOCTWAKE_JSON_JSON_H_
#define NOCTWAKE_JSON_JSON_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace noctwake {

// Appends s as a JSON string, quotes included.
void appendJSONString(std::string& out, std::string_view s);

// Writes one record's fields in the order they are added.
class jsonObject {
 public:
  explicit jsonObject(std::string& out);  // writes "{"
  jsonObject& text(std::string_view key, std::string_view value);
  jsonObject& textOmitEmpty(std::string_view key, std::string_view value);
  jsonObject& boolean(std::string_view key, bool value);
  jsonObject& raw(std::string_view key, std::string_view encoded);  // an encoded JSON value
  // Writes the key; the caller appends the member's encoded value to the
  // returned string before adding the next member.
  std::string& value(std::string_view key);
  void close();  // writes "}"

 private:
  std::string& out_;
  bool first_ = true;
};

// A map value: key to already encoded JSON. std::string compares bytes as
// unsigned, which is the ascending byte order the form asks for.
using jsonMap = std::map<std::string, std::string, std::less<>>;

// Appends the map as one compact object, keys in ascending byte order.
void appendJSON(std::string& out, const jsonMap& map);

// The encoded JSON string for s.
std::string jsonString(std::string_view s);

}  // namespace noctwake

#endif  // NOCTWAKE_JSON_JSON_H_
