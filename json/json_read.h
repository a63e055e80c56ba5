// Reading one JSON object into a plain record: a member name matches a field's
// key exactly, else by Unicode simple case folding; a null value leaves the
// field as it was; a wrong JSON type is an error; a repeated name: the later
// non-null value wins; a top-level null leaves the record as it was; any other
// non-object top-level value is an error. Odd text never fails a string: each
// byte outside well-formed UTF-8 and each unpaired surrogate escape reads as
// U+FFFD. A skipped member may hold any well-formed value, numbers of any size.
#ifndef NOCTWAKE_JSON_JSON_READ_H_
#define NOCTWAKE_JSON_JSON_READ_H_

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace noctwake {

// A member kept as its encoded JSON value, of any kind, for a reader of its own.
struct jsonRaw {
  std::string Text;
};

// A member meant to hold an array of texts. A value of another kind, or an
// array holding anything but strings, does not fail the record: it only
// marks the field Bad, so the caller can answer with a message of its own.
// A null value leaves the field as it was.
struct jsonTextList {
  bool Present = false;  // a non-null value was read
  bool Bad = false;
  std::vector<std::string> Items;

  bool operator==(const jsonTextList&) const = default;
};

struct jsonField {
  std::string_view Key;  // the field's JSON key (ASCII)
  // A text, boolean, text list or raw field.
  std::variant<std::string*, bool*, jsonTextList*, jsonRaw*> Target;
};

enum class unknownMembers { reject, skip };
// ignore: whatever follows the value is never read; onlySpace: only white space may follow.
enum class afterValue { ignore, onlySpace };

// The error's text is the reader's own; callers show their own message.
error readJSONRecord(std::string_view input, std::span<const jsonField> fields,
                     unknownMembers unknown, afterValue after);

// One JSON array: the encoded text of each item. White space may surround it.
error readJSONArray(std::string_view input, std::vector<std::string>& items);

// One JSON string, decoded. White space may surround it.
error readJSONText(std::string_view input, std::string& out);

// One JSON value of any kind, checked whole and appended to out as the
// service writes JSON: compact, every string decoded and encoded anew (odd
// text as U+FFFD, "<", ">" and "&" escaped), members in the order read.
// Nothing of the input is copied unread; on an error out is left as it was.
error rewriteJSON(std::string_view input, std::string& out);

}  // namespace noctwake

#endif  // NOCTWAKE_JSON_JSON_READ_H_
