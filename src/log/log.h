#pragma once
// The process-wide leveled logger.
//
// Every task logs through it. An entry below the threshold costs one atomic
// load and nothing else: the *f helpers check the threshold before they
// format. Lines go to standard error in one write each, in the plain key=value
// form, or in the coloured terminal form when standard error is a terminal. A
// forwarder (syslog) may be attached once during start-up.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace orlim::log {

enum class Level : int { Panic = 0, Fatal, Error, Warning, Info, Debug, Trace };

// "panic", "fatal", "error", "warning", "info", "debug", "trace".
std::string_view levelName(Level level);

// Parses a logLevel value in any letter case ("warn" and "warning" are both 3).
// On failure sets `error` to a text that names the value in quoted form.
bool parseLevel(std::string_view text, Level& level, std::string& error);

namespace detail {
extern std::atomic<int> threshold;
}

// Set once during start-up, before any other task exists.
void setThreshold(Level level);
inline bool enabled(Level level) {
  return static_cast<int>(level) <= detail::threshold.load(std::memory_order_relaxed);
}

// Receives every entry that passes the threshold, formatted exactly as its line
// on standard error. Returns false with `error` set when it could not deliver.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual bool forward(Level level, std::string_view line, std::string& error) = 0;
};
// Attached once during start-up, before any other task exists.
void setForwarder(std::unique_ptr<Forwarder> forwarder);

// Writes one entry (already known to pass the threshold or not: checked here
// again). A panic entry ends the process with status 2 after its line is written.
void write(Level level, std::string_view message);
[[noreturn]] void panic(std::string_view message);

template <typename... Args>
void logf(Level level, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  write(level, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
[[noreturn]] void panicf(fmt::format_string<Args...> format, Args&&... args) {
  panic(fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void errorf(fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::Error, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warnf(fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::Warning, format, std::forward<Args>(args)...);
}
template <typename... Args>
void infof(fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::Info, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debugf(fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::Debug, format, std::forward<Args>(args)...);
}
template <typename... Args>
void tracef(fmt::format_string<Args...> format, Args&&... args) {
  logf(Level::Trace, format, std::forward<Args>(args)...);
}

// The join rule for a message made of several values: each value in its
// default text ({fmt}'s "{}"), with a single blank between two neighbours only
// when neither is a text. So join("Listening on ", 5001) is "Listening on 5001"
// and join(5, 7) is "5 7".
template <typename... Args>
std::string join(const Args&... args) {
  std::string out;
  bool previousIsValue = false;  // the previous value exists and is not a text
  auto add = [&](const auto& value) {
    constexpr bool isText =
        std::is_convertible_v<const std::decay_t<decltype(value)>&, std::string_view>;
    if (!isText && previousIsValue) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", value);
    previousIsValue = !isText;
  };
  (add(args), ...);
  (void)add;  // no values at all
  return out;
}

// The quoted form (%q): double quotes, backslash escapes for quotes, backslashes
// and control characters, \x for bytes that are not valid UTF-8, \u / \U for
// other unprintable characters.
std::string quote(std::string_view text);

// A frame as a log value: its bytes in decimal inside brackets, "[2 0 14 0]".
std::string byteList(std::span<const std::uint8_t> bytes);

// The two line forms, exposed for tests.
std::string plainLine(std::chrono::system_clock::time_point time, Level level,
                      std::string_view message);
std::string terminalLine(std::int64_t secondsSinceStart, Level level, std::string_view message);
// RFC 3339 in whole seconds with the local zone offset ("2021-03-04T10:20:30+03:00").
std::string rfc3339Local(std::chrono::system_clock::time_point time);

}  // namespace orlim::log
