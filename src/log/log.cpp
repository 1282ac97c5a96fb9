/*
 * Turns leveled messages into single lines and puts them on standard error, after handing the same
 * text to an attached forwarder. An entry passes the threshold check in write, is formatted under
 * the logger's lock in the plain or the terminal form, goes to the forwarder first and to standard
 * error second. The lock guards the forwarder pointer and the cached answer to whether standard
 * error is a terminal; the threshold is an atomic outside it. A panic entry ends the process once
 * both outputs have been tried.
 */
#include "log/log.h"

#include <termios.h>
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "base/fatal.h"
#include "base/net.h"
#include "base/utf8.h"
#include "log/unicodeprint.h"

namespace orlim::log {

namespace detail {
// Starts at Info, so debug and trace entries logged before setThreshold runs are dropped. Lower
// numbers are more severe: an entry passes when its number is at most this one.
std::atomic<int> threshold{static_cast<int>(Level::Info)};
}

namespace {

struct LevelInfo {
  std::string_view name;
  std::string_view label;
  int colour;
};

// Indexed by the numeric value of Level, so the rows must stay in the order of the enum;
// parseLevel also turns a row index back into a Level.
constexpr LevelInfo kLevels[] = {
    {"panic", "PANI", 31}, {"fatal", "FATA", 31}, {"error", "ERRO", 31}, {"warning", "WARN", 33},
    {"info", "INFO", 36},  {"debug", "DEBU", 37}, {"trace", "TRAC", 37},
};

constexpr std::size_t kTerminalMessageWidth = 44;

const LevelInfo& info(Level level) { return kLevels[static_cast<int>(level)]; }

// The state behind the lock: written by every task, set up once by the main task.
struct Logger {
  std::mutex mutex;
  std::unique_ptr<Forwarder> forwarder;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  // Then 0 or 1, decided once under the lock and kept for the life of the process.
  int terminal = -1;  // unknown until the first entry is written
};

Logger& logger() {
  // Never destroyed: tasks still log while the process exits.
  static Logger* instance = new Logger();
  return *instance;
}

// Force the logger (and its start instant) into being at start-up.
[[maybe_unused]] const bool kLoggerReady = (logger(), true);

bool isTerminal() {
  // The call fails on a descriptor that is not a terminal, such as a file or a pipe, which is what
  // selects the plain form.
  termios attrs{};
  return tcgetattr(STDERR_FILENO, &attrs) == 0;
}

void writeLine(std::string_view text) {
  // A failed write is reported once on the same stream, and the result of that report is dropped,
  // so a broken standard error cannot cause a loop.
  if (const int err = writeStderr(text)) {
    (void)writeStderr("Failed to write to log, " + net::errorText(err) + "\n");
  }
}

// True as soon as one byte falls outside the plain set. A blank, '=', a quote, a line feed or a
// non-ASCII byte forces quoting; an empty text does not.
bool needsQuoting(std::string_view text) {
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
    if (!plain) return true;
  }
  return false;
}

// Characters a terminal shows as one: every valid UTF-8 sequence, and every
// byte that is not part of one.
std::size_t characterCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    char32_t cp = 0;
    const std::size_t len = utf8::decodeUtf8(text, i, cp);
    // A length of 0 means no valid sequence starts here; stepping one byte keeps the loop moving
    // and counts that byte as one character.
    i += len == 0 ? 1 : len;
  }
  return count;
}

}  // namespace

std::string_view levelName(Level level) { return info(level).name; }

bool parseLevel(std::string_view text, Level& level, std::string& error) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The short spelling is not in the table, so it needs its own case.
  if (lower == "warn") {
    level = Level::Warning;
    return true;
  }
  for (int i = 0; i <= static_cast<int>(Level::Trace); ++i) {
    if (lower == kLevels[i].name) {
      level = static_cast<Level>(i);
      return true;
    }
  }
  // `level` is left untouched on this path. The value is quoted as it was given, not in its
  // lowered form.
  error = "not a valid logLevel: " + quote(text);
  return false;
}

void setThreshold(Level level) {
  // Relaxed order is enough because no other data is published through this value.
  detail::threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

void setForwarder(std::unique_ptr<Forwarder> forwarder) {
  std::lock_guard lock(logger().mutex);
  // Takes ownership; a forwarder attached earlier is destroyed here, while the lock is held.
  logger().forwarder = std::move(forwarder);
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    std::size_t len = utf8::decodeUtf8(text, i, cp);
    // Only an undecodable byte gets here: it is written as two hex digits and skipped alone, so
    // decoding resumes at the very next byte.
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (!orlim::isPrintable(cp)) {
          // Four hex digits hold up to U+FFFF and eight are used beyond it, so the width tells
          // where the escape ends.
          out += cp > 0xFFFF ? fmt::format("\\U{:08x}", static_cast<unsigned>(cp))
                             : fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string byteList(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Room for the worst case: three digits and a blank for each byte, plus the two brackets.
  out.reserve(bytes.size() * 4 + 2);
  out += '[';
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
  }
  out += ']';
  return out;
}

std::string rfc3339Local(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long offset = tm.tm_gmtoff;
  if (offset == 0) return out + "Z";
  char sign = offset < 0 ? '-' : '+';
  // The sign is taken off first, since division and remainder of a negative number would put minus
  // signs into the digits. An offset of -12600 seconds becomes 12600, giving 3 hours and 1800 / 60
  // = 30 minutes: "-03:30".
  if (offset < 0) offset = -offset;
  return out + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset % 3600) / 60);
}

std::string plainLine(std::chrono::system_clock::time_point time, Level level,
                      std::string_view message) {
  std::string line =
      "time=" + quote(rfc3339Local(time)) + " level=" + std::string(levelName(level));
  // An empty message leaves out the msg key altogether. "started" is written bare, while
  // "Listening on 5001" is quoted because of its blanks.
  if (!message.empty()) {
    line += " msg=";
    line += needsQuoting(message) ? quote(message) : std::string(message);
  }
  line += '\n';
  return line;
}

std::string terminalLine(std::int64_t secondsSinceStart, Level level, std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  const std::size_t chars = characterCount(message);
  std::string line = fmt::format("\x1b[{}m{}\x1b[0m[{:04}] {}", info(level).colour,
                                 info(level).label, secondsSinceStart, message);
  // Pads by characters, not bytes, so accented text lines up too. A message of 10 characters gets
  // 34 blanks; one of 44 or more gets none and is not cut.
  if (chars < kTerminalMessageWidth) line.append(kTerminalMessageWidth - chars, ' ');
  line += " \n";
  return line;
}

void write(Level level, std::string_view message) {
  if (!enabled(level)) return;
  // The entry's time, read once: the plain form prints the wall clock, the
  // terminal form counts seconds from the start on the monotonic clock.
  const auto now = std::chrono::system_clock::now();
  const auto elapsed = std::chrono::steady_clock::now();
  Logger& l = logger();
  auto format = [&] {  // called with the lock held
    if (l.terminal < 0) l.terminal = isTerminal() ? 1 : 0;
    if (l.terminal) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed - l.start);
      return terminalLine(secs.count(), level, message);
    }
    return plainLine(now, level, message);
  };
  {
    // The lock covers formatting as well, because the first call settles `terminal`. The forwarder
    // runs inside it, so a slow delivery holds up the other tasks that log.
    std::lock_guard lock(l.mutex);
    if (l.forwarder) {
      std::string error;
      if (!l.forwarder->forward(level, format(), error)) {
        writeLine("Failed to fire hook: " + error + "\n");
      }
    }
  }
  {
    // Taken anew after the first block has released it, as the mutex is not recursive. Another
    // task may log in between, so the order on standard error can differ from the forwarder's.
    std::lock_guard lock(l.mutex);
    writeLine(format());
  }
  if (level == Level::Panic) exitProcess(2);
}

void panic(std::string_view message) {
  write(Level::Panic, message);
  exitProcess(2);  // reached only if the threshold were below panic, which it never is
}

}  // namespace orlim::log
