/*
 * Spawns child processes with fork and exec, sending their standard output and error into
 * temporary files that are read back whole on each request. A Process reaps its child through
 * running() or wait() and stores the decoded ExitStatus. After that, signal() and the destructor
 * leave the pid alone. run() wraps one Process as a blocking call with a deadline. TempDir and the
 * file helpers serve the rest of the test support.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;

// Reads the file in binary; a file that cannot be opened gives an empty string, not an exception.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the directory
// with mode 0700.
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "kestrune-test.XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

// The error_code overload keeps the destructor from throwing when removal fails.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

// Gives the exit code for a normal exit and the signal number for a kill; otherwise the defaults
// stay, code -1 and signal 0.
static ExitStatus decode(int st) {
  ExitStatus s;
  if (WIFEXITED(st)) {
    s.exited = true;
    s.code = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    s.signal = WTERMSIG(st);
  }
  return s;
}

Process::Process(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env,
                 std::string cwd) {
  // Pid plus a per-process counter names the output files, e.g. ...-4242-0.out and .err for the
  // first Process in pid 4242.
  static int counter = 0;
  std::string base = (fs::temp_directory_path() / ("kestrune-proc-" + std::to_string(getpid()) + "-" +
                                                    std::to_string(counter++)))
                         .string();
  out_path_ = base + ".out";
  err_path_ = base + ".err";

  // The parent's variables come first, then env overrides them, and a nullopt removes one. The map
  // keeps names unique.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) merged[std::string(*e, static_cast<std::size_t>(eq - *e))] = eq + 1;
  }
  for (auto& [k, v] : env) {
    if (v)
      merged[k] = *v;
    else
      merged.erase(k);
  }
  std::vector<std::string> env_strings;
  for (auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  // Every string exec needs is built before fork, so the child only opens, duplicates descriptors
  // and execs.
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argv) args.push_back(s.data());
  args.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Exit code 127 marks both a bad cwd and a failed exec.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    // Start with default signal handling, as a shell would.
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    // The signal mask survives fork and exec, so it is cleared here to start the program with
    // nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A successful execve never returns; a plain name such as minisign fails here and reaches the
    // next call.
    execve(args[0], args.data(), envp.data());
    // Search PATH for plain names.
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
}

// A child that was never reaped is killed and waited for, so no zombie remains. The output files
// are removed either way.
Process::~Process() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  std::error_code ec;
  fs::remove(out_path_, ec);
  fs::remove(err_path_, ec);
}

bool Process::running() {
  if (status_) return false;
  int st;
  // WNOHANG returns 0 while the child runs. Once it is reaped the status is kept, since the pid
  // can no longer be waited for.
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode(st);
    return false;
  }
  return true;
}

void Process::signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

// Polls every 10 ms. Past the deadline the child is killed and reaped, and timed_out is set on the
// status that the kill produced.
ExitStatus Process::wait(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!running()) return *status_;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  int st;
  waitpid(pid_, &st, 0);
  status_ = decode(st);
  status_->timed_out = true;
  return *status_;
}

std::string Process::stdout_text() const { return read_file(out_path_); }
std::string Process::stderr_text() const { return read_file(err_path_); }

// Rereads and searches the whole chosen file on each poll, so the needle may span several writes.
bool Process::wait_output(const std::string& needle, std::chrono::milliseconds limit, bool in_stderr) {
  return eventually(
      [&] {
        return (in_stderr ? stderr_text() : stdout_text()).find(needle) != std::string::npos;
      },
      limit);
}

// code is -1 whenever exited is false, that is, after a signal or after the limit passed.
RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  Process p(argv);
  auto st = p.wait(limit);
  return RunResult{st.exited ? st.code : -1, p.stdout_text(), p.stderr_text()};
}

}  // namespace testsupport
