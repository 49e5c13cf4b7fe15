/*
 * Starts programs and follows them to their end. spawn() checks the options, prepares arguments,
 * environment and pipes, then goes through clone_and_exec() or posix_spawn. run_process() calls
 * pump() on its own thread and then reaps the child; start_process() hands the pipes to a detached
 * watcher thread that does the same and publishes the result in ChildProcess::State under its
 * mutex. pump() observes the end without reaping, so waitpid has to follow it. spawn_unwatched()
 * shares only the environment building and leaves reaping to its caller.
 */
#include "platform/process.h"
#include "platform/account.h"
#include "platform/no_follow.h"
#include "platform/secret_settings.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace vornw::platform {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChildCaptureLimit = 16u << 20;

struct Pipe {
  UniqueFd read, write;
};

// Both ends are close-on-exec, so a program started by another thread at the same moment does not
// inherit them and hold the pipe open.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sys_error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The environment of the child: ours, without the secret settings unless
// asked, with the additions applied.
std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (!options.pass_secret_settings && sets_secret_setting(*e)) continue;
    const std::string_view entry(*e);
    if (options.drop_session_variables && (entry.starts_with("XDG_") || entry.starts_with("DBUS_"))) continue;
    env.emplace_back(*e);
  }
  // Additions come after the filters, so env may set an XDG_ variable that was dropped above.
  // Earlier entries of the name go first, so a repeated name keeps its last value. The prefix
  // includes the '=': adding PATH removes "PATH=/bin" but not "PATHEXT=x".
  for (const auto& [name, value] : options.env) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& entry) { return entry.starts_with(prefix); });
    env.push_back(prefix + value);
  }
  return env;
}

struct Spawned {
  pid_t pid = -1;
  UniqueFd in, out, err;  // our ends; empty when not used
};

// What the child of clone_and_exec needs, prepared by the parent; the
// child shares the parent's memory until it calls exec, so it only reads this
// and reports a failure in `err`.
struct ChildSetup {
  const char* program;
  int program_fd;  // started from this descriptor when >= 0
  char** argv;
  char** envp;
  int streams[3];
  const char* dir;
  int dir_fd;  // entered with fchdir when >= 0
  const ProcessAccount* run_as;
  bool own_group;
  bool inherit_streams;
  bool parent_death;
  pid_t parent;
  // Written by the child and read by the parent once clone returns; 0 means that no step reported
  // a failure.
  int err = 0;
};

// Runs on the borrowed stack between clone and exec. Code added here must not allocate, throw or
// change the program's variables, because every write lands in the parent's memory.
int child_main(void* arg) {
  auto* setup = static_cast<ChildSetup*>(arg);
  auto fail_child = [setup](int err) {
    setup->err = err;
    ::_exit(127);
  };
  // An exec resets handlers by itself but keeps ignored signals ignored, so they are put back
  // here. The handler table is the child's own copy, as the clone does not pass CLONE_SIGHAND.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  // Unblocked only now, when no handler is left to run in the shared memory.
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (setup->run_as) {
    // A change of credentials clears the parent-death signal: asked after it.
    const ProcessAccount& account = *setup->run_as;
    if (const int err = drop_to_account_raw(account.uid, account.gid, account.groups.data(), account.groups.size()))
      fail_child(err);
  }
  if (setup->parent_death) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(errno);
    // A parent that died before the prctl sends no signal; the changed parent pid shows that case.
    // 137 is 128 + 9, the code of a SIGKILL.
    if (::getppid() != setup->parent) ::_exit(137);  // the parent is already gone
  }
  // Makes the child's pid its group id, so a kill of -pid also reaches the descendants that stay
  // in the group.
  if (setup->own_group) ::setpgid(0, 0);
  const int modes[3] = {O_RDONLY, O_WRONLY, O_WRONLY};
  for (int target = 0; target < 3 && !setup->inherit_streams; ++target) {
    int fd = setup->streams[target];
    if (fd < 0) fd = ::open("/dev/null", modes[target] | O_CLOEXEC);
    if (fd < 0) fail_child(errno);
    if (::dup2(fd, target) < 0) fail_child(errno);
  }
  // Has to come before the closing below, which would take dir_fd away.
  if (setup->dir_fd >= 0 && ::fchdir(setup->dir_fd) != 0) fail_child(errno);
  // With the program on descriptor 7, 3 to 6 and then 8 upwards are closed; on 3 the lower range
  // would be empty and is skipped.
  const int keep = setup->program_fd;
  if (keep < 0) {
    ::syscall(SYS_close_range, 3, ~0U, 0);
  } else {
    // The program's descriptor stays until the exec, which closes it.
    if (keep > 3) ::syscall(SYS_close_range, 3, static_cast<unsigned>(keep - 1), 0);
    ::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0U, 0);
  }
  if (setup->dir_fd < 0 && setup->dir && ::chdir(setup->dir) != 0) fail_child(errno);
  if (keep >= 0) {
    ::syscall(SYS_execveat, keep, "", setup->argv, setup->envp, AT_EMPTY_PATH);
  } else {
    ::execve(setup->program, setup->argv, setup->envp);
  }
  fail_child(errno);
  return 127;
}

// Starts the child with clone (shared memory, the parent waiting until exec,
// as posix_spawn does) so that it can ask for SIGKILL when its parent thread
// ends, or start from a descriptor, which posix_spawn has no attribute for.
// Error: the system's error text of the start or of the exec.
Result<pid_t> clone_and_exec(const fs::path& program, int program_fd, std::vector<char*>& argv,
                             std::vector<char*>& envp, const UniqueFd& child_in, const UniqueFd& child_out, const UniqueFd& child_err,
                             const std::optional<fs::path>& working_dir, int working_dir_fd,
                             const std::optional<ProcessAccount>& run_as, bool own_group, bool inherit_streams,
                             bool parent_death) {
  constexpr std::size_t kStack = 64 * 1024;
  void* stack = ::mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return fail(sys_error_text(errno));
  ChildSetup setup{program.c_str(),
                   program_fd,
                   argv.data(),
                   envp.data(),
                   {child_in.get(), child_out.get(), child_err.get()},
                   working_dir ? working_dir->c_str() : nullptr,
                   working_dir_fd,
                   run_as ? &*run_as : nullptr,
                   own_group,
                   inherit_streams,
                   parent_death,
                   ::getpid()};
  // No handler of ours may run in the child while it shares our memory.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  // The stack grows downwards, so clone gets its upper end. CLONE_VFORK holds this thread until
  // the child execs or exits, which is why setup may be a local and the stack can be unmapped
  // right after.
  const pid_t pid = ::clone(child_main, static_cast<char*>(stack) + kStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
  // Saved at once, because the calls below may change errno.
  const int clone_err = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStack);
  if (pid < 0) return fail(sys_error_text(clone_err));
  // The child got a pid but never became the program; it is reaped here, since the caller receives
  // only the error.
  if (setup.err != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(sys_error_text(setup.err));
  }
  return pid;
}

Result<Spawned> spawn(const ProcessOptions& options, bool own_group) {
  for (const auto& arg : options.args) {
    if (has_nul(arg)) return fail(sys_error_text(EINVAL));
  }
  for (const auto& [name, value] : options.env) {
    // A name "A=B" with value "c" would become "A=B=c" and be read as A set to "B=c".
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      return fail(sys_error_text(EINVAL));
    }
  }
  const std::string program_text = options.program.string();
  if (program_text.empty() || has_nul(program_text)) return fail(sys_error_text(ENOENT));
  const bool from_fd = options.program_fd >= 0;
  const auto path = from_fd ? std::optional<fs::path>(options.program) : find_program(program_text);
  if (!path) return fail(sys_error_text(ENOENT));

  // The pointer arrays point into args and env, so both vectors must be complete before data() is
  // taken and must live until the start returns.
  std::vector<std::string> args;
  args.push_back(program_text);
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = child_environment(options);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  Spawned result;
  // The child's ends close when this function returns. If our copy of a write end stayed open, the
  // reader would never see the end of the stream.
  UniqueFd child_in, child_out, child_err;
  if (options.input && !options.inherit_streams) {
    auto p = make_pipe();
    if (!p) return fail(p.error());
    child_in = std::move(p->read);
    result.in = std::move(p->write);
  }
  if (options.capture_output && !options.inherit_streams) {
    auto o = make_pipe();
    if (!o) return fail(o.error());
    auto e = make_pipe();
    if (!e) return fail(e.error());
    child_out = std::move(o->write);
    result.out = std::move(o->read);
    child_err = std::move(e->write);
    result.err = std::move(e->read);
  }

  // These options need steps in the child that the posix_spawn path below does not set up.
  if (options.die_with_parent || from_fd || options.working_dir_fd >= 0 || options.run_as) {
    auto started = clone_and_exec(*path, options.program_fd, argv, envp, child_in, child_out, child_err,
                                  options.working_dir, options.working_dir_fd, options.run_as, own_group,
                                  options.inherit_streams, options.die_with_parent);
    if (!started) return fail(started.error());
    result.pid = *started;
    // pump() reads and writes until EAGAIN, so our ends must not block. The two ends of a pipe
    // have separate status flags, so the child's ends keep blocking as programs expect.
    for (const UniqueFd* fd : {&result.in, &result.out, &result.err}) {
      if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
    return result;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Destroys both objects on every return below, early failures included.
  struct Cleanup {
    posix_spawn_file_actions_t* actions;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(actions);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&actions, &attr};

  auto connect = [&](const UniqueFd& fd, int target, int flags) {
    if (fd) return posix_spawn_file_actions_adddup2(&actions, fd.get(), target);
    return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
  };
  int rc = 0;
  if (!options.inherit_streams) {
    rc = connect(child_in, 0, O_RDONLY);
    if (rc == 0) rc = connect(child_out, 1, O_WRONLY);
    if (rc == 0) rc = connect(child_err, 2, O_WRONLY);
  }
  // Nothing else reaches the child, whatever other code left open.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && options.working_dir) {
    rc = posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  }
  if (rc != 0) return fail(sys_error_text(rc));

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group whose id is the child's pid.
  if (own_group) posix_spawnattr_setpgroup(&attr, 0);

  rc = ::posix_spawn(&result.pid, path->c_str(), &actions, &attr, argv.data(), envp.data());
  if (rc != 0) return fail(sys_error_text(rc));
  for (const UniqueFd* fd : {&result.in, &result.out, &result.err}) {
    if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
  return result;
}

// Reads until the pipe is empty, and drops fd at the end of the stream, which takes it out of
// pump()'s poll set. The descriptor must be non-blocking, or the last read would wait.
void read_available(UniqueFd& fd, std::string& into, std::size_t limit) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      // With limit 10 and 8 bytes kept, a read of 5 appends 2 and drops 3. Reading on past the
      // limit keeps the child from blocking on a full pipe.
      const std::size_t room = into.size() < limit ? limit - into.size() : 0;
      into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno != EAGAIN) fd.reset();  // end of stream or a real error
    return;
  }
}

// Writes what the pipe takes; SIGPIPE is held off so that a child that
// closed its input only ends the writing.
void write_available(UniqueFd& fd, std::string_view& pending) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  while (!pending.empty()) {
    const ssize_t n = ::write(fd.get(), pending.data(), pending.size());
    if (n > 0) {
      pending.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    pending = {};  // EPIPE or another error: the child takes no more input
    // The blocked SIGPIPE is now pending on this thread; it is taken off here, or restoring the
    // old mask would deliver it.
    if (errno == EPIPE) {
      timespec zero{};
      sigtimedwait(&pipe_set, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Closing our end gives the child its end of input; an empty input gets here at once.
  if (pending.empty()) fd.reset();
}

struct PumpResult {
  siginfo_t info{};
  bool timed_out = false;
  bool lost = false;  // the child was reaped elsewhere
};

// An exit with 3 gives 3, a death by SIGKILL (signal 9) gives 128 + 9 = 137, and a lost child
// gives -1.
int exit_code_of(const PumpResult& pumped) {
  if (pumped.lost) return -1;
  if (pumped.info.si_code == CLD_EXITED) return pumped.info.si_status;
  return 128 + pumped.info.si_status;
}

// Feeds input and collects output until the child has ended (observed without
// reaping it), killing it when the deadline passes.
PumpResult pump(Spawned& child, std::string_view input, std::string& out, std::string& err,
                std::size_t limit, std::optional<Clock::time_point> deadline, bool kill_group,
                const std::atomic<bool>* cancel = nullptr) {
  PumpResult result;
  // Becomes readable when the child ends, so poll wakes at once. Where pidfd_open fails it stays
  // empty, and the loop looks every 20 ms instead.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid, 0)));
  bool killed = false;
  for (;;) {
    siginfo_t info{};
    // WNOWAIT leaves the ended child as a zombie, so its pid is not reused before the caller's
    // waitpid.
    const int rc = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc != 0 && errno == ECHILD) {
      // Someone else reaped the child (SIGCHLD ignored by other code): its
      // exit code is lost.
      result.lost = true;
      return result;
    }
    // With WNOHANG, a return of 0 also covers a child that is still running; si_pid then stays 0.
    if (rc == 0 && info.si_pid == child.pid) {
      result.info = info;
      // Whatever the child wrote before it ended is in the pipes now.
      if (child.out) read_available(child.out, out, limit);
      if (child.err) read_available(child.err, err, limit);
      // The end of the streams is not awaited: a process the child started may still hold a write
      // end.
      return result;
    }
    int timeout_ms = pidfd ? -1 : 20;
    // After a kill neither the flag nor the deadline is looked at again, and the loop runs on
    // until waitid reports the end. A cancelled child is not marked timed_out.
    if (cancel && !killed) {
      if (cancel->load()) {
        ::kill(kill_group ? -child.pid : child.pid, SIGKILL);
        killed = true;
        continue;
      }
      timeout_ms = timeout_ms < 0 ? 25 : std::min(timeout_ms, 25);
    }
    if (deadline && !killed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        ::kill(kill_group ? -child.pid : child.pid, SIGKILL);
        killed = true;
        result.timed_out = true;
        continue;
      }
      // The cast above truncates, so one is added: 1.7 ms left becomes 1 and waits 2 instead of
      // waking early. The cap of 1 << 30 ms, about 12 days, keeps the value within int; a longer
      // wait just loops.
      const int left_ms = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
      timeout_ms = timeout_ms < 0 ? left_ms : std::min(timeout_ms, left_ms);
    }
    pollfd fds[4];
    int count = 0;
    auto add = [&](const UniqueFd& fd, short events) {
      if (fd) fds[count++] = pollfd{fd.get(), events, 0};
    };
    add(child.in, POLLOUT);
    add(child.out, POLLIN);
    add(child.err, POLLIN);
    add(pidfd, POLLIN);
    if (::poll(fds, static_cast<nfds_t>(count), timeout_ms) < 0 && errno != EINTR) {
      timeout_ms = 20;  // should not happen; fall back to plain waiting
    }
    // revents is not consulted: on a non-blocking descriptor that is not ready, the try simply
    // returns.
    if (child.in) write_available(child.in, input);
    if (child.out) read_available(child.out, out, limit);
    if (child.err) read_available(child.err, err, limit);
  }
}

}  // namespace

// Shared by the handle and the watcher thread, so it lasts until both are done with it. pid is set
// before the watcher starts and then stays, so it is read without the lock; mutex guards the other
// fields, whose values are final once exited is true.
struct ChildProcess::State {
  pid_t pid = -1;
  mutable std::mutex mutex;
  std::condition_variable done;
  bool exited = false;
  int exit_code = -1;
  std::string out, err;
};

// The first match from left to right wins: "/a:/b" tries /a, then /b, then gives up. An empty
// entry means the current folder. A name with a slash is not checked for existence here, so a
// missing file shows up only when the start fails.
std::optional<fs::path> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return fs::path(name);
  const char* env_path = std::getenv("PATH");
  const std::string_view search = env_path ? env_path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = search.find(':', start);
    const std::string_view dir = search.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    const fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / name;
    struct stat st {};
    // Folders can pass X_OK too, hence the regular-file test; stat follows links, so a linked
    // program counts.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    start = colon + 1;
  }
}

// program is used as given, without a PATH search, and becomes argv[0] only when argv is empty.
// The child stays in our process group, and the caller must reap the returned pid.
std::expected<int, int> spawn_unwatched(const fs::path& program, const std::vector<std::string>& argv,
                                        const std::optional<fs::path>& working_dir,
                                        const std::vector<std::pair<std::string, std::string>>& extra_env) {
  std::vector<std::string> args = argv;
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> child_argv;
  for (auto& arg : args) child_argv.push_back(arg.data());
  child_argv.push_back(nullptr);
  // Our whole environment: the platform's launcher hands the secret settings
  // to the programs it starts (the shell reads its keys from them).
  ProcessOptions whole;
  whole.pass_secret_settings = true;
  whole.env = extra_env;
  std::vector<std::string> env = child_environment(whole);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  int rc = 0;
  // Each step runs only while rc is 0, so the first error is the one returned, after both objects
  // are destroyed.
  for (int fd = 0; fd <= 2 && rc == 0; ++fd) {
    rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  // Whatever other code left open without close-on-exec stays here.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (rc == 0 && working_dir) rc = posix_spawn_file_actions_addchdir_np(&actions, working_dir->c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, child_argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

Result<ProcessResult> run_process(const ProcessOptions& options,
                                  std::optional<std::chrono::milliseconds> timeout) {
  // Given its own group, so that a timeout or cancel also kills the descendants in it.
  auto spawned = spawn(options, true);
  if (!spawned) return fail(spawned.error());
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  ProcessResult result;
  // The temporary input string lives until the end of this statement, which covers the string_view
  // that pump() works on.
  const PumpResult pumped = pump(*spawned, options.input.value_or(""), result.out, result.err,
                                 options.output_limit, deadline, true, options.cancel);
  // Removes the zombie that pump() left; if other code reaped it already, waitpid fails with
  // ECHILD and the loop ends.
  int status = 0;
  while (::waitpid(spawned->pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = exit_code_of(pumped);
  result.timed_out = pumped.timed_out;
  return result;
}

Result<std::unique_ptr<ChildProcess>> start_process(const ProcessOptions& options) {
  // Without its own group, the child is the only target of kill(). This runs on the caller's
  // thread, so die_with_parent follows that thread and not the watcher.
  auto spawned = spawn(options, false);
  if (!spawned) return fail(spawned.error());
  auto state = std::make_shared<ChildProcess::State>();
  state->pid = spawned->pid;
  // The watcher owns the child's pipes and reaps it when it ends, whether or
  // not anybody still holds the handle.
  std::thread([state, child = std::move(*spawned), input = options.input.value_or("")]() mutable {
    // Collected without the lock, so running(), kill() and wait_for() are not held up while the
    // child works.
    std::string out, err;
    const PumpResult pumped = pump(child, input, out, err, kChildCaptureLimit, std::nullopt, false);
    std::lock_guard lock(state->mutex);
    state->out += out;
    state->err += err;
    state->exit_code = exit_code_of(pumped);
    // Reaped under the lock: kill() never signals a pid that may be reused.
    int status = 0;
    while (::waitpid(state->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Set last, so that a waiter that sees it also finds the exit code and the output.
    state->exited = true;
    state->done.notify_all();
  }).detach();
  return std::make_unique<ChildProcess>(std::move(state));
}

ChildProcess::ChildProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Dropping the handle neither kills the child nor waits for it; the watcher holds its own
// reference to the state.
ChildProcess::~ChildProcess() = default;

int ChildProcess::pid() const { return state_->pid; }

// The condition also covers a child that ended before the call, so repeated waits return the same
// code at once.
int ChildProcess::wait() {
  std::unique_lock lock(state_->mutex);
  state_->done.wait(lock, [&] { return state_->exited; });
  return state_->exit_code;
}

std::optional<int> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  if (!state_->done.wait_for(lock, limit, [&] { return state_->exited; })) return std::nullopt;
  return state_->exit_code;
}

bool ChildProcess::running() {
  std::lock_guard lock(state_->mutex);
  return !state_->exited;
}

void ChildProcess::kill() {
  std::lock_guard lock(state_->mutex);
  // While exited is false under the lock, the watcher has not reaped the child; a signal to one
  // that has just ended has no effect.
  if (!state_->exited) ::kill(state_->pid, SIGKILL);
}

// Returns a copy made under the lock, because the watcher appends to the string from its own
// thread.
std::string ChildProcess::out() const {
  std::lock_guard lock(state_->mutex);
  return state_->out;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(state_->mutex);
  return state_->err;
}

}  // namespace vornw::platform
