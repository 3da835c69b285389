#pragma once
// The command runner as a child process on a private data folder: lines in through a pipe, lines
// out through another, read with a time limit so that a hang fails the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace quorel::commands::testing {

// The "title" values of an items_search reply, in order, joined by commas.
inline std::string titles_in(const std::string& reply) {
  std::string out;
  const std::regex title(R"re("title":"([^"]*)")re");
  for (auto it = std::sregex_iterator(reply.begin(), reply.end(), title); it != std::sregex_iterator(); ++it) {
    if (!out.empty()) out += ",";
    out += (*it)[1];
  }
  return out;
}

class RunnerProcess {
 public:
  // `extra_env`: more "NAME=value" entries for the child only (the test's own environment is never
  // changed).
  RunnerProcess(const std::filesystem::path& data_home, const std::vector<std::string>& flags,
                const std::vector<std::string>& extra_env = {}) {
    ::signal(SIGPIPE, SIG_IGN);  // a runner that ended must fail a write, not end the test
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);

    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "XDG_DATA_HOME=", 14) != 0) env_text.emplace_back(*e);
    }
    env_text.push_back("XDG_DATA_HOME=" + data_home.string());
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);

    std::vector<std::string> arg_text{QUOREL_COMMANDS_RUNNER};
    arg_text.insert(arg_text.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : arg_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    const int spawned = ::posix_spawn(&pid_, QUOREL_COMMANDS_RUNNER, &actions, nullptr, argv.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_child_ = in[1];
    from_child_ = out[0];
    if (spawned != 0) throw std::runtime_error("spawn");
  }

  RunnerProcess(const RunnerProcess&) = delete;
  RunnerProcess& operator=(const RunnerProcess&) = delete;

  ~RunnerProcess() {
    close_input();
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (from_child_ >= 0) ::close(from_child_);
  }

  // False when the runner no longer reads.
  bool send(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(to_child_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  void close_input() {
    if (to_child_ >= 0) ::close(to_child_);
    to_child_ = -1;
  }

  // The next line, or none at the end of the output or when nothing came in time.
  std::optional<std::string> next_line(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (ended_) return std::nullopt;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_child_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_child_, chunk, sizeof chunk);
      if (n <= 0) {
        ended_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

  // Every line up to the end of the output.
  std::vector<std::string> rest() {
    std::vector<std::string> lines;
    while (auto line = next_line()) lines.push_back(std::move(*line));
    return lines;
  }

  // The exit status (-1 when it did not end normally).
  int wait() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  int from_child_ = -1;
  bool ended_ = false;
  bool reaped_ = false;
  std::string buffer_;
};

// Masks what changes from run to run: the data folder, vault ids and the Secret Key.
inline std::string runner_mask(std::string line, const std::filesystem::path& data_home) {
  const std::string home = data_home.string();
  for (std::size_t at = line.find(home); at != std::string::npos; at = line.find(home, at)) {
    line.replace(at, home.size(), "<home>");
  }
  line = std::regex_replace(line, std::regex("\"secretKey\":\"[^\"]*\""), "\"secretKey\":\"<secret-key>\"");
  line = std::regex_replace(line, std::regex("\\b[0-9a-f]{32}\\b"), "<id>");
  return line;
}

}  // namespace quorel::commands::testing
