/*
 * Starts an external program with a URL as its one argument and returns without waiting for it to
 * finish. The program is spawned directly, with no shell to interpret the URL, and a detached
 * thread collects its exit status. True means that the program was started, not that it managed to
 * open the address.
 */
#include "quorel/platform/browser.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace quorel::platform {

bool url_handler_start(std::string_view url, std::string_view handler) {
  std::string program(handler);
  std::string address(url);
  char* argv[] = {program.data(), address.data(), nullptr};

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  bool ready = true;
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    // Once one step fails, the && skips the remaining ones and the spawn below.
    ready = ready && posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                                      0) == 0;
  }
  pid_t pid = -1;
  const int rc = ready ? posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ) : -1;
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  try {
    // Without a waitpid the finished child would stay a zombie; the thread captures the pid by
    // value because it outlives this call.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The handler runs all the same; it stays unreaped until the program ends.
  }
  return true;
}

}  // namespace quorel::platform
