/*
 * Turns a reply into a plain-text error, replacing its body but keeping Headers.
 */
#include "http/http.h"

namespace noctwake {

void writePlainError(reply& r, std::string_view message, unsigned status) {
  r.Status = status;
  r.ContentType = "text/plain; charset=utf-8";
  r.NoSniff = true;
  r.Body.assign(message);
  r.Body += '\n';
}

}  // namespace noctwake
