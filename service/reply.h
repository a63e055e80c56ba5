// The JSON and error replies that handlers write.
#ifndef NOCTWAKE_SERVICE_REPLY_H_
#define NOCTWAKE_SERVICE_REPLY_H_

#include "base/error.h"
#include "http/http.h"
#include "json/json.h"

namespace noctwake {

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// The map as compact JSON and a line feed, application/json, with status.
void writeJSON(reply& r, unsigned status, const jsonMap& value);

// {"error": the error's full text} through writeJSON. err must be an error.
void writeError(reply& r, const error& err, unsigned status);

}  // namespace noctwake

#endif  // NOCTWAKE_SERVICE_REPLY_H_
