#pragma once
// Reads back every dump file of a folder, in name order (the order of
// recording), as one stream of frames, and checks it like a client's.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "streamcheck.h"

namespace orlim::soak {

struct DumpContent {
  std::size_t files = 0;
  std::uint64_t frames = 0;
  std::uint64_t bytes = 0;
  std::uint64_t gaps = 0;
};

// The dump files (rec-*.eth) of a folder, in name order.
std::vector<std::filesystem::path> dumpFiles(const std::filesystem::path& folder);

// Empty when the files hold, back to back, exactly the frames the rule and
// `first` call for (`expected` of them, when given), each file ending on a
// frame boundary; otherwise the first fault, naming the file.
std::string checkDumps(const std::filesystem::path& folder, const StreamRule& rule,
                       std::optional<std::uint64_t> first, std::optional<std::uint64_t> expected,
                       DumpContent& content);

}  // namespace orlim::soak
