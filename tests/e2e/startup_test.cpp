// End-to-end tests of the real binary: the command line, the loading steps,
// the log forms on standard error, and the shutdown on SIGINT and SIGTERM.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/version.h"
#include "configs.h"
#include "e2e.h"
#include "frames.h"
#include "quiet_regex.h"
#include "running.h"

namespace orlim::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Starts the proxy binary as a child process and judges it from outside, by its exit status, its
// log output and what its peers see. Starts that end on their own mostly go through runProxy,
// which waits for the exit and hands back status and output together. The shutdown tests hold a
// live process instead: they wait until it has come far enough, send a signal, wait for the exit
// and then read the log. plainLine gives the exact end of an entry, expectPlainLines checks the
// form of a whole output, and linesOf with lineWith checks the order of entries.
struct Ended {
  int status;
  std::string output;
};

// Runs the binary to its end with these arguments.
Ended runProxy(const std::vector<std::string>& args, const std::filesystem::path& workDir = {}) {
  Process p(proxyPath(), args, workDir);
  auto status = p.waitExit();
  // ASSERT_TRUE would not compile in a function that returns a value, so a timeout is only
  // recorded here. The -1 below then fails the caller's status check too, while the output so far
  // is still handed back.
  EXPECT_TRUE(status.has_value()) << "still running";
  return {status.value_or(-1), p.output()};
}

std::string usageOf(const std::string& program) {
  // HelpAndOptionErrors compares the whole output with this text, so tabs and line feeds count.
  // `program` must be the path the binary was started with.
  return "Usage of " + program +
         ":\n  -config string\n    \tConfiguration file\n  -version\n    \tShow app version\n";
}

// The plain line of one entry: time="<RFC 3339>" level=<level> msg=<message>.
std::string plainLine(const std::string& level, const std::string& msg) {
  // The time differs from run to run, so the text begins after it. A message with spaces must come
  // with its quotes already written, as in "\"No configuration file provided\"". The line feed at
  // the end lets EndsWith prove that nothing follows the entry.
  return " level=" + level + " msg=" + msg + "\n";
}

// Matches one line without its line feed. The raw string needs its own delimiter because the
// pattern itself holds a closing bracket followed by a quote, which would end a plain R"( )"
// string.
const std::regex kPlainLine(
    R"re(time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=[a-z]+( msg=.*)?)re");

// Every line of the output has the plain form.
void expectPlainLines(const std::string& output) {
  std::size_t start = 0;
  while (start < output.size()) {
    const std::size_t end = output.find('\n', start);
    // The assertion also keeps the loop finite: npos + 1 wraps to 0, so an unterminated last line
    // would send the search back to the beginning. It leaves only this function, not the calling
    // test. An empty output passes without a check.
    ASSERT_NE(end, std::string::npos) << "unterminated line in " << output;
    const std::string line = output.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(line, kPlainLine)) << line;
    start = end + 1;
  }
}

TEST(Startup, VersionBannerOnly) {
  const std::string banner = std::string("Orlim Proxy Server\n");
  const std::string ending = std::string("\n\nVersion:  ") + GitVersion + "\n";
  // The flag is taken with one dash or two, bare or with a value, before or after -config. The
  // path does not exist, so status 0 shows that the version is answered without opening the
  // configuration.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"-version"},
           {"--version", "-config", "/nonexistent/config.yaml"},
           {"-config=/nonexistent/config.yaml", "-version=true"},
       }) {
    const Ended r = runProxy(args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.output.rfind(banner, 0), 0u) << r.output;
    EXPECT_THAT(r.output, ::testing::EndsWith(ending));
    // The banner brings one line feed and the ending three, so what stands between them must fit
    // on a single line.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 4) << r.output;
  }
}

TEST(Startup, HelpAndOptionErrors) {
  const std::string program = proxyPath().string();
  struct Case {
    std::vector<std::string> args;
    int status;
    // What is printed before the usage text; asking for help prints the usage alone and counts as
    // success.
    std::string message;
  } cases[] = {
      {{"-h"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-cfg", "x"}, 2, "flag provided but not defined: -cfg\n"},
      {{"-config"}, 2, "flag needs an argument: -config\n"},
      {{"---config", "x"}, 2, "bad flag syntax: ---config\n"},
      {{"-=x"}, 2, "bad flag syntax: -=x\n"},
      {{"-version=maybe"}, 2, "invalid boolean value \"maybe\" for -version: parse error\n"},
  };
  for (const auto& c : cases) {
    const Ended r = runProxy(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    // Equality, not a substring: for -cfg the output is the error line, then the usage, and no log
    // entry at all.
    EXPECT_EQ(r.output, c.message + usageOf(program)) << c.args[0];
  }
}

TEST(Startup, NoConfigurationFile) {
  // Four ways to end up without a path: no arguments, an empty value, and a plain word or "--" in
  // front, after which -config is no longer read as an option.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"-config="}, {"run", "-config", "config.yaml"}, {"--", "-config", "x"}}) {
    const Ended r = runProxy(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.output,
                ::testing::EndsWith(plainLine("panic", "\"No configuration file provided\"")));
    // With the ending checked above, a single line feed means that the panic entry is the whole
    // output.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 1) << r.output;
    expectPlainLines(r.output);
  }
}

TEST(Startup, ConfigurationThatCannotBeOpened) {
  TempDir dir;
  dir.write("file", "logLevel: info\n");
  // The link's target is its own name in the same folder, so following it comes back to itself
  // until the system gives up.
  std::filesystem::create_symlink("loop", dir / "loop");
  struct Case {
    std::string path;
    std::string reason;
  } cases[] = {
      {(dir / "missing.yaml").string(), "no such file or directory"},
      {(dir / "file" / "config.yaml").string(), "not a directory"},
      {(dir / "loop").string(), "too many levels of symbolic links"},
  };
  for (const auto& c : cases) {
    const Ended r = runProxy({"-config", c.path});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.output, ::testing::EndsWith(
                              plainLine("panic", "\"open " + c.path + ": " + c.reason + "\"")));
    // The loading line is written only once the file is open, so a failed open must leave no trace
    // of it. ConfigurationsThatEndTheStart checks the other side.
    EXPECT_THAT(r.output, Not(HasSubstr("Loading configuration")));
  }
}

TEST(Startup, UnreadableConfiguration) {
  TempDir dir;
  // Another user may pass through the folder but not list it. The refusal must come from the
  // file's own mode, not from a folder that cannot be entered.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all |
                                               std::filesystem::perms::group_exec |
                                               std::filesystem::perms::others_exec);
  const auto path = dir.write("config.yaml", "logLevel: info\n");
  // The mode is taken away only after the content is written, for a test user without root's
  // rights could not open the file for writing afterwards.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  std::vector<std::string> args = {"-config", path.string()};
  std::filesystem::path program = proxyPath();
  if (::geteuid() == 0) {
    // Root reads every file: run the proxy as nobody instead.
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv is missing";
    // The options go in front, so the command reads setpriv, its options, the proxy's path, then
    // -config and the file. setpriv replaces itself with the proxy, so the status and output below
    // are the proxy's own.
    args.insert(args.begin(),
                {"--reuid=65534", "--regid=65534", "--clear-groups", program.string()});
    program = "/usr/bin/setpriv";
  }
  Process p(program, args);
  // waitExit gives an empty optional for a process that is still running, which is not equal to 2,
  // so a timeout fails here as well.
  EXPECT_EQ(p.waitExit(), 2);
  EXPECT_THAT(p.output(), ::testing::EndsWith(plainLine(
                              "panic", "\"open " + path.string() + ": permission denied\"")));
}

// The loading steps that end at the level parser or the decoder.
TEST(Startup, ConfigurationsThatEndTheStart) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string content;
    std::string panic;
  } cases[] = {
      {"empty.yaml", "", R"("not a valid logLevel: \"\"")"},
      {"comments.yaml", "# nothing here\n", R"("not a valid logLevel: \"\"")"},
      {"misspelt.yaml", "loglevel: info\n", R"("not a valid logLevel: \"\"")"},
      {"blank.yaml", "logLevel: ' info'\n", R"("not a valid logLevel: \" info\"")"},
      {"verbose.yaml", "logLevel: Verbose\n", R"("not a valid logLevel: \"Verbose\"")"},
      {"syntax.yaml", "logLevel: info\nconnection:\n  host: a\n bad: [\n", R"("yaml: line 4: )"},
      {"kinds.yaml", "logLevel: info\nsyslog:\n  enabled: 1\ndump:\n  rotateTimeout: '60'\n",
       R"x("yaml: decoding errors:\n  line 3: cannot decode !!int \"1\" as a boolean )x"
       R"x((syslog.enabled)\n  line 5: cannot decode !!str \"60\" as a duration (dump.rotateTimeout)")x"},
  };
  for (const auto& c : cases) {
    const auto path = dir.write(c.name, c.content);
    const Ended r = runProxy({"-config", path.string()});
    EXPECT_EQ(r.status, 2) << c.name;
    // Step 5 is written whatever the file says, then the panic entry ends the start.
    EXPECT_THAT(r.output, HasSubstr(plainLine(
                              "info", "\"Loading configuration from " + path.string() + "\"")));
    EXPECT_THAT(r.output, HasSubstr(" level=panic msg=" + c.panic)) << c.name;
    // One loading line and one panic line. The decoder's report spans several lines, but its line
    // feeds are written as \n inside the quotes, so it still counts as one.
    EXPECT_EQ(std::count(r.output.begin(), r.output.end(), '\n'), 2) << r.output;
    expectPlainLines(r.output);
  }
}

TEST(Startup, RelativeConfigurationPathFromTheWorkingFolder) {
  TempDir dir;
  // The bad level ends the process by itself, which runProxy relies on, and its name in the panic
  // proves that this very file was read.
  dir.write("conf/relative.yaml", "logLevel: nonsense\n");
  const Ended r = runProxy({"-config", "conf/relative.yaml"}, dir.path());
  EXPECT_EQ(r.status, 2);
  // The path is logged as it was given, not made absolute.
  EXPECT_THAT(r.output, HasSubstr("msg=\"Loading configuration from conf/relative.yaml\""));
  EXPECT_THAT(r.output, HasSubstr(R"(msg="not a valid logLevel: \"nonsense\"")"));
}

// The lines of the output, without their line feeds.
std::vector<std::string> linesOf(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Text after the last line feed is dropped; "a\nb" gives only "a".
  for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(output.substr(start, end - start));
  }
  return lines;
}

// The index of the first line at or after `from` that holds `text`, or -1.
int lineWith(const std::vector<std::string>& lines, const std::string& text, int from = 0) {
  // A negative `from` starts at the first line. The cast keeps the comparison signed, like the -1
  // this function returns.
  for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return -1;
}

TEST(Shutdown, OnSigintOrSigtermWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    TempDir dir;
    auto running =
        startRunning(dir, {.broadcasts = std::vector<BroadcastConfig>{}, .logLevel = "info"});
    auto& p = running->proxy;
    // The signal must wait for this line, or the writer might have no stop to log and the order
    // checks below would have nothing to find.
    ASSERT_TRUE(p->waitForOutput("Starting Tcp message writer"));
    p->signal(sig);
    EXPECT_EQ(p->waitExit(), 0);
    const std::string out = p->output();
    expectPlainLines(out);
    const auto lines = linesOf(out);
    const int shutting = lineWith(lines, "Shutting down the app");
    ASSERT_GE(shutting, 0) << out;
    EXPECT_EQ(p->countOutput("Shutting down the app"), 1);
    // The dump file writer, made first, is stopped last.
    const int lastStopped = lineWith(lines, "msg=\"Stopped Tcp message writer (");
    EXPECT_GT(lastStopped, shutting) << out;
    // "Stopp" covers both "Stopping" and "Stopped", so no service may begin or end its stop after
    // the writer's line.
    EXPECT_EQ(lineWith(lines, "Stopp", lastStopped + 1), -1) << out;
  }
}

// The teardown after the last service has stopped (the radar link, every
// task the services still run) writes nothing: the dump file writer's
// "Stopped" line is the last one.
TEST(Shutdown, NothingIsLoggedAfterTheLastServiceHasStopped) {
  TempDir dir;
  auto running = startRunning(dir, {.logLevel = "trace"});
  auto& p = running->proxy;
  // One frame goes through before the signal, so the shutdown is tested on a link that has been in
  // use.
  ASSERT_TRUE(sendFrame(running->link, frame(14, {1, 2})));
  ASSERT_TRUE(p->waitForOutput("New signals (GROUND)/14, bytes 10"));
  p->signalWhenCaught(SIGTERM);
  EXPECT_EQ(p->waitExit(), 0);
  const auto lines = linesOf(p->output());
  // back() on an empty vector is undefined, so the test has to end here when there is no output.
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), HasSubstr("msg=\"Stopped Tcp message writer (")) << p->output();
  EXPECT_TRUE(closedByPeer(running->link));
}

TEST(Shutdown, ServicesStopInTheReverseOrderOfTheirCreation) {
  TempDir dir;
  const std::string a = loopback(freePort());
  const std::string b = loopback(freePort());
  auto running =
      startRunning(dir, {.broadcasts = {{{a, {"*"}}, {b, {"136"}}}}, .logLevel = "info"});
  auto& p = running->proxy;
  // The expected order of stopping: b comes before a although a is configured first.
  const std::vector<std::string> order = {"Control server (", "Broadcast server (" + b + ")",
                                          "Broadcast server (" + a + ")", "Tcp message writer ("};
  // Every service must have logged its start before the signal, otherwise its stop lines could be
  // absent.
  for (const auto& name : order) ASSERT_TRUE(p->waitForOutput("Starting " + name)) << p->output();
  p->signalWhenCaught(SIGTERM);
  EXPECT_EQ(p->waitExit(), 0);
  const auto lines = linesOf(p->output());
  // Each service's three lines come before the next service is asked to stop.
  int at = lineWith(lines, "Shutting down the app");
  ASSERT_GE(at, 0);
  for (const auto& name : order) {
    for (const std::string step : {"Stopping ", "Waiting to stop ", "Stopped "}) {
      // Each search begins at the line found last, so the twelve lines must follow one another in
      // this order. A missing line gives -1, which the check below refuses. The msg=" prefix ties
      // the step to the beginning of the message.
      const int next = lineWith(lines, "msg=\"" + step + name, at);
      ASSERT_GT(next, at) << step << name << "\n" << p->output();
      at = next;
    }
  }
}

TEST(Shutdown, LaterSignalsAreIgnored) {
  TempDir dir;
  auto running = startRunning(dir, {.logLevel = "debug"});
  auto& p = running->proxy;
  // The signals are sent without a pause, so the later ones can arrive while the shutdown is under
  // way. Status 0 shows that none of them killed the process, and the single log line that none
  // began a second shutdown.
  for (int sig : {SIGTERM, SIGINT, SIGTERM, SIGINT, SIGINT}) p->signal(sig);
  EXPECT_EQ(p->waitExit(), 0);
  EXPECT_EQ(p->countOutput("Shutting down the app"), 1);
}

TEST(Shutdown, TheConfigurationFileStaysOpenWhileRunning) {
  TempDir dir;
  auto running = startRunning(dir, {.logLevel = "info"});
  auto& p = running->proxy;
  bool open = false;
  for (const auto& fd :
       std::filesystem::directory_iterator("/proc/" + std::to_string(p->pid()) + "/fd")) {
    std::error_code ec;
    // Each entry in this folder is a link to an open file. The error code overload gives an empty
    // path if a descriptor closes between listing and reading, where the other would throw. The
    // kernel reports resolved paths, so the temporary folder's own path must hold no links.
    if (std::filesystem::read_symlink(fd.path(), ec) == dir / "config.yaml") open = true;
  }
  EXPECT_TRUE(open);
  p->signal(SIGTERM);
  EXPECT_EQ(p->waitExit(), 0);
}

TEST(Shutdown, TheThresholdAppliesAfterLoading) {
  TempDir dir;
  auto running = startRunning(dir, {.logLevel = "WARN"}, Output::File, false);
  auto& p = running->proxy;
  p->signal(SIGINT);
  EXPECT_EQ(p->waitExit(), 0);
  // The loading line is written at the initial threshold; the shutdown line is
  // an info entry, below the warning threshold.
  EXPECT_EQ(p->countOutput("Loading configuration from"), 1);
  EXPECT_EQ(p->countOutput("Shutting down the app"), 0);
}

// What cannot hold a configuration is refused with a message naming the
// path, and nothing makes the start read without end or wait for ever.
TEST(Startup, UnfitConfigurationInputsAreRefused) {
  TempDir dir;
  std::filesystem::create_directory(dir / "folder");
  const std::string socketPath = (dir / "socket").string();
  net::Socket unixSocket(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // copy() adds no terminating zero; the zeroed struct and the byte kept free supply it. The path
  // has to fit, or the socket would be bound under a shortened name.
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(unixSocket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nobody opens this pipe for writing, so only the proxy's own time limit can end that case.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  {
    std::ofstream big(dir / "big.yaml");
    // 16u << 20 is 16,777,216 bytes, exactly 16 MiB, and the first line and last line feed add 16
    // more. The filler is a YAML comment, so length is all that is wrong with the file. The
    // enclosing block closes the stream, and so writes it out, before the proxy starts.
    big << "logLevel: info\n" << std::string(16u << 20, '#') << "\n";
  }
  const struct {
    std::string path;
    std::string panic;
  } cases[] = {
      {(dir / "folder").string(), ": a folder, not a configuration file"},
      {"/dev/zero", ": a device, not a configuration file"},
      {socketPath, ": a socket, not a configuration file"},
      {(dir / "big.yaml").string(), ": longer than 16 MiB, not a configuration file"},
      {(dir / "fifo").string(), ": nothing came from the pipe within 5s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const Ended r = runProxy({"-config", c.path});
    EXPECT_EQ(r.status, 2);
    EXPECT_THAT(r.output, ::testing::EndsWith(plainLine("panic", quoted(c.path + c.panic))));
  }
}

// A configuration written into a pipe, as `-config <(...)` makes, is read to
// its end.
TEST(Startup, ConfigurationFromAPipe) {
  TempDir dir;
  const auto fifo = dir / "config.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Process p(proxyPath(), {"-config", fifo.string()});
  std::this_thread::sleep_for(300ms);  // the relay waits for its writer
  {
    // Opening a pipe for writing blocks until a reader has it open. The end of this block closes
    // the writer, which gives the proxy its end of file; without it the read would go on waiting.
    std::ofstream writer(fifo);
    writer << "logLevel: info\ndump:\n  folder: " << (dir / "dumps").string()
           << "\nbroadcasts: []\nhttp: " << loopback(freePort())
           << "\nconnection:\n  control: " << loopback(freePort()) << "\n";
  }
  ASSERT_TRUE(p.waitForOutput("Starting Tcp message writer")) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.waitExit(), 0) << p.output();
}

// Termination signals are caught from the very start: one that comes while
// the start still waits for its configuration ends the process with status 0.
TEST(Shutdown, SignalDuringTheStartEndsInOrder) {
  TempDir dir;
  const auto fifo = dir / "config.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Process p(proxyPath(), {"-config", fifo.string()});
  // Until both handlers are in place, SIGINT would kill the process by its default action and the
  // status would not be 0.
  ASSERT_TRUE(eventually([&] { return p.catchesSignal(SIGINT) && p.catchesSignal(SIGTERM); }));
  p.signal(SIGINT);
  EXPECT_EQ(p.waitExit(), 0);
  // No configuration arrived, so there is neither a loading line nor a panic, and the early end is
  // silent.
  EXPECT_EQ(p.output(), "");
}

TEST(TerminalForm, ColouredLinesWithASecondsCounter) {
  TempDir dir;
  auto running = startRunning(dir, {.logLevel = "info"}, Output::Terminal);
  auto& p = running->proxy;
  ASSERT_TRUE(p->waitForOutput("Starting Tcp message writer"));
  p->signalWhenCaught(SIGTERM);
  EXPECT_EQ(p->waitExit(), 0);
  const std::string out = p->output();
  // Label in its colour, the seconds since start, the message padded to 44 characters.
  const std::regex form(
      "\x1b\\[(31m(PANI|FATA|ERRO)|33mWARN|36mINFO|37m(DEBU|TRAC))\x1b\\[0m"
      "\\[\\d{4,}\\] .{44,} ");
  for (const auto& line : linesOf(out)) EXPECT_TRUE(std::regex_match(line, form)) << line;
  // The counter is fixed at [0000], so these entries must come within the first second. "Shutting
  // down the app" has 21 characters and gets 23 spaces, then the one before the line feed. The
  // size test keeps the unsigned subtraction from wrapping for longer messages, such as a loading
  // line with a long path.
  const auto exact = [](const std::string& message) {
    return "\x1b[36mINFO\x1b[0m[0000] " + message +
           std::string(message.size() < 44 ? 44 - message.size() : 0, ' ') + " \n";
  };
  EXPECT_THAT(out,
              HasSubstr(exact("Loading configuration from " + (dir / "config.yaml").string())));
  EXPECT_THAT(out, HasSubstr(exact("Shutting down the app")));
  EXPECT_THAT(out, HasSubstr(exact("Connection established")));
}

TEST(TerminalForm, PanicInRed) {
  TempDir dir;
  auto p = startProxyOnTerminal(dir, "logLevel: loud\n");
  EXPECT_EQ(p->waitExit(), 2);
  // The message has 28 characters, so 16 spaces fill it up to 44. Its inner quotes stand bare
  // here, while the plain form escapes them.
  EXPECT_THAT(p->output(), HasSubstr("\x1b[31mPANI\x1b[0m[0000] not a valid logLevel: \"loud\"" +
                                     std::string(44 - 28, ' ') + " \n"));
}

}  // namespace
}  // namespace orlim::test
