#pragma once
// The programs that a tool (the benchmark, the soak) starts: the relay, the
// simulator, ncat, nats-server. They are the test kit's processes
// (testkit/process.h), each dying with the tool however it ends.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/ports.h"
#include "testkit/process.h"

namespace orlim::tools {

using Child = kit::Process;
using kit::cpuSeconds;
using kit::installCleanupHandler;
using kit::interrupted;
using kit::openDescriptors;
using kit::peakRssKiB;
using kit::rssKiB;

// Starts `program` with `args`; standard output and standard error go to
// `logFile`. With `openFiles`, the program's limit of open descriptors (soft
// and hard alike) is set to it before it runs. Returns nothing and sets
// `error` when the start fails.
std::unique_ptr<Child> startChild(const std::filesystem::path& program,
                                  const std::vector<std::string>& args,
                                  const std::filesystem::path& logFile, std::string& error,
                                  std::optional<unsigned long> openFiles = std::nullopt);

}  // namespace orlim::tools
