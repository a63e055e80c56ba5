// GET /metrics in the Prometheus text format.
#ifndef NOCTWAKE_SERVICE_METRICS_H_
#define NOCTWAKE_SERVICE_METRICS_H_

#include <string>

#include "http/http.h"
#include "keeper/cycle.h"
#include "proc/host_env.h"

namespace noctwake {

std::string metricsText(const cycle& c);
void metrics(reply& r, const request& req, const cycle& c);

}  // namespace noctwake

#endif  // NOCTWAKE_SERVICE_METRICS_H_
