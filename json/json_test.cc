/*
 * Checks the JSON writer from small pieces to whole values: string escaping against a table, then
 * against random input, then objects and maps built from encoded parts. The tables give exact
 * output, while the random rounds use the nlohmann parser as an outside judge and compare its
 * result with what the two local helpers build. Tables start from output that already holds text,
 * so a function that overwrote its target instead of appending would fail.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace noctwake {
namespace {

using namespace std::string_literals;  // "\0"s keeps an embedded NUL

struct stringCase {
  const char* name;
  // A std::string rather than a C string, so a case can hold a NUL in the middle and its length
  // still counts the bytes after it.
  std::string in;
  std::string want;  // without the quotes
};

TEST(AppendJSONString, Escapes) {
  const stringCase cases[] = {
      {"empty", "", ""},
      {"plain ASCII", "rtc0 07:30", "rtc0 07:30"},
      {"quote and backslash", "a\"b\\c", R"(a\"b\\c)"},
      {"line feed, return, tab", "a\nb\rc\td", R"(a\nb\rc\td)"},
      {"NUL", "a\0b"s, R"(a\u0000b)"},
      {"other control characters", "\x01\x08\x0b\x0c\x1b\x1f",
       R"(\u0001\u0008\u000b\u000c\u001b\u001f)"},
      {"space and DEL stay", " \x7f", " \x7f"},
      {"markup characters", "<a href=x>&amp;</a>",
       R"(\u003ca href=x\u003e\u0026amp;\u003c/a\u003e)"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"(a\u2028b\u2029c)"},
      {"neighbours of the separators stay", "\u2027\u202a", "\u2027\u202a"},
      {"Chinese", "确认定时开关机：完成", "确认定时开关机：完成"},
      {"two-byte bounds", "\u0080\u07ff", "\u0080\u07ff"},
      {"three-byte bounds", "\u0800\ud7ff\ue000\uffff", "\u0800\ud7ff\ue000\uffff"},
      {"four-byte bounds", "\U00010000\U0001F600\U0010FFFF", "\U00010000\U0001F600\U0010FFFF"},
      // Each byte of an ill-formed sequence becomes one replacement.
      {"stray continuation bytes",
       "a\x80\xbf"
       "b",
       R"(a\ufffd\ufffdb)"},
      {"C0 and C1 overlong two-byte forms", "\xc0\x80\xc1\xbf", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"overlong three-byte form", "\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},
      {"overlong four-byte form", "\xf0\x8f\xbf\xbf", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"high surrogate U+D800", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"low surrogate U+DFFF", "\xed\xbf\xbf", R"(\ufffd\ufffd\ufffd)"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"lead bytes F5 to FF", "\xf5\xf8\xfe\xff", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"truncated at the end", "\xe4\xb8", R"(\ufffd\ufffd)"},
      {"truncated before ASCII", "\xf0\x9f\x98x", R"(\ufffd\ufffd\ufffdx)"},
      {"truncated before a valid character", "\xc3\xc3\xa9", "\\ufffd\u00e9"},
      {"truncated before a quote", "\xe4\"", R"(\ufffd\")"},
      {"valid around invalid", "开\xff关", "开\\ufffd关"},
  };
  for (const auto& c : cases) {
    std::string out = "prefix";
    appendJSONString(out, c.in);
    EXPECT_EQ(out, "prefix\"" + c.want + "\"") << c.name;
    // The returning form must give the same quoted text, without the prefix.
    EXPECT_EQ(jsonString(c.in), "\"" + c.want + "\"") << c.name;
  }
}

// UTF-8 for a code point, written here independently of the writer.
std::string utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // The lead byte takes the bits above the low six: U+00E9 gives C0 | 3 = C3, then 80 | 29 = A9.
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    // U+1F600 becomes F0 9F 98 80. The largest code point, U+10FFFF, shifts down to 4 and so gives
    // the lead byte F4.
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// The encoded string with each \ufffd escape turned into the character itself.
std::string withPlainReplacements(const std::string& encoded) {
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '\\') {
      out += encoded[i];
    } else if (encoded.compare(i, 6, "\\ufffd") == 0) {
      out += "\uFFFD";
      // Skips five of the escape's six characters; the loop's own increment takes the sixth.
      i += 5;
    } else {
      out += encoded.substr(i, 2);  // any other escape, kept whole
      ++i;
    }
  }
  return out;
}

// Whatever bytes an error text carries, the output must be JSON that a strict
// parser reads back; well-formed text must come back unchanged.
TEST(AppendJSONString, ArbitraryBytesGiveValidJSON) {
  // The fixed seed gives the same inputs on each run, so a failure can be repeated.
  std::mt19937 rng(20240601);
  // Bytes near the interesting boundaries are drawn more often.
  const unsigned char special[] = {0x00, 0x1f, '"',  '\\', '<',  '>',  '&',  0x7f, 0x80, 0xbf,
                                   0xc0, 0xc2, 0xdf, 0xe0, 0xe2, 0xed, 0xef, 0xf0, 0xf4, 0xff};
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    // Lengths run from 0 to 23, so the empty string is drawn too.
    const int len = static_cast<int>(rng() % 24);
    for (int i = 0; i < len; ++i) {
      in += static_cast<char>(rng() % 2 ? special[rng() % sizeof special] : rng() % 256);
    }
    const std::string out = jsonString(in);
    // With exceptions off, a parse error yields a discarded value, which is no string, and the
    // next check reports it together with the output.
    const auto parsed = nlohmann::json::parse(out, nullptr, /*allow_exceptions=*/false);
    // Must stop the test here, since get<std::string>() below throws on a value of another type.
    ASSERT_TRUE(parsed.is_string()) << "input bytes of length " << in.size() << ": " << out;
    // The decoded text is well-formed: written again, it comes out the same
    // except that the replacement characters are now plain text.
    EXPECT_EQ(jsonString(parsed.get<std::string>()), withPlainReplacements(out));
    for (const char c : out) {
      // The cast is needed where char is signed: bytes from 0x80 up would be negative there and
      // fail the comparison with 0x20.
      EXPECT_TRUE(c != '<' && c != '>' && c != '&' && static_cast<unsigned char>(c) >= 0x20) << out;
    }
  }
  // These rounds feed only well-formed text, so the parsed value can be compared with the input
  // itself, with no allowance for replacements.
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    const int len = static_cast<int>(rng() % 12);
    for (int i = 0; i < len; ++i) {
      char32_t cp;
      do {
        // Three draws in four stay below U+3000, which keeps one- and two-byte characters
        // frequent; the rest span the whole range. Surrogates are drawn again, because their
        // encoding is ill-formed and would come back as replacements.
        cp = rng() % 4 ? rng() % 0x3000 : rng() % 0x110000;
      } while (cp >= 0xD800 && cp <= 0xDFFF);
      in += utf8(cp);
    }
    const auto parsed = nlohmann::json::parse(jsonString(in), nullptr, false);
    ASSERT_TRUE(parsed.is_string());
    EXPECT_EQ(parsed.get<std::string>(), in);
  }
}

// The cases chain calls on one object. Omitted empty fields stand both first and last in one case,
// which would show a stray comma on either side of the field that is kept.
TEST(JSONObject, FieldsInOrderAdded) {
  struct objectCase {
    const char* name;
    std::function<void(jsonObject&)> build;
    std::string want;
  };
  const objectCase cases[] = {
      {"no fields", [](jsonObject&) {}, "{}"},
      {"order as added, not sorted",
       [](jsonObject& o) { o.text("zeta", "1").boolean("alpha", true).text("mid", "x"); },
       R"({"zeta":"1","alpha":true,"mid":"x"})"},
      {"empty text kept by text",
       [](jsonObject& o) { o.text("rtc", "").boolean("enabled", false); },
       R"({"rtc":"","enabled":false})"},
      {"empty text left out by textOmitEmpty",
       [](jsonObject& o) { o.textOmitEmpty("first", "").text("a", "b").textOmitEmpty("last", ""); },
       R"({"a":"b"})"},
      {"non-empty text kept by textOmitEmpty",
       [](jsonObject& o) { o.textOmitEmpty("message", "出错了").boolean("alarmSet", false); },
       R"({"message":"出错了","alarmSet":false})"},
      {"raw values", [](jsonObject& o) { o.raw("list", "[1,2]").raw("obj", R"({"a":null})"); },
       R"({"list":[1,2],"obj":{"a":null}})"},
      {"keys and texts escaped", [](jsonObject& o) { o.text("a<b", "x\ny"); },
       R"({"a\u003cb":"x\ny"})"},
  };
  for (const auto& c : cases) {
    // Stands for an enclosing array already begun, which the object must leave in place.
    std::string out = "[";
    jsonObject o(out);
    c.build(o);
    // The text is compared only after this call, also for the object without fields.
    o.close();
    EXPECT_EQ(out, "[" + c.want) << c.name;
  }
}

// Keys compare as unsigned bytes: B (42), Z (5A), _ (5F), a (61). Compared as signed values, C3
// and E6 would be negative and come before z.
TEST(AppendJSONMap, KeysInAscendingByteOrder) {
  struct mapCase {
    const char* name;
    // A vector of pairs keeps the insertion order under the case's control, so sorted output must
    // come from the map or its writer. Values are JSON already encoded, hence the quotes inside
    // them.
    std::vector<std::pair<std::string, std::string>> added;  // in this order
    std::string want;
  };
  const mapCase cases[] = {
      {"empty", {}, "{}"},
      {"added out of order",
       {{"wakeAt", R"("w")"}, {"offAt", R"("o")"}},
       R"({"offAt":"o","wakeAt":"w"})"},
      {"capitals before lower case, prefix first",
       {{"ab", "1"}, {"a", "2"}, {"B", "3"}, {"Z", "4"}, {"_", "5"}},
       R"({"B":3,"Z":4,"_":5,"a":2,"ab":1})"},
      // UTF-8 lead bytes are above every ASCII byte; "é" (C3 A9) < "时" (E6 97 B6).
      {"non-ASCII keys after ASCII",
       {{"时", "1"}, {"é", "2"}, {"z", "3"}, {"\x7f", "4"}},
       "{\"z\":3,\"\x7f\":4,\"é\":2,\"时\":1}"},
      {"nested encoded values kept",
       {{"schedule", R"({"b":1,"a":2})"}, {"now", R"("2026-01-01T00:00:00Z")"}},
       R"({"now":"2026-01-01T00:00:00Z","schedule":{"b":1,"a":2}})"},
      {"keys escaped", {{"&", "true"}, {"\n", "false"}}, R"({"\n":false,"\u0026":true})"},
  };
  for (const auto& c : cases) {
    jsonMap m;
    // No case repeats a key, so the outcome does not depend on how emplace treats duplicates.
    for (const auto& [k, v] : c.added) m.emplace(k, v);
    std::string out = "x";
    appendJSON(out, m);
    EXPECT_EQ(out, "x" + c.want) << c.name;
  }
}

}  // namespace
}  // namespace noctwake
