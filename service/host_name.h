// Which names in a request's Host header may change the host. A page on
// another site whose name is rebound to this machine's address sends its own
// name there, so the requests that power the host off or arm it answer only
// to names a home network uses.
#ifndef NOCTWAKE_SERVICE_HOST_NAME_H_
#define NOCTWAKE_SERVICE_HOST_NAME_H_

#include <string>
#include <string_view>
#include <vector>

namespace noctwake {

// True for a Host header value (port or none) naming an IPv4 literal, a
// bracketed IPv6 literal, "localhost", a name without a dot, a name ending in
// .local, .lan, .home.arpa or .internal, or one of `allowed`; all compared
// without regard to case. The Host and the allowed entries are compared as
// names: without a port and without a trailing dot.
bool homeHostName(std::string_view host, const std::vector<std::string>& allowed);

}  // namespace noctwake

#endif  // NOCTWAKE_SERVICE_HOST_NAME_H_
