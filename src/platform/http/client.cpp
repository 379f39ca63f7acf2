// The blocking libcurl client of client.h: address and header checks, one easy handle per
// request, the same-origin redirect loop, and the form and percent encoders.
#include "platform/http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/url/parse.hpp>
#include <memory>
#include <mutex>

#include "platform/json.h"
#include "platform/runtime/interrupt.h"
#include "platform/text.h"

namespace zolk::platform::http {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kHex = "0123456789ABCDEF";

// curl's own texts may quote an address it was given: a proxy from the environment, password
// and all, when it cannot use it.
Error failure(std::string_view kind, std::string_view url, std::string_view cause) {
  std::string text(kind);
  if (!url.empty()) text += fmt::format(" for url ({})", redact_url(url));
  if (!cause.empty()) text += fmt::format(": {}", redact_urls_in(cause));
  return Error(ErrorKind::HttpClientError, std::move(text));
}

// scheme://host:port, lower-cased, the port made explicit.
struct Origin {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  bool operator==(const Origin&) const = default;
};

// The origin of an absolute http or https address with a host; the cause of refusal otherwise.
Result<Origin> origin_of(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Error::other(parsed.error().message());
  std::string scheme = ascii_lower(parsed->scheme());
  if (scheme != "http" && scheme != "https") return Error::other("URL scheme is not allowed");
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return Error::other("URL has no host");
  uint16_t port = parsed->has_port() ? parsed->port_number() : (scheme == "https" ? 443 : 80);
  return Origin{std::move(scheme), ascii_lower(parsed->encoded_host()), port};
}

bool holds_control_character(std::string_view value) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// Collects the body of a 2xx reply up to the limit, and stops the transfer of any other, or
// of a body nobody reads, at its first bytes. Counts the reply's status, header and trailer
// lines against kMaxHeaderAndTrailerBytes.
struct ReplySink {
  CURL* handle;
  ReplyBody use;
  size_t limit;
  std::string body;
  size_t line_bytes = 0;
  bool stopped_at_headers = false;
  bool too_large = false;
  bool lines_too_large = false;

  bool wanted() const {
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    return use == ReplyBody::Read && status >= 200 && status <= 299;
  }

  // Returning short makes curl end the transfer with a write error, at once.
  static size_t write(char* data, size_t size, size_t count, void* self) {
    auto* sink = static_cast<ReplySink*>(self);
    const size_t n = size * count;
    if (!sink->wanted()) {
      sink->stopped_at_headers = true;
      return 0;
    }
    if (n > sink->limit - sink->body.size()) {
      sink->too_large = true;
      return 0;
    }
    sink->body.append(data, n);
    return n;
  }

  // curl refuses a declared length past CURLOPT_MAXFILESIZE_LARGE once the headers are in,
  // whatever the status: too large only for a body that was wanted.
  void declared_too_large() { (wanted() ? too_large : stopped_at_headers) = true; }

  // Every line, trailers included, whatever the status. curl keeps each line it passes here
  // (for curl_easy_header) until the transfer ends and bounds only those before the body, so
  // stopping here is what bounds trailers that never end.
  static size_t header(char*, size_t size, size_t count, void* self) {
    auto* sink = static_cast<ReplySink*>(self);
    const size_t n = size * count;
    sink->line_bytes += n;
    if (sink->line_bytes > kMaxHeaderAndTrailerBytes) {
      sink->lines_too_large = true;
      return 0;
    }
    return n;
  }
};

HeaderList header_list(const Request& r) {
  // "Expect:" keeps curl from waiting for a 100 Continue before larger bodies.
  curl_slist* list = curl_slist_append(nullptr, "Expect:");
  for (const auto& [name, value] : r.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  return HeaderList(list);
}

// curl opens its connections without close-on-exec, so a program the process starts while a
// request runs would inherit the connection. curl closes the socket with close() as ever. What
// else curl 7.88 opens for itself (a multi handle's wake-up pair, a threaded lookup's pair, a
// one-time IPv6 probe) no option reaches: none outlives the request, none reaches a peer.
curl_socket_t open_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
using Multi = std::unique_ptr<CURLM, MultiDeleter>;

// curl_easy_perform, except that the wait gives the blocking call's interruption check
// (runtime/interrupt.h: Ctrl-C from Python) a turn at least every kInterruptCheckPeriod. An
// interrupted transfer ends at once, its connection closed with the handles. `multi` is the
// request's own and holds its connections, so a redirect hop reuses the previous one.
CURLcode perform(CURLM* multi, CURL* h) {
  if (curl_multi_add_handle(multi, h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  const int poll_ms = int(runtime::kInterruptCheckPeriod.count());
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  for (int running = 1; running > 0;) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
    if (running == 0) {
      int left = 0;
      CURLMsg* done = curl_multi_info_read(multi, &left);
      rc = done && done->msg == CURLMSG_DONE ? done->data.result : CURLE_RECV_ERROR;
      break;
    }
    if (runtime::interrupted()) break;
    curl_multi_poll(multi, nullptr, 0, poll_ms, nullptr);
  }
  curl_multi_remove_handle(multi, h);
  return rc;
}

struct Hop {
  Response response;
  std::optional<std::string> location;  // the absolute address of a redirect
};

Result<Hop> perform_once(CURLM* multi, CURL* h, const Request& r, std::chrono::milliseconds connect,
                         std::chrono::milliseconds remaining, size_t max_body) {
  curl_easy_reset(h);
  char error_text[CURL_ERROR_SIZE] = {0};
  HeaderList headers = header_list(r);
  ReplySink sink{h, r.reply_body, max_body};
  curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &open_close_on_exec);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed here, under the origin rule
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(std::min(connect, remaining).count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(remaining.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &ReplySink::write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ReplySink::header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(max_body));
  if (r.method == Method::Post) {
    const std::string& body = r.body ? *r.body : std::string();
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  }
  CURLcode rc = perform(multi, h);
  if (rc == CURLE_FILESIZE_EXCEEDED) sink.declared_too_large();
  if (sink.too_large)
    return failure("request or response body error", "", fmt::format("the reply body exceeds {} bytes", max_body));
  if (sink.lines_too_large)
    return failure("request or response body error", "",
                   fmt::format("the reply's header and trailer lines exceed {} bytes", kMaxHeaderAndTrailerBytes));
  if (rc != CURLE_OK && !sink.stopped_at_headers) {
    std::string_view cause = error_text[0] ? error_text : curl_easy_strerror(rc);
    return failure("error sending request", r.url, cause);
  }
  Hop hop;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &hop.response.status);
  hop.response.body = std::move(sink.body);
  char* location = nullptr;
  if (hop.response.status >= 300 && hop.response.status <= 399 &&
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
    hop.location = location;
  return hop;
}

// 303, and 301 or 302 after a POST, continue as a GET without body (what browsers and most
// clients do); 307 and 308 repeat the request as it was.
void redirect(Request& r, long status, std::string location) {
  r.url = std::move(location);
  if (status == 303 || ((status == 301 || status == 302) && r.method == Method::Post)) {
    r.method = Method::Get;
    r.body.reset();
    std::erase_if(r.headers, [](const Header& h) { return ascii_iequals(h.first, "content-type"); });
  }
}

}  // namespace

Request form_post(std::string url, const std::vector<FormPair>& pairs) {
  return {Method::Post, std::move(url), {{"content-type", "application/x-www-form-urlencoded"}}, form_urlencode(pairs)};
}

Request bearer_get(std::string url, std::string_view token) {
  return {Method::Get, std::move(url), {{"authorization", fmt::format("Bearer {}", token)}}, std::nullopt};
}

Result<Response> send(const Request& request, const Limits& limits) {
  Result<Origin> origin = origin_of(request.url);
  if (!origin) return failure("builder error", request.url, origin.error().text());
  for (const auto& header : request.headers)
    if (holds_control_character(header.second)) return failure("builder error", "", "invalid header value");

  init_curl_once();
  Easy handle(curl_easy_init());
  Multi multi(curl_multi_init());
  if (!handle || !multi) return failure("builder error", "", "the HTTP client could not be made");

  const Clock::time_point deadline = Clock::now() + limits.total;
  Request current = request;
  for (int redirects = 0;; ++redirects) {
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) return failure("error sending request", current.url, "operation timed out");
    Result<Hop> hop = perform_once(multi.get(), handle.get(), current, limits.connect, remaining, limits.max_body);
    if (!hop) return std::move(hop).error();
    if (!hop->location) return std::move(hop->response);
    // Every request here carries a secret: a redirect leaving the origin is answered, not
    // followed. Same origin also rules out a step down from https to http.
    Result<Origin> next = origin_of(*hop->location);
    if (!next || !(*next == *origin)) return std::move(hop->response);
    if (redirects == limits.max_redirects)
      return failure("error following redirect", current.url, "too many redirects");
    redirect(current, hop->response.status, std::move(*hop->location));
  }
}

Result<nlohmann::json> json_body(const Response& response) {
  std::string error;
  std::optional<nlohmann::json> doc = parse_json(response.body, error);
  if (!doc) return failure("error decoding response body", "", error);
  return std::move(*doc);
}

std::string form_urlencode(const std::vector<FormPair>& pairs) {
  std::string out;
  auto append = [&out](std::string_view text) {
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
          c == '.' || c == '_') {
        out += char(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += '&';
    append(name);
    out += '=';
    append(value);
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace zolk::platform::http
