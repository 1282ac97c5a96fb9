#pragma once
// The relay configurations of the tests: the kit's writer (testkit/relayconfig.h).

#include "testkit/relayconfig.h"

namespace orlim::test {

using kit::BroadcastConfig;
using kit::lineOf;
using kit::quoted;
using kit::RelayConfig;
using kit::SyslogConfig;

}  // namespace orlim::test
