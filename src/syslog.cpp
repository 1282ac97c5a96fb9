// Placeholder until syslog forwarding lands.
#include "syslog.h"

#include "log.h"

namespace orlim {

bool setupSyslog(const Configuration::SyslogGroup&, const std::string&) {
  log::errorf("Unable to connect to syslog daemon");
  return false;
}

}  // namespace orlim
