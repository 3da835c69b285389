/*
 * Sends one HTTP request at a time over a libcurl easy handle that is kept between calls so its
 * connections can be reused. send() checks the URL, resets the handle, sets the options anew and
 * runs the transfer; curl then calls on_header, on_data, on_read and on_progress, which share a
 * Transfer on send()'s stack. The flags in it record why a callback stopped the transfer, which
 * curl's result code does not tell, so send() reads them before that code.
 */
#include "quorel/platform/http_client.hpp"

#include <algorithm>
#include <mutex>

#include <curl/curl.h>

#include "quorel/core/text.hpp"

namespace quorel::platform {
namespace {

constexpr long kTransferBlock = 256 * 1024;

// The outcome is remembered: after a failed global init, later calls return false without trying
// again.
bool curl_ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ok;
}

using core::text::ascii_lower;

struct Transfer {
  const HttpRequest* request = nullptr;
  CURL* curl = nullptr;
  std::uint64_t max_body = 0;
  std::uint64_t received = 0;
  HttpResponse response;
  bool head_shown = false;
  bool too_large = false;
  bool aborted = false;
  bool cancelled = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // received never exceeds max_body, so the subtraction cannot wrap, where received + n could.
  // With a limit of 100 and 90 received, 10 more bytes pass and 11 stop the transfer.
  if (n > t->max_body - t->received) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += n;
  if (t->request->body_sink) {
    if (!t->request->body_sink(std::string_view(data, n))) {
      t->aborted = true;
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->response.body.append(data, n);
  }
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->response.headers.clear();  // an interim 1xx answer's headers are not the reply's
  } else if ((line == "\r\n" || line == "\n") && !t->head_shown) {
    // The end of a head: the reply's own unless it is an interim 1xx (trailers after a chunked
    // body end the same way, and are not a head).
    long status = 0;
    if (curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
    if (status >= 200 && t->request->head_check) {
      // Set along with the status before head_check runs, so the check can judge status and
      // headers before the body is taken. Returning 0 for a non-empty line makes curl stop.
      t->head_shown = true;
      t->response.status = status;
      if (!t->request->head_check(t->response)) {
        t->aborted = true;
        return 0;
      }
    }
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Names are stored in lower case. Repeated headers stay separate entries, and trailer fields
    // that follow a chunked body are added too.
    std::string name(core::text::trim_white(line.substr(0, colon)));
    std::transform(name.begin(), name.end(), name.begin(), ascii_lower);
    t->response.headers.emplace_back(std::move(name), std::string(core::text::trim_white(line.substr(colon + 1))));
  }
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const auto n = t->request->body_source(std::span<char>(buffer, size * count));
  if (!n) {
    t->aborted = true;
    return CURL_READFUNC_ABORT;
  }
  // A count of 0 tells curl the body has ended. The cap keeps a count larger than the buffer from
  // reaching curl.
  return std::min(*n, size * count);
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->request->cancelled && t->request->cancelled()) {
    t->cancelled = true;
    return 1;
  }
  return 0;
}

struct ListDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

}  // namespace

// Gives the first match when a header is repeated. The view points into headers, so it lasts only
// as long as the response is alive and unchanged.
std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (core::text::iequals_ascii(key, name)) return value;
  return std::nullopt;
}

bool http_url_allowed(std::string_view url, bool allow_loopback_http) {
  if (url.starts_with("https://") && url.size() > 8) return true;
  return allow_loopback_http && (url.starts_with("http://127.0.0.1:") || url.starts_with("http://127.0.0.1/"));
}

struct HttpClient::Handle {
  CURL* curl = nullptr;
  ~Handle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
};

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)), handle_(std::make_unique<Handle>()) {}
// Defaulted here, where Handle is a complete type. A moved-from client has no handle, so send()
// must not be called on it until another client is moved in.
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

std::expected<HttpResponse, HttpFailure> HttpClient::send(const HttpRequest& request) {
  if (!http_url_allowed(request.url, options_.allow_loopback_http)) return std::unexpected(HttpFailure::NotAllowed);
  if (!curl_ready()) return std::unexpected(HttpFailure::Unreachable);
  if (handle_->curl == nullptr) handle_->curl = curl_easy_init();
  CURL* c = handle_->curl;
  if (c == nullptr) return std::unexpected(HttpFailure::Unreachable);
  // Also drops the pointers to the last call's Transfer, header list and body, which may be dead
  // by now.
  curl_easy_reset(c);  // keeps the connection cache

  // A body held in memory goes out as curl's post fields: always for POST and PUT (an empty one
  // announces a length of 0), for other methods only when there is one.
  const bool fixed_body = !request.body_source && request.method != "HEAD" &&
                          (!request.body.empty() || request.method == "POST" || request.method == "PUT");
  std::unique_ptr<curl_slist, ListDeleter> headers;
  bool typed = false;
  const auto header_add = [&headers](const std::string& line) {
    // Appending answers the list's head: the first node, then the same pointer again.
    curl_slist* head = curl_slist_append(headers.get(), line.c_str());
    if (head != nullptr && !headers) headers.reset(head);
    return head != nullptr;
  };
  for (const auto& [name, value] : request.headers) {
    typed = typed || core::text::iequals_ascii(name, "content-type");
    if (!header_add(name + ": " + value)) return std::unexpected(HttpFailure::Unreachable);
  }
  // Post fields would otherwise be labelled a form: the caller names the type, or none is sent.
  if (fixed_body && !typed && !header_add("Content-Type:")) return std::unexpected(HttpFailure::Unreachable);

  Transfer transfer;
  transfer.request = &request;
  transfer.curl = c;
  transfer.max_body = options_.max_body;
  // Stops at the first option that fails. Redirects are not followed, so a 3xx comes back as an
  // ordinary response and its target is left to the caller. MAXFILESIZE can act on an announced
  // length before the body starts, while on_data counts what really arrives.
  bool set =
      curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options_.allow_loopback_http ? "http,https" : "https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_USERAGENT, options_.user_agent.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options_.request_timeout_ms) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options_.max_body)) == CURLE_OK &&
      // Large blocks: a streamed backup of a gigabyte is otherwise 65,000 calls of 16 KiB each way.
      curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kTransferBlock) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBlock) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (set && !options_.ca_file.empty()) set = curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file.c_str()) == CURLE_OK;
  if (set && request.method == "HEAD") {
    set = curl_easy_setopt(c, CURLOPT_NOBODY, 1L) == CURLE_OK;
  } else if (set && request.body_source) {
    set = curl_easy_setopt(c, CURLOPT_UPLOAD, 1L) == CURLE_OK &&
          curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read) == CURLE_OK &&
          curl_easy_setopt(c, CURLOPT_READDATA, &transfer) == CURLE_OK &&
          curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_size)) == CURLE_OK;
  } else if (set && fixed_body) {
    // curl keeps a pointer to the body, not a copy, so request must stay unchanged until
    // curl_easy_perform returns. The explicit size lets zero bytes in the body go out as data.
    set = curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size())) == CURLE_OK &&
          curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data()) == CURLE_OK;
  }
  // A streamed body goes out as PUT unless another method is named, post fields as POST, and a
  // request without a body as GET.
  const bool named = request.body_source ? request.method != "PUT"
                     : fixed_body        ? request.method != "POST"
                                         : request.method != "GET" && request.method != "HEAD";
  // For example, DELETE without a body and PATCH with one are named here, while GET, POST with
  // fields and a streamed PUT are left to curl.
  if (set && named) set = curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str()) == CURLE_OK;
  if (!set) return std::unexpected(HttpFailure::Unreachable);

  const CURLcode rc = curl_easy_perform(c);
  // The flags come before rc, because a callback's stop shows up there only as a general write,
  // read or abort error, which would end as Unreachable.
  if (transfer.cancelled) return std::unexpected(HttpFailure::Cancelled);
  if (transfer.too_large || rc == CURLE_FILESIZE_EXCEEDED) return std::unexpected(HttpFailure::TooLarge);
  if (transfer.aborted) return std::unexpected(HttpFailure::Aborted);
  if (rc == CURLE_OPERATION_TIMEDOUT) return std::unexpected(HttpFailure::TimedOut);
  if (rc != CURLE_OK) return std::unexpected(HttpFailure::Unreachable);
  // A 404 or 500 is still a response here; only a transfer that did not complete is a failure.
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status) != CURLE_OK)
    return std::unexpected(HttpFailure::Unreachable);
  return std::move(transfer.response);
}

}  // namespace quorel::platform
