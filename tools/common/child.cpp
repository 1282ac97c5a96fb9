/*
 * Gathers a tool's program, arguments, log file and limits into one launch description and leaves
 * the start, and the text of any `error`, to the test kit.
 */
#include "child.h"

namespace orlim::tools {

std::unique_ptr<Child> startChild(const std::filesystem::path& program,
                                  const std::vector<std::string>& args,
                                  const std::filesystem::path& logFile, std::string& error,
                                  std::optional<unsigned long> openFiles) {
  kit::Launch launch{.program = program, .args = args, .outputFile = logFile};
  launch.openFiles = openFiles;
  launch.dieWithStarter = true;
  return Child::start(launch, error);
}

}  // namespace orlim::tools
