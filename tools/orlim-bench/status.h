#pragma once
// The status service under load: "/info" latency as the dump folder grows,
// several "/info" requests at once, "/version" latency while "/info" walks run,
// and a fresh request among hundreds of silent connections.

#include <filesystem>

namespace orlim::bench {

// Runs the real relay at `proxy` with a dump folder of its own, fills that
// folder with empty dump files, and prints a table on standard output. With
// `quick` the largest folder holds 50,000 files instead of 500,000. Returns 0
// when every figure was measured, 1 otherwise.
int runStatusBench(const std::filesystem::path& proxy, bool quick);

}  // namespace orlim::bench
