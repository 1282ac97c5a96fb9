/*
 * Passes the text to the real promtool through a temporary file, since popen opens the pipe one
 * way only and this one is used for reading. Stderr is merged in, so complaints reach the caller
 * too.
 */
#include "promtool.h"

#include <sys/wait.h>

#include <cstdio>

#include "e2e.h"

namespace orlim::test {

std::pair<int, std::string> promtoolCheck(const std::string& text) {
  TempDir dir;
  const auto path = dir.write("metrics.txt", text);
  const std::string command = "promtool check metrics < '" + path.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buffer[4096];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace orlim::test
