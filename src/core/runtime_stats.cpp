// Run-time figures and the all-threads stack dump written when the process is forced to end.
//
// Allocation counts come from replacing the global operator new/delete: every C++ allocation
// of the program passes through them, and they count with relaxed atomics before handing the
// request to malloc/free. Stacks of other threads are captured by sending each one a real-time
// signal whose handler records backtrace() into a request slot.
#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <malloc.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cxxabi.h>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime: bytes currently allocated through its allocator.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "core/logger.hpp"

namespace {

// Allocation counters; relaxed because they are statistics, not synchronisation.
std::atomic<uint64_t> allocCount{0};
std::atomic<uint64_t> allocBytes{0};
std::atomic<uint64_t> freeCount{0};

void countAlloc(size_t n) {
  allocCount.fetch_add(1, std::memory_order_relaxed);
  allocBytes.fetch_add(n, std::memory_order_relaxed);
}

void countFree(void* p) {
  if (p) freeCount.fetch_add(1, std::memory_order_relaxed);
}

// The throwing allocation loop of the standard operator new: retry through the new-handler.
void* allocate(size_t n) {
  size_t want = n == 0 ? 1 : n;
  for (;;) {
    if (void* p = std::malloc(want)) {
      countAlloc(n);
      return p;
    }
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

void* allocateAligned(size_t n, std::align_val_t al) {
  size_t align = static_cast<size_t>(al);
  if (align < sizeof(void*)) align = sizeof(void*);
  // aligned_alloc wants a size that is a multiple of the alignment.
  size_t want = n == 0 ? align : (n + align - 1) & ~(align - 1);
  if (want < n) throw std::bad_alloc();
  for (;;) {
    if (void* p = std::aligned_alloc(align, want)) {
      countAlloc(n);
      return p;
    }
    std::new_handler h = std::get_new_handler();
    if (!h) throw std::bad_alloc();
    h();
  }
}

void release(void* p) noexcept {
  countFree(p);
  std::free(p);
}

} // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(size_t n, std::align_val_t al) { return allocateAligned(n, al); }
void* operator new[](size_t n, std::align_val_t al) { return allocateAligned(n, al); }
void* operator new(size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(n, al);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(n, al);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }

namespace agent {

namespace {

constexpr size_t kMaxStackText = 1 << 20; // the dump is cut at 1 MiB
constexpr int kMaxFrames = 64;
constexpr long kWaitMillis = 200; // a thread that does not answer by then is reported unavailable

pid_t currentTid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Reads a small /proc file whole; empty on failure.
std::string readProcFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The number of threads of this process, from the "Threads:" line of /proc/self/status.
uint64_t threadCount() {
  std::string status = readProcFile("/proc/self/status");
  size_t pos = status.find("\nThreads:");
  if (pos != std::string::npos) {
    uint64_t n = std::strtoull(status.c_str() + pos + 9, nullptr, 10);
    if (n > 0) return n;
  }
  return 1;
}

uint64_t bytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer's allocator serves malloc, so glibc's arena figures would stay near zero.
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
#endif
}

// One outstanding stack request. The handler claims it by swapping the target's thread id for
// its negative; a request that timed out is withdrawn by swapping in 0, so a late signal finds
// nothing to fill. Lives for the whole process because a late handler may still look at it.
struct StackRequest {
  std::atomic<pid_t> tid{0};
  void* frames[kMaxFrames];
  int count = 0;
  sem_t done;
};

StackRequest stackRequest;
std::mutex dumpMu; // serialises dumps: there is one request slot
std::once_flag installOnce;
int dumpSignal() { return SIGRTMIN + 3; }

void onDumpSignal(int) {
  int savedErrno = errno;
  pid_t self = currentTid();
  pid_t expected = self;
  if (stackRequest.tid.compare_exchange_strong(expected, -self)) {
    stackRequest.count = ::backtrace(stackRequest.frames, kMaxFrames);
    ::sem_post(&stackRequest.done);
  }
  errno = savedErrno;
}

void installDumpHandler() {
  // The first backtrace() loads the unwinder; do it here, not inside a signal handler.
  void* warm[4];
  (void)::backtrace(warm, 4);
  ::sem_init(&stackRequest.done, 0, 0);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = onDumpSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(dumpSignal(), &sa, nullptr);
}

bool waitDone(long millis) {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += millis / 1000;
  ts.tv_nsec += (millis % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000L;
  }
  for (;;) {
    if (::sem_clockwait(&stackRequest.done, CLOCK_MONOTONIC, &ts) == 0) return true;
    if (errno != EINTR) return false;
  }
}

enum class Capture { Done, Unavailable, Gone };

// Captures the stack of another thread of this process. Unavailable when it did not answer in
// time (for example because it blocks the signal); Gone when it ended before the signal.
Capture captureOther(pid_t tid, std::vector<void*>& frames) {
  stackRequest.tid.store(tid);
  if (::syscall(SYS_tgkill, ::getpid(), tid, dumpSignal()) != 0) {
    stackRequest.tid.store(0);
    return errno == ESRCH ? Capture::Gone : Capture::Unavailable;
  }
  if (!waitDone(kWaitMillis)) {
    pid_t expected = tid;
    if (stackRequest.tid.compare_exchange_strong(expected, 0)) return Capture::Unavailable;
    // The handler has claimed the request and is recording; it posts shortly.
    if (!waitDone(5000)) return Capture::Unavailable;
  }
  frames.assign(stackRequest.frames, stackRequest.frames + stackRequest.count);
  stackRequest.tid.store(0);
  return Capture::Done;
}

std::string threadName(pid_t tid) {
  std::string name = readProcFile("/proc/self/task/" + std::to_string(tid) + "/comm");
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0'))
    name.pop_back();
  return name;
}

std::vector<pid_t> threadIds() {
  std::vector<pid_t> ids;
  DIR* d = ::opendir("/proc/self/task");
  if (!d) return ids;
  while (struct dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && v > 0) ids.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return ids;
}

size_t distance(const void* from, const void* to) {
  return static_cast<size_t>(reinterpret_cast<uintptr_t>(to) - reinterpret_cast<uintptr_t>(from));
}

// One frame line: address, function (demangled when possible) and offset, and the module.
void appendFrame(std::string& out, int index, void* addr) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "  #%-2d %p ", index, addr);
  out += buf;
  Dl_info info;
  if (::dladdr(addr, &info) == 0) {
    out += "??\n";
    return;
  }
  if (info.dli_sname) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    out += status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    std::snprintf(buf, sizeof buf, "+0x%zx", distance(info.dli_saddr, addr));
    out += buf;
  } else {
    out += "??";
  }
  if (info.dli_fname) {
    // The offset in the module lets addr2line resolve frames without exported symbols.
    std::snprintf(buf, sizeof buf, "+0x%zx", distance(info.dli_fbase, addr));
    out += " (";
    out += info.dli_fname;
    out += buf;
    out += ")";
  }
  out += '\n';
}

void writeAllOut(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(1, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

} // namespace

Error LogStats() {
  Logger root = GetLogger("");
  root.Info("", {{"routines", threadCount()},
                 {"alloc", bytesInUse()},
                 {"malloc", allocCount.load(std::memory_order_relaxed)},
                 {"totalAlloc", allocBytes.load(std::memory_order_relaxed)},
                 {"frees", freeCount.load(std::memory_order_relaxed)}});
  return root.Sync();
}

void PrintStack() {
  std::call_once(installOnce, installDumpHandler);
  std::string text;
  {
    std::lock_guard lk(dumpMu);
    pid_t self = currentTid();
    for (pid_t tid : threadIds()) {
      std::vector<void*> frames;
      Capture got = Capture::Done;
      if (tid == self) {
        void* own[kMaxFrames];
        int n = ::backtrace(own, kMaxFrames);
        frames.assign(own, own + n);
      } else {
        got = captureOther(tid, frames);
      }
      if (got == Capture::Gone) continue;
      text += "thread " + std::to_string(tid) + " [" + threadName(tid) + "]:\n";
      if (got == Capture::Done) {
        for (size_t i = 0; i < frames.size(); i++)
          appendFrame(text, static_cast<int>(i), frames[i]);
      } else {
        text += "  (stack unavailable)\n";
      }
      text += '\n';
      if (text.size() >= kMaxStackText) break;
    }
  }
  if (text.size() > kMaxStackText) text.resize(kMaxStackText);
  writeAllOut("\n*** stack dump of all threads...\n");
  writeAllOut(text);
  writeAllOut("\n*** end\n");
}

} // namespace agent
