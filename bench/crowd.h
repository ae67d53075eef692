#pragma once
// A crowd of sleeping processes holding descriptors, as a busy desktop has
// them, for as long as the object lives: the load of the termios layer's
// look through other processes' descriptors. Each process holds
// `descriptors` of them besides those it inherits: half on /dev/null (the
// device nodes the look must tell apart from the port), the rest pipe ends.
// Made before any thread starts, the processes do nothing but sleep, and go
// when the object goes or the program ends.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace km36::bench {

class Crowd {
public:
  Crowd(int processes, int descriptors) {
    // Each needs its descriptors and a little room.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < rlim_t(descriptors) + 64 &&
        files.rlim_max >= rlim_t(descriptors) + 64) {
      files.rlim_cur = rlim_t(descriptors) + 64;
      ::setrlimit(RLIMIT_NOFILE, &files);
    }
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    const pid_t parent = ::getpid();
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) Sleep(parent, descriptors, ready);
      if (pid < 0) break;
      pids_.push_back(pid);
    }
    ::close(ready[1]);
    // Measured only once every process holds its descriptors.
    char got = 0;
    for (std::size_t n = 0; n < pids_.size() && ::read(ready[0], &got, 1) == 1;) ++n;
    ::close(ready[0]);
  }
  ~Crowd() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  int Size() const { return static_cast<int>(pids_.size()); }

private:
  [[noreturn]] static void Sleep(pid_t parent, int descriptors, const int ready[2]) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the benchmark
    if (::getppid() != parent) ::_exit(0);
    ::close(ready[0]);
    int held = 0;
    for (; held < (descriptors + 1) / 2; ++held) (void)::open("/dev/null", O_RDONLY);
    for (int ends[2]; held + 2 <= descriptors && ::pipe(ends) == 0;) held += 2;
    if (held < descriptors) (void)::open("/dev/null", O_RDONLY);
    (void)!::write(ready[1], "R", 1);
    ::close(ready[1]);
    for (;;) ::pause();
  }

  std::vector<pid_t> pids_;
};

// What the look has before it: the processes in /proc and their
// descriptors, as far as this user may see them.
struct ProcTally {
  int64_t processes = 0;
  int64_t descriptors = 0;
};

inline ProcTally CountProc() {
  ProcTally tally;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return tally;
  while (const dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ++tally.processes;
    const std::string folder = std::string("/proc/") + e->d_name + "/fd";
    DIR* fds = ::opendir(folder.c_str());
    if (fds == nullptr) continue;
    while (const dirent* f = ::readdir(fds)) tally.descriptors += f->d_name[0] != '.' ? 1 : 0;
    ::closedir(fds);
  }
  ::closedir(proc);
  return tally;
}

}  // namespace km36::bench
