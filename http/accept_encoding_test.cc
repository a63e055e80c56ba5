/*
 * Checks acceptsGzip against one table of header values.
 */
#include "http/accept_encoding.h"

#include <gtest/gtest.h>

namespace noctwake {
namespace {

// The rows cover three matters: names match whole and without case ("gzipx" fails), gzip's own
// weight beats "*" in either order, and a malformed weight refuses. The smallest weight, 0.001,
// still accepts, while 0.000 does not.
TEST(AcceptsGzip, Table) {
  struct row {
    const char* value;
    bool accepts;
  } rows[] = {
      {"", false},
      {"identity", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"gzip, deflate, br, zstd", true},  // what browsers send
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
      {"deflate, br", false},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip ; q=0.5", true},
      {"gzip;Q=1", true},
      {"gzip;q=1.000", true},
      {"*", true},
      {"*;q=0", false},
      {"*, gzip;q=0", false},  // gzip named: its own weight holds
      {"gzip;q=0, *", false},
      {"identity;q=1, *;q=0", false},
      {" , gzip", true},
      {"gzip;q=", false},         // weights that do not read accept nothing
      {"gzip;q=1.5", false},
      {"gzip;q=0.5000", false},
      {"gzip;q=2", false},
      {"gzip;level=9", false},
      {"gzipx", false},
      {"xgzip", false},
  };
  // The quotes make an empty value or a leading blank visible in a failure message.
  for (const row& r : rows) EXPECT_EQ(acceptsGzip(r.value), r.accepts) << '"' << r.value << '"';
}

}  // namespace
}  // namespace noctwake
