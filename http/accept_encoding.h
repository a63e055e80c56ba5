// What a request's Accept-Encoding header allows.
#ifndef NOCTWAKE_HTTP_ACCEPT_ENCODING_H_
#define NOCTWAKE_HTTP_ACCEPT_ENCODING_H_

#include <string_view>

namespace noctwake {

// True when the header's value accepts gzip: "gzip" (or its old name
// "x-gzip") listed with a weight above zero, or, when it is not listed, "*"
// so. Names compare without case; an element that does not read (a weight
// that is no qvalue) accepts nothing, since the plain bytes are always right.
bool acceptsGzip(std::string_view acceptEncoding);

}  // namespace noctwake

#endif  // NOCTWAKE_HTTP_ACCEPT_ENCODING_H_
