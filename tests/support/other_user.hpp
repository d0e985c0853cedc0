#pragma once
// Running a piece of a test as a user whom file modes bind. Tests usually run as root, and root
// reads and renames whatever it likes; a user's own files left root-owned are only refused to
// the user. So, as root, the piece runs in a child process that drops to "nobody"; otherwise it
// runs right here, as the user the tests already run as.
#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace porvane::testing {

inline constexpr uid_t kNobody = 65534;

inline bool running_as_root() { return ::geteuid() == 0; }

struct OtherUserRun {
  bool arranged = false;  // false: no other user could be had; `why` says why (skip, not a fault)
  bool finished = false;  // the piece ran to its end and handed over all of `out`
  std::string out;        // what the piece returned
  std::string why;
};

// Runs `piece` as the other user. The child shares nothing with the test but the text it
// returns: it reports what it saw, and the test checks it.
inline OtherUserRun as_other_user(const std::function<std::string()>& piece) {
  OtherUserRun run;
  if (!running_as_root()) {
    run.arranged = run.finished = true;
    run.out = piece();
    return run;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    run.why = "no pipe for a child process";
    return run;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    run.why = "no child process (fork failed)";
    return run;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // Exit status 2: the privileges could not be dropped.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const std::string out = piece();
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) ::_exit(3);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    run.out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
    run.why = "root cannot drop to the user nobody (uid 65534) here";
    return run;
  }
  run.arranged = true;
  run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!run.finished) run.why = "the child running as nobody did not finish";
  return run;
}

// Hands a directory made by the test to the other user, so that it may create and rename there.
inline bool give_to_other_user(const std::string& dir) {
  return !running_as_root() || ::chown(dir.c_str(), kNobody, kNobody) == 0;
}

}  // namespace porvane::testing
