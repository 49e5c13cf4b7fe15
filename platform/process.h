#pragma once
// Child processes: a fixed argument vector (never a shell), a working folder,
// standard streams captured or closed, descriptors close-on-exec, and every
// child reaped.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vornw::platform {

// The account a child runs as: it drops to it for good before the exec
// (groups, gid, uid, no capabilities, no new privileges).
struct ProcessAccount {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

struct ProcessOptions {
  std::filesystem::path program;       // a path, or a bare name looked up in PATH
  std::vector<std::string> args;       // arguments after the program name
  std::optional<std::filesystem::path> working_dir;
  std::vector<std::pair<std::string, std::string>> env;  // added to / replacing the environment
  bool capture_output = true;          // else standard streams go to /dev/null
  std::optional<std::string> input;    // written to standard input, then closed
  // The child is killed (SIGKILL) when the thread that started it ends, the
  // process included, so that no orphan keeps working after a crash.
  bool die_with_parent = false;
  // The child shares our standard streams (capture_output and input unused).
  bool inherit_streams = false;
  // When set, the program is started from this open descriptor (a
  // SealedProgram's) rather than looked up by name; `program` is then only the
  // child's argv[0].
  int program_fd = -1;
  // The secret settings (platform/secret_settings.h) stay out of the child's
  // environment unless the child is one of the platform's own programs that
  // reads them itself.
  bool pass_secret_settings = false;
  // run_process only: the child and the processes it started are killed
  // (SIGKILL) once this flag is true; it is looked at while the child runs,
  // at least every 25 ms.
  const std::atomic<bool>* cancel = nullptr;
  // run_process only: each captured stream keeps at most its first this many
  // bytes (the rest is read and dropped).
  std::size_t output_limit = std::string::npos;
  // When set, the child enters this open folder (fchdir) instead of
  // working_dir: the folder checked is the folder entered.
  int working_dir_fd = -1;
  // When set, the child runs as this account.
  std::optional<ProcessAccount> run_as;
  // Every XDG_* and DBUS_* variable of ours stays out of the child's
  // environment (the session of another account; `env` gives its own).
  bool drop_session_variables = false;
};

struct ProcessResult {
  int exit_code = -1;      // exit status, or 128 + signal number
  bool timed_out = false;  // killed because the time limit passed
  std::string out;
  std::string err;
};

// Runs the program to its end (or until `timeout`, when it and the processes
// it started are killed). Error: the start failed, with the system's error
// text (sys_error_text(ENOENT) for a program not found, sys_error_text(EINVAL)
// for an argument or environment entry that cannot be passed).
Result<ProcessResult> run_process(const ProcessOptions& options,
                                  std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// A started child that runs on; the child is reaped when it ends even if
// nobody waits for it.
class ChildProcess {
 public:
  ~ChildProcess();
  int pid() const;
  // Waits for the end; the exit code as in ProcessResult.
  int wait();
  // Waits at most `limit`; none while still running.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  bool running();
  // Ends the child with SIGKILL (nothing when it has already ended).
  void kill();
  // The captured output once the child has ended (empty before, or when the
  // options did not ask for it); each stream keeps at most its first 16 MiB.
  std::string out() const;
  std::string err() const;

  struct State;
  explicit ChildProcess(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// Starts the program without waiting; with capture_output the output is kept
// for out() and err(). Errors as run_process.
Result<std::unique_ptr<ChildProcess>> start_process(const ProcessOptions& options);

// Starts `program` with exactly `argv` (its first element becomes the child's
// argv[0], whatever it says) in `working_dir` (none: ours), for callers that
// wait on and reap the child themselves: the standard streams on /dev/null,
// no other descriptor of ours, signals at their defaults, our environment
// with the secret settings (the launcher starts the platform's own programs)
// and `env` added to or replacing it. The pid, or the system's error number of
// the start.
std::expected<int, int> spawn_unwatched(const std::filesystem::path& program, const std::vector<std::string>& argv,
                                        const std::optional<std::filesystem::path>& working_dir,
                                        const std::vector<std::pair<std::string, std::string>>& env = {});

// Looks a bare program name up in PATH; a name with a slash is returned as it is.
std::optional<std::filesystem::path> find_program(const std::string& name);

}  // namespace vornw::platform
