/*
 * Decides in one pass over the comma-separated header value whether gzip may be sent. Each element
 * is cut at its first semicolon into a name and one parameter, whose weight is reduced to yes or
 * no. The answers gather in two optionals, one for gzip's names and one for "*". An unset optional
 * means "not listed", which must stay distinct from "listed but refused" for the final choice.
 */
#include "http/accept_encoding.h"

#include <optional>

namespace noctwake {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds only a, and only ASCII letters, so b must be given in lower case.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// A qvalue: "0" or "1", then up to three decimals ("1" only with zeros).
// Whether it is above zero; nothing when it does not read.
std::optional<bool> positive(std::string_view q) {
  if (q.empty() || (q[0] != '0' && q[0] != '1')) return std::nullopt;
  bool above = q[0] == '1';
  std::string_view rest = q.substr(1);
  if (!rest.empty()) {
    // Four characters are the dot and three decimals: "0.5000" leaves ".5000", five long, and does
    // not read.
    if (rest[0] != '.' || rest.size() > 4) return std::nullopt;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9' || (q[0] == '1' && c != '0')) return std::nullopt;
      above = above || c != '0';
    }
  }
  return above;
}

}  // namespace

bool acceptsGzip(std::string_view value) {
  std::optional<bool> gzip, any;
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    std::string_view element = value.substr(0, comma);
    value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    const std::size_t semi = element.find(';');
    const std::string_view name = trim(element.substr(0, semi));
    if (name.empty()) continue;  // "a, , b": an empty element is allowed
    std::optional<bool> weight = true;
    if (semi != std::string_view::npos) {
      // All that follows the first semicolon is one parameter, so "q=0.5;x=1" does not read as a
      // weight.
      const std::string_view param = trim(element.substr(semi + 1));
      weight = param.size() > 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '='
                   ? positive(param.substr(2))
                   : std::nullopt;
    }
    const bool ok = weight.value_or(false);
    if (equalFold(name, "gzip") || equalFold(name, "x-gzip")) {
      // A name given twice is accepted if one of its elements is: "gzip;q=0, gzip" gives true.
      gzip = gzip.value_or(false) || ok;
    } else if (name == "*") {
      any = any.value_or(false) || ok;
    }
  }
  // A listed gzip decides even when refused, so "*, gzip;q=0" is false in either order.
  return gzip ? *gzip : any.value_or(false);
}

}  // namespace noctwake
