#pragma once
// Forwarding of every log entry to a syslog daemon.

#include <string>

#include "config.h"

namespace orlim {

// Sets up forwarding from the syslog group of the configuration. On failure logs
// "Unable to connect to syslog daemon" at error level and returns false; the
// process goes on without forwarding.
bool setupSyslog(const Configuration::SyslogGroup& settings, const std::string& programName);

}  // namespace orlim
