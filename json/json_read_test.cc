/*
 * Feeds the JSON readers and the rewriter tables of inputs, then compares both the error state and
 * what was written to the target. Most record tests go through readInto, which ties the four
 * fields of a record to their keys; the raw and text list tests build field lists of their own.
 * Targets start from a known value, so a field that should have been left alone, or a failed read
 * that wrote something, shows up as a difference. The table a case sits in decides which options
 * it runs under. The tests share nothing but constant tables and helpers, so their order does not
 * matter.
 */
#include "json/json_read.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace noctwake {
namespace {

using namespace std::string_literals;  // "\0"s keeps an embedded NUL

// A record with text and boolean fields; "status" carries an s, "wakeTime" a k.
struct record {
  // The tables fill a record by position, as in {"rtc1", "07:30", "x", true}. Swapping two of the
  // text fields would still compile and would silently move the expected values to the wrong
  // field.
  std::string RTC;
  std::string WakeTime;
  std::string Status;
  bool Enabled = false;
  // Being defaulted, this compares a newly added field without further work. PrintTo and the field
  // list in readInto do not follow by themselves and need the new field added by hand.
  bool operator==(const record&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when an EXPECT_EQ on records fails, so it has
// to stay in the namespace of record. Without it the failure message would show raw bytes instead
// of the fields.
void PrintTo(const record& r, std::ostream* os) {
  *os << "{RTC=\"" << r.RTC << "\" WakeTime=\"" << r.WakeTime << "\" Status=\"" << r.Status
      << "\" Enabled=" << r.Enabled << "}";
}

// Every case starts from this record, so "left as it was" is visible.
const record kStart{"r0", "w0", "s0", false};

// Builds the expected record from kStart with one field changed, as do the three helpers after it.
// The other fields keep their starting values, so a read that also touches a neighbouring field
// fails the comparison.
record withRTC(std::string v) {
  record r = kStart;
  r.RTC = std::move(v);
  return r;
}
record withWake(std::string v) {
  record r = kStart;
  r.WakeTime = std::move(v);
  return r;
}
record withStatus(std::string v) {
  record r = kStart;
  r.Status = std::move(v);
  return r;
}
record withEnabled(bool v) {
  record r = kStart;
  r.Enabled = v;
  return r;
}

// One input with its expected outcome. The options are not part of the case; the test that runs
// the table picks them.
struct readCase {
  const char* name;
  // A std::string and not a char pointer, because some inputs hold a NUL byte. Together with the s
  // suffix on the literal, "\0{}"s stays three bytes long; as a plain C string it would end before
  // the first brace and test empty input instead.
  std::string input;
  bool wantErr;
  record want;  // checked on success; on failure the record must be kStart
};

// Runs one read with the fields every record case uses. The list holds pointers into r, so the
// values land in the caller's record, which has to outlive the call.
error readInto(record& r, std::string_view input, unknownMembers unknown, afterValue after) {
  // The type of each pointer picks the alternative of Target: the three std::string pointers make
  // text fields, the bool pointer a boolean field. That choice is what makes {"enabled":1} and
  // {"rtc":true} type errors.
  const jsonField fields[] = {
      {"rtc", &r.RTC},
      {"wakeTime", &r.WakeTime},
      {"status", &r.Status},
      {"enabled", &r.Enabled},
  };
  return readJSONRecord(input, fields, unknown, after);
}

// Reads each case of the range into a fresh copy of kStart, so no case sees what an earlier one
// wrote. Expectations are non-fatal, so one failing case does not hide the ones after it.
void runCases(const readCase* begin, const readCase* end, unknownMembers unknown,
              afterValue after) {
  for (const readCase* c = begin; c != end; ++c) {
    record r = kStart;
    const error err = readInto(r, c->input, unknown, after);
    EXPECT_EQ(static_cast<bool>(err), c->wantErr) << c->name << ": " << err.text();
    if (err) {
      // A failure must also carry some text; the wording itself is not checked here.
      EXPECT_FALSE(err.text().empty()) << c->name;
      // A read is all or nothing. In {"rtc":"a","wakeTime":7} the first member is good, yet after
      // the error on the second RTC must still be "r0". A reader that stored each value as soon as
      // it met it would fail here. The want of a failing case is never looked at, which is why
      // those cases give {}.
      EXPECT_EQ(r, kStart) << c->name << ": a failed read changed the record";
    } else {
      EXPECT_EQ(r, c->want) << c->name;
    }
  }
}

// Rules that hold whatever the options.
const readCase kCommonCases[] = {
    {"exact keys",
     R"({"rtc":"rtc1","wakeTime":"07:30","status":"x","enabled":true})",
     false,
     {"rtc1", "07:30", "x", true}},
    {"no members", "{}", false, kStart},
    {"white space before and inside",
     " \t\r\n{ \"rtc\" : \"a\" , \"enabled\" :\ttrue }",
     false,
     {"a", "w0", "s0", true}},
    {"escaped key matches", R"({"\u0072tc":"a"})", false, withRTC("a")},
    {"escapes in values decoded", R"({"rtc":"a\"\\\/\n\u00e9\ud83d\ude00"})", false,
     withRTC("a\"\\/\n\u00e9\U0001F600")},
    {"Chinese value", R"({"status":"确认定时开关机"})", false, withStatus("确认定时开关机")},
    // Case folding.
    {"upper case", R"({"RTC":"a"})", false, withRTC("a")},
    {"mixed case", R"({"wAKEtIME":"b"})", false, withWake("b")},
    {"capitalised", R"({"Enabled":true})", false, withEnabled(true)},
    {"KELVIN SIGN for k", "{\"wa\u212Aetime\":\"b\"}", false, withWake("b")},
    {"KELVIN SIGN escaped", R"({"WA\u212AETIME":"b"})", false, withWake("b")},
    {"LONG S for s", "{\"\u017Ftatu\u017F\":\"x\"}", false, withStatus("x")},
    {"LONG S escaped", R"({"STATU\u017F":"x"})", false, withStatus("x")},
    // Null leaves the field alone.
    {"null text", R"({"rtc":null})", false, kStart},
    {"null boolean", R"({"enabled":null})", false, kStart},
    {"null among values", R"({"rtc":null,"wakeTime":"b"})", false, withWake("b")},
    // Repeated names: the later non-null value wins.
    {"repeated name", R"({"rtc":"a","rtc":"b"})", false, withRTC("b")},
    {"repeated name in another case", R"({"rtc":"a","RTC":"b"})", false, withRTC("b")},
    {"later null does not undo", R"({"rtc":"a","Rtc":null})", false, withRTC("a")},
    {"repeated boolean", R"({"enabled":true,"enabled":false})", false, withEnabled(false)},
    // Wrong JSON types.
    {"number for text", R"({"rtc":0})", true, {}},
    {"negative number for text", R"({"rtc":-1})", true, {}},
    {"fraction for text", R"({"rtc":1.5})", true, {}},
    {"boolean for text", R"({"rtc":true})", true, {}},
    {"array for text", R"({"rtc":["a"]})", true, {}},
    {"empty array for text", R"({"rtc":[]})", true, {}},
    {"object for text", R"({"rtc":{"rtc":"a"}})", true, {}},
    {"string for boolean", R"({"enabled":"true"})", true, {}},
    {"number for boolean", R"({"enabled":1})", true, {}},
    {"zero for boolean", R"({"enabled":0})", true, {}},
    {"array for boolean", R"({"enabled":[true]})", true, {}},
    {"object for boolean", R"({"enabled":{}})", true, {}},
    {"error after good members", R"({"rtc":"a","wakeTime":7})", true, {}},
    // Top level.
    {"top-level null", "null", false, kStart},
    {"top-level null with white space", " \n null \t", false, kStart},
    {"top-level array", R"([{"rtc":"a"}])", true, {}},
    {"top-level empty array", "[]", true, {}},
    {"top-level number", "1", true, {}},
    {"top-level string", R"("rtc")", true, {}},
    {"top-level true", "true", true, {}},
    // Empty and cut-off input.
    {"empty", "", true, {}},
    {"white space only", " \r\n\t ", true, {}},
    {"cut off after opening brace", "{", true, {}},
    {"cut off in a key", R"({"rt)", true, {}},
    {"cut off after a key", R"({"rtc")", true, {}},
    {"cut off in a value", R"({"rtc":"a)", true, {}},
    {"cut off after a value", R"({"rtc":"a")", true, {}},
    {"cut off after a comma", R"({"rtc":"a",)", true, {}},
    {"cut off literal", "nul", true, {}},
    {"cut off boolean", R"({"enabled":tru)", true, {}},
    // Malformed.
    {"trailing comma", R"({"rtc":"a",})", true, {}},
    {"single quotes", "{'rtc':'a'}", true, {}},
    {"unquoted key", "{rtc:\"a\"}", true, {}},
    {"comment", "{/*x*/}", true, {}},
    {"byte order mark", "\xEF\xBB\xBF{}", true, {}},
    {"raw control character in a string", "{\"rtc\":\"a\nb\"}", true, {}},
    {"raw NUL in a string", "{\"rtc\":\"a\0b\"}"s, true, {}},
    {"bad escape", R"({"rtc":"\x41"})", true, {}},
    {"short \\u escape", R"({"rtc":"\u41"})", true, {}},
    {"\\u escape of non-hex", R"({"rtc":"\u00g1"})", true, {}},
    {"ill-formed bytes outside a string", "{\"rtc\":\"a\"\xff}", true, {}},
    {"ill-formed bytes for a name", "{\xff:\"a\"}", true, {}},
    {"NUL before the value", "\0{}"s, true, {}},
};

// Names that look like a key but do not fold onto it.
const readCase kLookalikes[] = {
    {"fullwidth letters", "{\"\uFF52\uFF54\uFF43\":\"a\"}", false, kStart},
    {"Cyrillic dze for s", "{\"\u0455tatus\":\"x\"}", false, kStart},
    {"ANGSTROM SIGN", "{\"\u212Btc\":\"a\"}", false, kStart},
    {"small capital R", "{\"\u0280tc\":\"a\"}", false, kStart},
    {"KELVIN SIGN where no k", "{\"\u212Atc\":\"a\"}", false, kStart},
    {"trailing space", R"({"rtc ":"a"})", false, kStart},
    {"prefix of a key", R"({"rt":"a"})", false, kStart},
    {"key plus a letter", R"({"rtcs":"a"})", false, kStart},
    {"escaped NUL after a key", R"({"rtc\u0000":"a"})", false, kStart},
};

// Runs the table under all four pairs of options. A case belongs in it only if its outcome is the
// same for each pair: a well-formed input with an unknown member, or with text after the value,
// has to go to one of the tests below.
TEST(ReadJSONRecord, CommonRules) {
  for (auto unknown : {unknownMembers::reject, unknownMembers::skip}) {
    for (auto after : {afterValue::ignore, afterValue::onlySpace}) {
      // The same case names come round four times, so the trace adds the options in force to any
      // failure message.
      SCOPED_TRACE(testing::Message() << "reject=" << (unknown == unknownMembers::reject)
                                      << " onlySpace=" << (after == afterValue::onlySpace));
      runCases(std::begin(kCommonCases), std::end(kCommonCases), unknown, after);
    }
  }
}

// Unknown members are passed over here, but their values must still be well formed: 1e400 passes,
// while an array cut off inside fails the whole read. A nested "rtc" must not reach the record,
// which the value "evil" would reveal.
TEST(ReadJSONRecord, SkipUnknownMembers) {
  const readCase cases[] = {
      {"unknown string", R"({"comment":"x","rtc":"a"})", false, withRTC("a")},
      {"unknown null", R"({"x":null})", false, kStart},
      // Only the form of a skipped number counts, never its size.
      {"number out of range", R"({"x":1e400,"rtc":"a"})", false, withRTC("a")},
      {"numbers of any size",
       R"({"x":[-1e-400,1E+999999999,123456789012345678901234567890,-0,0.0e0,-0.5E-0]})", false,
       kStart},
      {"unknown numbers", R"({"x":-1.5e3,"y":18446744073709551616,"z":true})", false, kStart},
      // Members of nested values are not the record's members.
      {"nested object", R"({"x":{"rtc":"evil","enabled":true},"rtc":"a"})", false, withRTC("a")},
      {"nested arrays and objects",
       R"({"x":[1,[2,{"rtc":"evil"}],{"y":[[],{}]}],"wakeTime":"b","z":{}})", false, withWake("b")},
      {"nested value cut off", R"({"x":[1,{"y":2})", true, {}},
  };
  runCases(std::begin(cases), std::end(cases), unknownMembers::skip, afterValue::onlySpace);
  runCases(std::begin(kLookalikes), std::end(kLookalikes), unknownMembers::skip,
           afterValue::onlySpace);

  // A deeply nested skipped value must not exhaust the stack.
  const std::string deep =
      R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + R"(,"rtc":"a"})";
  record r = kStart;
  EXPECT_FALSE(readInto(r, deep, unknownMembers::skip, afterValue::onlySpace));
  // The "rtc" member stands after the 100000 nested arrays, so this also shows that skipping stops
  // at the matching bracket and that reading goes on from there.
  EXPECT_EQ(r, withRTC("a"));
}

TEST(ReadJSONRecord, RejectUnknownMembers) {
  const readCase cases[] = {
      {"unknown string", R"({"rtc":"a","comment":"x"})", true, {}},
      {"unknown null", R"({"x":null})", true, {}},
      {"unknown object", R"({"x":{}})", true, {}},
      {"known keys in other case pass",
       R"({"RTC":"a","Status":"x"})",
       false,
       {"a", "w0", "x", false}},
  };
  runCases(std::begin(cases), std::end(cases), unknownMembers::reject, afterValue::ignore);
  // Loops by hand instead of calling runCases, because the wantErr values in kLookalikes are those
  // for skip. With reject, each of these names must be an error and leave the record alone.
  for (const auto& c : kLookalikes) {
    record r = kStart;
    EXPECT_TRUE(readInto(r, c.input, unknownMembers::reject, afterValue::ignore)) << c.name;
    EXPECT_EQ(r, kStart) << c.name;
  }
}

// Odd text in a string never fails the read: each byte that starts no
// well-formed UTF-8 sequence, and each surrogate escape without its other
// half, reads as U+FFFD. The body is what stands between the quotes of "rtc".
TEST(ReadJSONRecord, OddTextReadsAsReplacementCharacters) {
  // One of these is expected per bad byte, not per broken sequence: "\xe4\xb8" is the start of a
  // three-byte character and gives two. Decoders that replace a whole cut-off sequence with a
  // single character would not pass.
  const std::string R = "\uFFFD";
  const struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"one invalid byte", "a\xff", "a" + R},
      {"each invalid byte", "\xfe\xff", R + R},
      {"lone continuation byte", "\x80z", R + "z"},
      {"cut-off 2-byte sequence", "\xc3", R},
      {"cut-off 3-byte sequence, per byte", "\xe4\xb8", R + R},
      {"cut-off 3-byte sequence before ASCII", "\xe4\xb8x", R + R + "x"},
      {"cut-off 4-byte sequence", "\xf0\x9f\x98", R + R + R},
      {"overlong NUL", "\xc0\x80", R + R},
      {"overlong slash", "\xe0\x80\xaf", R + R + R},
      {"encoded surrogate", "\xed\xa0\x80", R + R + R},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R + R + R + R},
      {"valid sequences kept", "\xc3\xa9\xe7\xa1\xae\xf0\x9f\x98\x80", "\u00e9\u786e\U0001F600"},
      {"invalid between valid", "\xe7\xa1\xae\xff\xe7\xa1\xae", "\u786e" + R + "\u786e"},
      {"lone high surrogate", R"(\ud800)", R},
      {"lone low surrogate", R"(\udc00)", R},
      {"high surrogate then text", R"(\ud800x)", R + "x"},
      {"high surrogate then a plain escape", R"(\ud800\u0041)", R + "A"},
      {"high surrogate then a pair", R"(\ud800\ud800\udc00)", R + "\U00010000"},
      {"low then high", R"(\udc00\ud800)", R + R},
      {"high surrogate then the first escape past the low halves", R"(\ud800\ue000)", R + "\ue000"},
      {"high surrogate then the last low half", R"(\ud800\udfff)", "\U000103FF"},
      {"the last pair", R"(\udbff\udfff)", "\U0010FFFF"},
      {"high surrogate then an escaped backslash", R"(\ud800\\udc00)", R + "\\udc00"},
      {"high surrogate then a line feed escape", R"(\uD800\n)", R + "\n"},
      {"pair in upper case", R"(\uD83D\uDE00)", "\U0001F600"},
      {"escaped replacement character", R"(\ufffd)", R},
      {"escaped NUL", R"(a\u0000b)", "a\0b"s},
  };
  for (const auto& c : cases) {
    const std::string input = "{\"rtc\":\"" + c.body + "\"}";
    // The input has one known member and nothing after the closing brace, so the outcome must not
    // depend on either option.
    for (auto unknown : {unknownMembers::reject, unknownMembers::skip}) {
      for (auto after : {afterValue::ignore, afterValue::onlySpace}) {
        record r = kStart;
        const error err = readInto(r, input, unknown, after);
        EXPECT_FALSE(err) << c.name << ": " << err.text();
        EXPECT_EQ(r, withRTC(c.want)) << c.name;
      }
    }
  }

  // A name with odd bytes is read the same way, so it is no field's name.
  const std::string name = "{\"rtc\xff\":\"a\",\"Wake\\ud800Time\":\"b\"}";
  // The two names decode to "rtc" and "WakeTime" with a U+FFFD added. A reader that dropped odd
  // bytes instead of replacing them would match both keys and change the record. With skip the
  // names are passed over; with reject they are an error.
  record r = kStart;
  EXPECT_FALSE(readInto(r, name, unknownMembers::skip, afterValue::onlySpace));
  EXPECT_EQ(r, kStart);
  EXPECT_TRUE(readInto(r, name, unknownMembers::reject, afterValue::ignore));
}

// Covers number forms that JSON does not allow, such as leading zeros, a bare point, an empty
// exponent and names like NaN. None of them may slip through just because the value is being
// skipped.
TEST(ReadJSONRecord, MalformedNumbersFailWhereverTheyStand) {
  for (const char* n : {"01", "-01", "1.", ".5", "+1", "-", "1e", "1e+", "1E-", "--1", "0x10", "1.e3",
                        "NaN", "Infinity", "-Infinity", "1_000"}) {
    // Puts the number in a skipped member, inside a skipped array, and in a text field. The first
    // two show that skipping checks the form of a number; in the text field even a well-formed
    // number would be an error.
    for (const std::string& input : {R"({"x":)" + std::string(n) + "}", R"({"x":[)" + std::string(n) + "]}",
                                     R"({"rtc":)" + std::string(n) + "}"}) {
      record r = kStart;
      EXPECT_TRUE(readInto(r, input, unknownMembers::skip, afterValue::onlySpace)) << input;
      EXPECT_EQ(r, kStart) << input;
    }
  }
}

// Runs each input under both settings of afterValue, with its own expected error for each. The
// inputs with an error only under onlySpace start with a complete value, so ignore must accept
// them without being disturbed by what follows.
TEST(ReadJSONRecord, WhatFollowsTheValue) {
  struct afterCase {
    const char* name;
    std::string input;
    bool wantErrIgnore;
    bool wantErrOnlySpace;
    // Expected after a successful read. In the case with 5000 spaces before the x, onlySpace must
    // look through to the end of the input and not just at the next few bytes.
    record want;
  };
  const afterCase cases[] = {
      {"line feed", "{\"rtc\":\"a\"}\n", false, false, withRTC("a")},
      {"all white space kinds", "{\"rtc\":\"a\"} \t\r\n ", false, false, withRTC("a")},
      {"second object", R"({"rtc":"a"}{"rtc":"b"})", false, true, withRTC("a")},
      {"second object after a line", "{\"rtc\":\"a\"}\n{\"rtc\":\"b\"}", false, true, withRTC("a")},
      {"stray text", R"({"rtc":"a"}x)", false, true, withRTC("a")},
      {"comma", R"({"rtc":"a"},)", false, true, withRTC("a")},
      {"closing brace", R"({"rtc":"a"}})", false, true, withRTC("a")},
      {"unterminated string", R"({"rtc":"a"}")", false, true, withRTC("a")},
      {"ill-formed bytes", "{\"rtc\":\"a\"}\xff\xfe", false, true, withRTC("a")},
      {"NUL byte", "{\"rtc\":\"a\"}\0"s, false, true, withRTC("a")},
      {"padding then garbage", "{\"rtc\":\"a\"}" + std::string(5000, ' ') + "x", false, true,
       withRTC("a")},
      {"null then text", "null x", false, true, kStart},
      {"null then object", R"(null{"rtc":"a"})", false, true, kStart},
  };
  for (const auto& c : cases) {
    for (auto after : {afterValue::ignore, afterValue::onlySpace}) {
      const bool wantErr = after == afterValue::ignore ? c.wantErrIgnore : c.wantErrOnlySpace;
      record r = kStart;
      const error err = readInto(r, c.input, unknownMembers::reject, after);
      EXPECT_EQ(static_cast<bool>(err), wantErr)
          << c.name << " onlySpace=" << (after == afterValue::onlySpace) << ": " << err.text();
      // For {"rtc":"a"}x, ignore gives RTC "a", while onlySpace fails and must leave "r0". The
      // record may therefore be written only once the text after the value has been checked.
      EXPECT_EQ(r, err ? kStart : c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace noctwake

namespace noctwake {
namespace {

TEST(ReadJSONRecord, RawMembersKeepTheirEncodedValue) {
  struct tc {
    std::string in;
    // Compared after failures too. The raw field starts out empty, so an empty text here means
    // that nothing of the broken array [1, was stored.
    std::string want;
    bool fails;
  } cases[] = {
      {R"({"r":{"a":[1, "x"]},"t":"y"})", R"({"a":[1, "x"]})", false},
      {R"({"r":17})", "17", false},
      {R"({"r":"\u0041"})", R"("\u0041")", false},
      {R"({"r":null})", "", false},  // null leaves it as it was
      {R"({"r":[1,})", "", true},
      {R"({"r":[1],"r":true})", "true", false},
  };
  for (const tc& c : cases) {
    jsonRaw raw;
    std::string text;
    // Unknown members are rejected in this test, so "t" has to be listed for the first case to
    // pass, although its text is not compared.
    const jsonField fields[] = {{"r", &raw}, {"t", &text}};
    const error err = readJSONRecord(c.in, fields, unknownMembers::reject, afterValue::onlySpace);
    EXPECT_EQ(bool(err), c.fails) << c.in;
    EXPECT_EQ(raw.Text, c.want) << c.in;
  }
}

// Items come back encoded: strings keep their quotes, null is an item like any other, and white
// space around an item is dropped. The comma within "a,b" and those in nested values do not split
// an item.
TEST(ReadJSONArray, ItemsAndTexts) {
  std::vector<std::string> items;
  EXPECT_FALSE(readJSONArray(R"( [1, "a,b", [2,3], {"k":[]}, null] )", items));
  EXPECT_EQ(items, (std::vector<std::string>{"1", R"("a,b")", "[2,3]", R"({"k":[]})", "null"}));
  // Emptied so that items from the first read cannot show up in the check of the second.
  items.clear();
  EXPECT_FALSE(readJSONArray("[]", items));
  EXPECT_TRUE(items.empty());
  for (const char* bad : {"", "{}", "[1,]", "[1] 2", "[1", "\"a\""}) {
    std::vector<std::string> none{"kept"};
    EXPECT_TRUE(readJSONArray(bad, none)) << bad;
    // On an error the caller's list must be untouched, even for "[1,]" and "[1] 2", where a good
    // item comes before the fault.
    EXPECT_EQ(none, std::vector<std::string>{"kept"}) << bad;
  }
  std::string text;
  EXPECT_FALSE(readJSONText(R"( "r\u0073ync\ud800" )", text));
  EXPECT_EQ(text, "rsync\uFFFD");
  // Pins the whole message, including the byte position, so a change of wording or of how
  // positions are counted has to be made here as well.
  EXPECT_EQ(readJSONText("1", text).text(), "json: cannot read a number into a text at byte 2");
  EXPECT_TRUE(readJSONText(R"("a" "b")", text));
}

// A text list takes any well-formed value: only an array of strings fills
// it; anything else marks it Bad without failing the record.
TEST(ReadJSONRecord, TextLists) {
  struct {
    std::string input;
    bool wantErr;
    // Given in the order Present, Bad, Items. A Bad field has no items: for ["mon",1] both the old
    // "was" and the "mon" already read are gone. An empty array gives no items either, but leaves
    // Bad false.
    jsonTextList want;
  } cases[] = {
      {R"({"days":["mon","sun"]})", false, {true, false, {"mon", "sun"}}},
      {R"({"days":[]})", false, {true, false, {}}},
      {R"({ "days" : [ "m\u006fn" , "" ] , "x":1})", false, {true, false, {"mon", ""}}},
      {R"({"DAYS":["tue"]})", false, {true, false, {"tue"}}},
      {R"({"days":null})", false, {true, false, {"was"}}},
      {R"({"days":["a"],"days":null})", false, {true, false, {"a"}}},
      {R"({"days":["a"],"days":["b"]})", false, {true, false, {"b"}}},
      {R"({"days":"mon"})", false, {true, true, {}}},
      {R"({"days":5})", false, {true, true, {}}},
      {R"({"days":{"mon":true}})", false, {true, true, {}}},
      {R"({"days":["mon",1]})", false, {true, true, {}}},
      {R"({"days":[["mon"]]})", false, {true, true, {}}},
      {R"({"days":["mon",null]})", false, {true, true, {}}},
      // Malformed JSON still fails the record.
      {R"({"days":["mon",]})", true, {true, false, {"was"}}},
      {R"({"days":["mon")", true, {true, false, {"was"}}},
  };
  for (const auto& c : cases) {
    // Starts as if a list had been read before. That makes null and a failed read visible, since
    // both must keep "was", whereas [] must clear it.
    jsonTextList days{true, false, {"was"}};
    const jsonField fields[] = {{"days", &days}};
    error err = readJSONRecord(c.input, fields, unknownMembers::skip, afterValue::onlySpace);
    EXPECT_EQ(static_cast<bool>(err), c.wantErr) << c.input;
    EXPECT_EQ(days, c.want) << c.input;
  }
}

// A value written again in the service's form: what comes out was read and
// checked, never copied raw.
TEST(RewriteJSON, EveryKindWrittenAnew) {
  const struct {
    std::string in;
    // Empty can stand for an error because any JSON value takes at least one byte to write; even
    // an empty string comes out as two quotes.
    std::string want;  // empty: an error, out left alone
  } cases[] = {
      {R"({"at":"2026-12-15T00:00:00Z","event":"cancel"})", R"({"at":"2026-12-15T00:00:00Z","event":"cancel"})"},
      {" { \"a\" : [ 1 , -2.5e+3 , true , false , null , { } , [ ] ] } \n", R"({"a":[1,-2.5e+3,true,false,null,{},[]]})"},
      {"\"x\xff\"", "\"x\xEF\xBF\xBD\""},
      {R"("\ud800\ue000")", "\"\xEF\xBF\xBD\xEE\x80\x80\""},
      {R"({"m":"<b>&\u2028\u0001\/"})", R"({"m":"\u003cb\u003e\u0026\u2028\u0001/"})"},
      {"{\"k\xc3\":\"v\"}", "{\"k\xEF\xBF\xBD\":\"v\"}"},
      {"{\"\xe7\xa1\xae\":\"\xe7\xa1\xae\"}", "{\"\xe7\xa1\xae\":\"\xe7\xa1\xae\"}"},
      {R"("a\u0000b")", R"("a\u0000b")"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"[[[[]]]]", "[[[[]]]]"},
      {"", ""},
      {"{\"a\":1} x", ""},
      {"{\"a\":1,}", ""},
      {"[1 2]", ""},
      {"{\"a\":\"\n\"}", ""},
      {"01", ""},
      {"{\"a\"", ""},
      {"[\"a\"", ""},
      {"tru", ""},
      {"{\"a\":1}{}", ""},
  };
  for (const auto& c : cases) {
    std::string out = "kept";
    const error err = rewriteJSON(c.in, out);
    EXPECT_EQ(static_cast<bool>(err), c.want.empty()) << c.in;
    // The text already in out checks two rules at once: a success appends after "kept", and a
    // failure, where want is empty, must leave exactly "kept", with no partial output from inputs
    // such as [1 2].
    EXPECT_EQ(out, "kept" + c.want) << c.in;
  }
}

}  // namespace
}  // namespace noctwake
