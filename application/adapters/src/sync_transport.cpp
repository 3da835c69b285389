#include "quorel/adapters/sync_transport.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>
#include <vector>

#include "quorel/platform/http_client.hpp"

extern char** environ;

namespace quorel::adapters {

std::optional<service::SyncHttpReply> CurlSyncTransport::send(const service::SyncHttpRequest& request) {
  platform::HttpOptions options;
  options.connect_timeout_ms = 5'000;
  options.request_timeout_ms = request.long_timeout ? 300'000 : 15'000;
  // The body limit is kept below, where a longer body is cut instead of refused.
  options.max_body = std::numeric_limits<std::int64_t>::max();
  options.allow_loopback_http = options_.allow_loopback_http && !request.https_only;
  options.ca_file = options_.ca_file;
  platform::HttpClient client(std::move(options));

  platform::HttpRequest http;
  http.method = request.method;
  http.url = request.url;
  http.headers = request.headers;
  http.body = request.body;
  http.body_source = request.body_source;
  http.body_size = request.body_size;
  std::string collected;
  if (request.body_sink) {
    http.body_sink = request.body_sink;
  } else {
    const std::uint64_t limit = request.max_body;
    http.body_sink = [&collected, limit](std::string_view chunk) {
      if (collected.size() < limit) collected.append(chunk.substr(0, limit - collected.size()));
      return true;
    };
  }
  auto reply = client.send(http);
  if (!reply) return std::nullopt;
  service::SyncHttpReply out;
  out.status = reply->status;
  out.headers = std::move(reply->headers);
  out.body = std::move(collected);
  return out;
}

bool XdgBrowserOpener::open(std::string_view url) {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::string program = "xdg-open";
  std::string address(url);
  std::vector<char*> argv{program.data(), address.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace quorel::adapters
