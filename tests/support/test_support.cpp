/*
 * Implements temporary directories, file reading, condition polling and child processes for the
 * tests. Process spawns a program with posix_spawnp into its own process group, redirecting its
 * output into files of a private TempDir. Running reaps it without blocking and records its status
 * and output, and Wait and Run poll Running. The destructor kills the group, so anything a test
 * leaves running dies with the object.
 */
#include "support/test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace agent::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "agent-test-XXXXXX").string();
  // mkdtemp replaces the six X's in place with a unique suffix and creates the directory with
  // owner-only access.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& content, int mode) const {
  fs::path p = fs::path(path_) / rel;
  fs::create_directories(p.parent_path());
  {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << content;
  }
  ::chmod(p.c_str(), static_cast<mode_t>(mode));
  return p.string();
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline counts a condition that turned true during the final sleep;
  // a limit of 0 still evaluates cond once.
  return cond();
}

Process::Process(std::vector<std::string> args, std::vector<std::string> extraEnv) {
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (char** e = environ; *e; e++)
    envStore.emplace_back(*e);
  // Extra entries are appended after the inherited environment.
  for (auto& e : extraEnv)
    envStore.push_back(e);
  std::vector<char*> envp;
  for (auto& e : envStore)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is /dev/null so the child cannot wait on a terminal. dir_ is a member built
  // before this body, so its files can be named here.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, dir_.Join("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&fa, 2, dir_.Join("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  posix_spawnattr_setflags(&at,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child the leader of a new group whose id is its pid, which is what
  // kill(-pid) addresses later.
  posix_spawnattr_setpgroup(&at, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // An empty mask and default handlers keep blocked or ignored signals of the test process from
  // carrying over to the child.
  posix_spawnattr_setsigmask(&at, &none);
  posix_spawnattr_setsigdefault(&at, &all);
  int rc = posix_spawnp(&pid_, argv[0], &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) throw std::runtime_error("spawn failed: " + args[0]);
}

Process::~Process() {
  // While still unreaped, the process is killed and then waited for blocking, so no zombie
  // remains.
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
  } else if (pid_ > 0) {
    ::kill(-pid_, SIGKILL); // anything the program left behind in its group
  }
}

std::string Process::Out() const { return ReadFile(dir_.Join("out")); }
std::string Process::Err() const { return ReadFile(dir_.Join("err")); }

bool Process::WaitForOut(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return Out().find(text) != std::string::npos; }, limit);
}
bool Process::WaitForErr(const std::string& text, std::chrono::milliseconds limit) const {
  return WaitUntil([&] { return Err().find(text) != std::string::npos; }, limit);
}

// Signals only the process, not its group.
void Process::Signal(int sig) const { ::kill(pid_, sig); }

bool Process::Running() {
  if (reaped_) return false;
  int st;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  // After a reap the pid can no longer be queried, so status and output are recorded now and
  // reaped_ answers later calls.
  if (r == pid_) {
    reaped_ = true;
    // exitCode keeps -1 when a signal ended the process.
    if (WIFEXITED(st)) result_.exitCode = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) result_.signal = WTERMSIG(st);
    result_.out = Out();
    result_.err = Err();
    return false;
  }
  return true;
}

bool Process::Wait(std::chrono::milliseconds limit) {
  return WaitUntil([&] { return !Running(); }, limit);
}

RunResult Run(std::vector<std::string> args, std::chrono::milliseconds limit,
              std::vector<std::string> extraEnv) {
  Process p(std::move(args), std::move(extraEnv));
  if (!p.Wait(limit)) {
    // After a timeout the program is killed and reaped, so the returned result describes its end.
    p.Signal(SIGKILL);
    p.Wait();
  }
  return p.Result();
}

} // namespace agent::test
