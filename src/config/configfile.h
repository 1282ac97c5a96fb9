#pragma once
// Reading the configuration file: bounded in size and in waiting, and only
// from what can hold a configuration (a file, or a pipe that a shell or a
// program writes it into, as `-config <(...)` makes).

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace orlim {

// Longer than any configuration a person writes; `/dev/zero` or a runaway
// generator stops here instead of filling the memory.
inline constexpr std::size_t kMaxConfigurationBytes = 16u << 20;
// How long a named pipe may keep the start waiting for its writer or its end.
inline constexpr std::chrono::seconds kConfigurationPipeWait{5};

// The open configuration, kept until the end of the shutdown.
class ConfigFile {
 public:
  ConfigFile() = default;
  ~ConfigFile() { close(); }
  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  // Opens `path` and reads it whole into `text`. False with `error` set to a
  // text that names the path: it cannot be opened, it is a folder, a device or
  // a socket, it is longer than kMaxConfigurationBytes, or a pipe gave
  // nothing within kConfigurationPipeWait. `interrupted` is polled while a pipe
  // is waited for; when it turns true the read gives up with an empty error.
  bool read(const std::string& path, std::string& text, std::string& error,
            const std::function<bool()>& interrupted);

  void close();

 private:
  bool readPipe(const std::string& path, std::string& text, std::string& error,
                const std::function<bool()>& interrupted);

  int fd_ = -1;
};

}  // namespace orlim
