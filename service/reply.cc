/*
 * Fills a caller's reply with JSON; an error takes the same path as a one-member map.
 */
#include "service/reply.h"

namespace noctwake {

void writeJSON(reply& r, unsigned status, const jsonMap& value) {
  r.ContentType = kJSONContentType;
  r.Status = status;
  // Drops any body written earlier, since appendJSON adds to what is there.
  r.Body.clear();
  appendJSON(r.Body, value);
  r.Body += '\n';
}

void writeError(reply& r, const error& err, unsigned status) {
  writeJSON(r, status, jsonMap{{"error", jsonString(err.text())}});
}

}  // namespace noctwake
