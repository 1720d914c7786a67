/*
 * Checks the logger's line format, field encoding, level routing through SetUpLogger, lazy
 * formatting, backup of the previous log at start, runtime figures and stack dumps. Format checks
 * write into a test::CaptureCore, whose second constructor argument turns the time prefix on.
 * Every check that calls SetUpLogger runs in a child forked by RunInChild, which sends the child's
 * standard output and error to files and keeps its global logger state out of the test process.
 * ParkedThreads creates named threads that wait on a condition, giving LogStats and PrintStack
 * known extra threads to report.
 */
#include "core/logger.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"
#include "support/test_support.hpp"

namespace agent {
namespace {

using namespace std::chrono_literals;
using test::ReadFile;
using test::TempDir;

// A value whose formatter counts how often it runs.
struct Counted {
  // Points at a counter owned by the caller; the formatter increments it, so a test can tell
  // whether formatting ran at all.
  int* calls;
};

} // namespace
} // namespace agent

// parse accepts only an empty format spec, and format bumps *calls before writing "counted", so
// every formatting of a Counted argument is counted.
template <> struct fmt::formatter<agent::Counted> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const agent::Counted& c, fmt::format_context& ctx) const {
    ++*c.calls;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace agent {
namespace {

// Each case logs once through a new Logger on a capture core without time, so the expected text is
// the level, a tab, the message, and then the fields as one object when there are any.
TEST(LoggerTest, LineFormat) {
  struct Case {
    const char* name;
    std::function<void(const Logger&)> log;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no fields", [](const Logger& l) { l.Info("server started"); }, "INFO\tserver started\n"},
      {"fields in order",
       [](const Logger& l) {
         // Call fields keep the order they are given in, are joined by ", ", and have a space
         // after each colon.
         l.Warn("listening", {{"port", 8443}, {"secure", true}});
       },
       "WARN\tlistening\t{\"port\": 8443, \"secure\": true}\n"},
      {"child fields first",
       [](const Logger& l) {
         // Fields bound with With come before the call's own fields.
         l.With({{"src", "WEB"}}).Error("listening", {{"port", 8443}, {"secure", true}});
       },
       "ERROR\tlistening\t{\"src\": \"WEB\", \"port\": 8443, \"secure\": true}\n"},
      {"only child fields",
       [](const Logger& l) {
         // Chained With calls append their fields after the earlier ones; with no call fields only
         // the bound fields print.
         l.With({{"src", "TIMER"}}).With({{"owner", "SYSMAN"}}).Debug("tick");
       },
       "DEBUG\ttick\t{\"src\": \"TIMER\", \"owner\": \"SYSMAN\"}\n"},
      {"empty message",
       [](const Logger& l) {
         // An empty message still leaves its tab, so two tabs come in a row before the fields.
         l.Info("", {{"a", 1}});
       },
       "INFO\t\t{\"a\": 1}\n"},
      {"formatted message", [](const Logger& l) { l.Infof("ran for {}", "3s"); },
       "INFO\tran for 3s\n"},
      {"levels above error", [](const Logger& l) { l.Log(Level::DPanic, "x"); }, "DPANIC\tx\n"},
      {"panic", [](const Logger& l) { l.Log(Level::Panic, "x"); }, "PANIC\tx\n"},
      {"fatal", [](const Logger& l) { l.Log(Level::Fatal, "x"); }, "FATAL\tx\n"},
  };
  for (const auto& c : cases) {
    // A new core for each case keeps Lines() down to that case's single entry, and Debug as the
    // level lets every case through, the levels above Error included.
    auto core = std::make_shared<test::CaptureCore>(Level::Debug, false);
    c.log(Logger(core));
    auto lines = core->Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_EQ(lines[0], c.want) << c.name;
  }
}

// With time turned on, each line starts with a UTC stamp that has exactly three fractional digits
// and a Z, followed by a tab.
TEST(LoggerTest, TimePartIsUtcWithMilliseconds) {
  auto core = std::make_shared<test::CaptureCore>(Level::Debug, true);
  auto before = std::chrono::system_clock::now();
  Logger(core).Info("m", {{"k", 1}});
  auto after = std::chrono::system_clock::now();
  auto lines = core->Lines();
  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m,
                               std::regex(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)\.(\d{3})Z)"
                                          "\tINFO\tm\t\\{\"k\": 1\\}\n")))
      << lines[0];
  // Reads the whole seconds back as UTC with timegm and adds the milliseconds, so a stamp ending
  // in ":05.123Z" gives five seconds plus 123 ms.
  struct tm tmv = {};
  ASSERT_NE(strptime(m[1].str().c_str(), "%Y-%m-%dT%H:%M:%S", &tmv), nullptr);
  auto stamp = std::chrono::system_clock::from_time_t(timegm(&tmv)) +
               std::chrono::milliseconds(std::stoi(m[2].str()));
  // before is floored to milliseconds because the stamp carries only milliseconds: a call at .1237
  // s prints .123, which would otherwise compare as earlier than before.
  EXPECT_GE(stamp, std::chrono::floor<std::chrono::milliseconds>(before));
  EXPECT_LE(stamp, after);
}

// Each field is rendered on its own through AppendTo, which writes the quoted key, ": " and then
// the value.
TEST(LoggerTest, FieldValueKinds) {
  const Error cause = Error::New("no such file");
  // The wrapped error's text is the prefix followed by the cause's text, and that joined text is
  // what the error field must show.
  const Error wrapped = Error::Wrap("open failed: ", cause);
  struct Case {
    const char* name;
    LogField field;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"string escaping", {"v", "a\"b\\c\nd\te\rf\x01g"}, R"("a\"b\\c\nd\te\rf\u0001g")"},
      {"utf8 kept", {"v", "1.5\xc2\xb5s \xe2\x82\xac"}, "\"1.5\xc2\xb5s \xe2\x82\xac\""},
      {"invalid utf8 replaced",
       {"v", "a\xff"
             "b\xc3"},
       R"("a\ufffdb\ufffd")"},
      {"negative int", {"v", -42}, "-42"},
      {"int64", {"v", int64_t{-9007199254740993}}, "-9007199254740993"},
      {"uint64 max", {"v", UINT64_MAX}, "18446744073709551615"},
      {"bool", {"v", false}, "false"},
      {"duration seconds", {"v", std::chrono::seconds(10)}, R"("10s")"},
      {"duration fraction", {"v", std::chrono::milliseconds(1500)}, R"("1.5s")"},
      {"error as text", {"v", wrapped}, R"("open failed: no such file")"},
      {"float", {"v", 2.5}, "2.5"},
      {"raw json", LogField::Json("v", "[1,2]"), "[1,2]"},
  };
  for (const auto& c : cases) {
    std::string out;
    c.field.AppendTo(out);
    EXPECT_EQ(out, "\"v\": " + c.want) << c.name;
  }
}

// exitCode stays -1 when fork failed or the child did not exit normally, for example when a signal
// killed it.
struct ChildResult {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs body in a forked child whose standard output and error go to files, and returns what
// the child printed and the exit code it returned.
ChildResult RunInChild(const TempDir& dir, const std::string& name,
                       const std::function<int()>& body) {
  std::string outPath = dir.Join(name + ".out");
  std::string errPath = dir.Join(name + ".err");
  // Flushing before fork keeps buffered parent output from being written twice, once by each
  // process.
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    // Both files are opened before either dup2, so any failure exits with 120 before the body
    // runs.
    int o = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(120);
    // 121 is left when the body throws; _exit skips the atexit handlers and static destructors the
    // child inherited from the test process.
    int code = 121;
    try {
      code = body();
    } catch (...) {
    }
    _exit(code);
  }
  ChildResult r;
  if (pid < 0) return r;
  int status = 0;
  // Retries when a signal interrupts the wait, so a started child is always reaped.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  // The files are read only after the child has ended, so they hold everything it wrote.
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

// Entries that pass the level but are below Error go to standard output, Error entries go to
// standard error, and with a log directory app.log gets every entry that passes the level; the
// "fatal" case shows an Error still reaching standard error while the file stays empty.
TEST(LoggerTest, SetUpLoggerRoutesLevelsToOutputs) {
  struct Case {
    const char* name;
    const char* level;
    bool withDir;
    std::string wantOut;
    std::string wantErr;
    std::optional<std::string> wantFile; // nullopt: no log directory
  };
  // Every case logs the same entries at each level.
  auto logAll = [] {
    Logger root = GetLogger("");
    root.Debug("debug entry");
    root.Info("info entry");
    // A named logger adds its name as the first field, "src".
    GetLogger("WEB").Warn("warn entry", {{"port", 8443}});
    root.Error("error entry", {{"code", 7}});
  };
  // Printed when the level lets Info through; its field shows the lowercased level actually used,
  // so "DEBUG" gives "debug" and "verbose" falls back to "info".
  const std::string setupInfo = "INFO\tlogger setup\t{\"level\": \"info\"}\n";
  const std::string info = "INFO\tinfo entry\n";
  const std::string warn = "WARN\twarn entry\t{\"src\": \"WEB\", \"port\": 8443}\n";
  const std::string error = "ERROR\terror entry\t{\"code\": 7}\n";
  const std::vector<Case> cases = {
      {"error level with log directory", "error", true, "", error, error},
      {"warn level", "warn", false, warn, error, std::nullopt},
      {"no level means info without warning", "", true, setupInfo + info + warn, error,
       setupInfo + info + warn + error},
      {"unknown level warns without line end", "verbose", false,
       "invalid log level verbose, using info" + setupInfo + info + warn, error, std::nullopt},
      {"capitals accepted", "DEBUG", false,
       "INFO\tlogger setup\t{\"level\": \"debug\"}\nDEBUG\tdebug entry\n" + info + warn, error,
       std::nullopt},
      {"above error still reports errors", "fatal", true, "", error, ""},
  };
  // Numbers the output files of each child.
  int n = 0;
  for (const auto& c : cases) {
    TempDir dir;
    // An empty log directory means no file output at all.
    std::string logDir = c.withDir ? dir.Join("logs") : "";
    // SetUpLogger changes state for the whole process, so each case runs in its own child and
    // never sees an earlier case's setup.
    auto r = RunInChild(dir, "run" + std::to_string(n++), [&] {
      SetUpLogger(c.level, logDir, false);
      logAll();
      return 0;
    });
    EXPECT_EQ(r.exitCode, 0) << c.name;
    EXPECT_EQ(r.out, c.wantOut) << c.name;
    EXPECT_EQ(r.err, c.wantErr) << c.name;
    if (c.wantFile) {
      EXPECT_EQ(ReadFile(logDir + "/app.log"), *c.wantFile) << c.name;
    }
  }
}

// The third SetUpLogger argument true puts the UTC millisecond stamp and a tab before every line,
// on standard output, on standard error and in app.log.
TEST(LoggerTest, ConsoleFlagAddsTimeToEveryOutput) {
  TempDir dir;
  std::string logDir = dir.Join("logs");
  auto r = RunInChild(dir, "console", [&] {
    SetUpLogger("info", logDir, true);
    GetLogger("").Error("failed");
    return 0;
  });
  ASSERT_EQ(r.exitCode, 0);
  const std::string stamp = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\t)";
  std::regex setup(stamp + "INFO\tlogger setup\t\\{\"level\": \"info\"\\}\n");
  std::regex failed(stamp + "ERROR\tfailed\n");
  EXPECT_TRUE(std::regex_match(r.out, setup)) << r.out;
  EXPECT_TRUE(std::regex_match(r.err, failed)) << r.err;
  // The file holds the setup line and then the error, both stamped.
  EXPECT_TRUE(std::regex_match(ReadFile(logDir + "/app.log"),
                               std::regex(stamp + "INFO\t[^\n]*\n" + stamp + "ERROR\tfailed\n")));
}

// The child returns the count of formatter runs as its exit code, so exit code 1 means only the
// Infof argument was formatted and both Debugf calls, on the root and on a named logger, skipped
// formatting at level info.
TEST(LoggerTest, EntriesBelowLevelAreNeverFormatted) {
  TempDir dir;
  auto r = RunInChild(dir, "lazy", [] {
    SetUpLogger("info", "", false);
    int calls = 0;
    GetLogger("").Debugf("value {}", Counted{&calls});
    GetLogger("WEB").Debugf("value {}", Counted{&calls});
    GetLogger("").Infof("value {}", Counted{&calls});
    return calls;
  });
  EXPECT_EQ(r.exitCode, 1) << "only the info entry may format its argument";
  EXPECT_EQ(r.out, "INFO\tlogger setup\t{\"level\": \"info\"}\nINFO\tvalue counted\n");
}

// Each SetUpLogger with a directory keeps the existing app.log as a backup named app- plus a time
// stamp with dashes for colons plus .log, then starts a new app.log; two runs leave exactly one
// backup, holding the first run.
TEST(LoggerTest, EachStartKeepsThePreviousLogAsBackup) {
  TempDir dir;
  std::string logDir = dir.Join("logs");
  for (const char* run : {"first run", "second run"}) {
    auto r = RunInChild(dir, "start", [&] {
      SetUpLogger("info", logDir, false);
      GetLogger("").Info(run);
      return 0;
    });
    ASSERT_EQ(r.exitCode, 0);
  }
  // Anything in the directory other than app.log counts as a backup.
  std::vector<std::string> backups;
  for (const auto& e : std::filesystem::directory_iterator(logDir))
    if (e.path().filename() != "app.log") backups.push_back(e.path().string());
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(std::regex_match(std::filesystem::path(backups[0]).filename().string(),
                               std::regex(R"(app-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)")));
  EXPECT_NE(ReadFile(backups[0]).find("INFO\tfirst run\n"), std::string::npos);
  std::string current = ReadFile(logDir + "/app.log");
  EXPECT_EQ(current.find("first run"), std::string::npos);
  EXPECT_NE(current.find("INFO\tsecond run\n"), std::string::npos);
}

// Threads parked on a condition until released; joined on destruction.
class ParkedThreads {
public:
  // Starts one thread per name; a thread whose name starts with "masked" blocks all signals.
  explicit ParkedThreads(const std::vector<std::string>& names) {
    // The constructor returns only once every thread has counted itself in started_, so names and
    // signal masks are set before the caller looks at the threads.
    for (const auto& name : names) {
      // name is copied into the lambda, so the thread does not depend on the caller's vector.
      threads_.emplace_back([this, name] {
        // rfind with position 0 is a prefix test.
        if (name.rfind("masked", 0) == 0) {
          sigset_t all;
          sigfillset(&all);
          // PrintStack reports a thread that blocks every signal as "(stack unavailable)", which
          // is what the stack test expects for masked1.
          pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
        pthread_setname_np(pthread_self(), name.c_str());
        std::unique_lock lk(mu_);
        // Counts itself under the lock and wakes the constructor, then waits until the destructor
        // sets released_.
        started_++;
        cv_.notify_all();
        cv_.wait(lk, [&] { return released_; });
      });
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return started_ == threads_.size(); });
  }
  // released_ is set under the lock so no waiting thread misses it; each thread is then woken and
  // joined.
  ~ParkedThreads() {
    {
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_)
      t.join();
  }

private:
  std::mutex mu_; // guards started_ and released_
  std::condition_variable cv_;
  size_t started_ = 0;
  bool released_ = false;
  std::vector<std::thread> threads_;
};

// LogStats writes one Info line with an empty message and five counters; three snapshots are
// taken, before allocating, while holding the blocks and after freeing them.
TEST(LoggerTest, LogStatsWritesRuntimeFigures) {
  test::LogCapture cap(Level::Info);
  ParkedThreads parked({"stats1", "stats2"});
  std::regex shape(R"(INFO\t\t\{"routines": (\d+), "alloc": (\d+), "malloc": (\d+), )"
                   R"("totalAlloc": (\d+), "frees": (\d+)\}\n)");
  struct Figures {
    uint64_t routines, alloc, malloc, totalAlloc, frees;
  };
  // Any truthy result from LogStats, a count of new lines other than one, or a line of another
  // shape gives no figures.
  auto stats = [&]() -> std::optional<Figures> {
    size_t before = cap->Lines().size();
    if (LogStats()) return std::nullopt;
    auto lines = cap->Lines();
    if (lines.size() != before + 1) return std::nullopt;
    std::smatch m;
    if (!std::regex_match(lines.back(), m, shape)) return std::nullopt;
    return Figures{std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3]), std::stoull(m[4]),
                   std::stoull(m[5])};
  };

  auto first = stats();
  ASSERT_TRUE(first) << cap->Text();
  // At least the main thread and the two parked threads.
  EXPECT_GE(first->routines, 3u);

  // 100 blocks of 1000 bytes, 100,000 bytes held at once.
  constexpr size_t kBlocks = 100, kSize = 1000;
  std::vector<void*> blocks;
  blocks.reserve(kBlocks);
  for (size_t i = 0; i < kBlocks; i++)
    blocks.push_back(::operator new(kSize));
  // The aligned form takes sizes that are not a multiple of the alignment.
  void* aligned = ::operator new(kSize + 1, std::align_val_t(64));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned) % 64, 0u);
  auto held = stats();
  ::operator delete(aligned, std::align_val_t(64));
  for (void* p : blocks)
    ::operator delete(p);
  auto released = stats();
  ASSERT_TRUE(held && released);

  // The 100 blocks plus the aligned one make at least 101 new allocations, and totalAlloc grows by
  // at least 101 × 1000 = 101,000 bytes.
  EXPECT_GE(held->malloc - first->malloc, kBlocks + 1);
  EXPECT_GE(held->totalAlloc - first->totalAlloc, (kBlocks + 1) * kSize);
  // alloc is bytes in use at the moment, so only half of the 100,000 held bytes is demanded, and
  // frees made elsewhere between the two snapshots still pass.
  EXPECT_GE(held->alloc, first->alloc + kBlocks * kSize / 2);
  // The 101 deletes raise frees by at least 101.
  EXPECT_GE(released->frees - held->frees, kBlocks + 1);
}

// The dump opens with a "\n*** " line that mentions threads and ends with "\n*** end\n"; each
// thread has a "thread <id> [<name>]:" header, indented frame lines and a blank line.
TEST(LoggerTest, PrintStackDumpsEveryThread) {
  TempDir dir;
  ParkedThreads parked({"parked1", "parked2", "masked1"});
  std::string path = dir.Join("stacks");
  // Standard output is swapped for a file around the call: flushing first keeps earlier buffered
  // output out of the file, and the saved duplicate restores the original descriptor afterwards.
  std::fflush(stdout);
  int saved = dup(1);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(saved, 0);
  ASSERT_GE(fd, 0);
  dup2(fd, 1);
  ::close(fd);
  PrintStack();
  dup2(saved, 1);
  ::close(saved);

  std::string out = ReadFile(path);
  ASSERT_EQ(out.rfind("\n*** ", 0), 0u) << out;
  EXPECT_NE(out.substr(0, out.find('\n', 1)).find("threads"), std::string::npos);
  // 9 is the length of "\n*** end\n".
  ASSERT_GE(out.size(), 9u);
  EXPECT_EQ(out.substr(out.size() - 9), "\n*** end\n");

  // A thread's block: its header and the frame lines up to the blank line that ends it.
  auto block = [&](const std::string& name) {
    std::smatch m;
    // Captures the indented lines between a thread's header and the blank line that ends its
    // block.
    std::regex re("thread \\d+ \\[" + name + "\\]:\n((?:  [^\n]*\n)+)\n");
    return std::regex_search(out, m, re) ? m[1].str() : std::string();
  };
  for (const char* name : {"parked1", "parked2"}) {
    std::string frames = block(name);
    // A parked thread waits on a condition variable, so its frames include frame #0 and a libc
    // frame.
    EXPECT_NE(frames.find("  #0 "), std::string::npos) << name << "\n" << out;
    EXPECT_NE(frames.find("libc.so"), std::string::npos) << name << "\n" << out;
  }
  EXPECT_EQ(block("masked1"), "  (stack unavailable)\n") << out;
  // The calling thread's own id appears, so the thread that prints the dump is listed too.
  EXPECT_NE(out.find("thread " + std::to_string(gettid()) + " ["), std::string::npos);
}

} // namespace
} // namespace agent
