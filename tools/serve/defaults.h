// Where serve, metrics and usage look when not told.
#pragma once

namespace serve {

// Loopback only, on a port clear of Prometheus's and the usual exporters'
// (9090-9999) and of the common web ports.
inline constexpr const char *default_listen = "127.0.0.1:8497";
inline constexpr const char *default_db_dir = "/var/lib/quorvane";
inline constexpr const char *default_db = "/var/lib/quorvane/history.db";

} // namespace serve
