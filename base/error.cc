#include "base/error.h"

#include <cstring>

namespace noctwake {

const std::string& error::text() const {
  static const std::string empty;
  return rep_ ? rep_->text : empty;
}

error error::cause() const { return rep_ ? error(rep_->cause) : error(); }

error newError(std::string text) {
  return error(std::make_shared<const error::rep>(error::rep{std::move(text), nullptr}));
}

error wrapError(std::string text, const error& cause) {
  return error(std::make_shared<const error::rep>(error::rep{std::move(text), cause.rep_}));
}

error wrapf(std::string_view message, const error& cause) {
  std::string text(message);
  text += cause.text();
  return wrapError(std::move(text), cause);
}

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r returns a pointer that may or may not be buf.
  std::string s = strerror_r(errnum, buf, sizeof buf);
  // glibc capitalises the first word ("Permission denied"); users see the
  // conventional lower-case form. Only the first letter, so "I/O" stays.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

}  // namespace noctwake
