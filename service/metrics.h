// GET /metrics in the Prometheus text format.
#ifndef NOCTWAKE_SERVICE_METRICS_H_
#define NOCTWAKE_SERVICE_METRICS_H_

#include <string>

#include "http/http.h"
#include "proc/host_env.h"

namespace noctwake {

std::string metricsText(const hostEnv& env);
void metrics(reply& r, const request& req, const hostEnv& env);

}  // namespace noctwake

#endif  // NOCTWAKE_SERVICE_METRICS_H_
