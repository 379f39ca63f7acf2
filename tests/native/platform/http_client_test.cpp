// The HTTP client without a provider: the encoders, requests refused before sending, the
// time limit against a server that accepts and never answers, and the body and header limits
// against servers that send too much. Whole exchanges run against the
// stub provider of tests/python/test_oauth.py.
#include "platform/http/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "net_peers.h"

namespace zolk::platform::http {
namespace {

TEST(HttpClient, FormEncodingFollowsTheUrlStandard) {
  EXPECT_EQ(form_urlencode({{"a", "b c"}, {"k&=", "*-._~+/é\n"}, {"", ""}}),
            "a=b+c&k%26%3D=*-._%7E%2B%2F%C3%A9%0A&=");
  EXPECT_EQ(form_urlencode({}), "");
  EXPECT_EQ(percent_encode("a b&c=d#~-._é"), "a%20b%26c%3Dd%23~-._%C3%A9");
}

TEST(HttpClient, UnusableRequestsFailBeforeSending) {
  struct Case { Request request; const char* text; };
  Case cases[] = {
      {bearer_get("ftp://u:p@h/x", "t"), "builder error for url (ftp://h/x): URL scheme is not allowed"},
      {bearer_get("http:///x", "t"), "builder error for url (http:///x): URL has no host"},
      {bearer_get("http://127.0.0.1:1/x", "a\r\nX-Injected: 1"), "builder error: invalid header value"},
      {bearer_get("http://127.0.0.1:1/x", "tab\there"), "builder error: invalid header value"},
  };
  for (const Case& c : cases) {
    Result<Response> r = send(c.request);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::HttpClientError);
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// Whether the address parses or not, and whichever failure follows, no password shows.
TEST(HttpClient, FailuresNameTheAddressWithoutItsPassword) {
  for (const char* password : {"se#cret", "se/cret", "se?cret", "se@cret", "secret"}) {
    Result<Response> r = send(form_post(std::string("http://user:") + password + "@127.0.0.1:1/token", {}));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("for url (http://127.0.0.1:1/token)"), std::string::npos) << r.error().text();
    EXPECT_EQ(r.error().text().find("cret"), std::string::npos) << r.error().text();
  }
}

// A listening socket that never accepts: the kernel completes the connection, nobody answers.
struct SilentServer {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  SilentServer() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd, 4);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
  }
  ~SilentServer() { ::close(fd); }
};

TEST(HttpClient, ASilentServerEndsAtTheTotalLimit) {
  SilentServer server;
  Limits limits{std::chrono::milliseconds(200), std::chrono::milliseconds(300)};
  auto start = std::chrono::steady_clock::now();
  std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/token";
  Result<Response> r = send(form_post(url, {{"client_secret", "hush"}}), limits);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("error sending request for url (" + url + "): ", 0), 0u) << r.error().text();
  EXPECT_EQ(r.error().text().find("hush"), std::string::npos);
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(3));
}

using namespace std::chrono_literals;
constexpr uint64_t kGiB = uint64_t(1) << 30;
constexpr size_t kMiB = size_t(1) << 20;

std::string local_url(uint16_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/token"; }

const std::string kBodyTooLarge = "request or response body error: the reply body exceeds 1048576 bytes";
const std::string kLinesTooLarge =
    "request or response body error: the reply's header and trailer lines exceed 307200 bytes";
// 16 bytes, so that it fills the flooder's 64 KiB pieces whole.
constexpr std::string_view kFillerLine = "X-Filler: abcd\r\n";
const std::string kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n";

// A gigabyte offered as a body with its length declared, in one chunk, or until the connection
// closes, or as header lines, or as trailer lines after the last chunk: each is stopped once
// past its limit, quickly and without holding it, and the same thread's next request works.
TEST(HttpClient, AReplyPastALimitIsStoppedAtOnce) {
  struct Case { std::string head; std::string_view unit; const std::string& text; };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kGiB) + "\r\n\r\n", "x", kBodyTooLarge},
      {kChunkedHead + "\r\n40000000\r\n", "x", kBodyTooLarge},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", "x", kBodyTooLarge},
      {"HTTP/1.1 200 OK\r\n", kFillerLine, kLinesTooLarge},
      {kChunkedHead + "\r\n2\r\n{}\r\n0\r\n", kFillerLine, kLinesTooLarge},
  };
  for (const Case& c : cases) {
    test::Flooder provider(c.head, kGiB, 64 * 1024, 0ms, c.unit);
    const uint64_t resident_before = test::resident_bytes();
    const auto start = std::chrono::steady_clock::now();
    Result<Response> r = send(bearer_get(local_url(provider.port()), "t"));
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.head;
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_LT(took, 5s) << c.head;
    EXPECT_LT(provider.written(), uint64_t(100 * kMiB)) << c.head;
    EXPECT_LT(test::resident_bytes(), resident_before + 100 * kMiB) << c.head;

    test::Flooder honest("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n", 2);
    Result<Response> next = send(bearer_get(local_url(honest.port()), "t"));
    ASSERT_TRUE(next.ok()) << next.error().text();
    EXPECT_EQ(next->body, "xx");
  }
}

// Header lines and trailer lines, each part under the limit: 2 x 144,000 bytes of them are read,
// 2 x 288,000 pass the limit together.
TEST(HttpClient, HeaderAndTrailerLinesShareOneLimit) {
  for (size_t lines : {9000, 18000}) {
    std::string filler;
    for (size_t i = 0; i < lines; ++i) filler += kFillerLine;
    test::Flooder provider(kChunkedHead + filler + "\r\n2\r\n{}\r\n0\r\n" + filler + "\r\n", 0);
    Result<Response> r = send(bearer_get(local_url(provider.port()), "t"));
    if (lines == 9000) {
      ASSERT_TRUE(r.ok()) << r.error().text();
      EXPECT_EQ(r->body, "{}");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().text(), kLinesTooLarge);
    }
  }
}

TEST(HttpClient, TheLimitIsTheLastByteAllowed) {
  for (size_t size : {kMiB, kMiB + 1}) {
    for (const char* framing : {"Content-Length: ", "Connection: close\r\nX-Size: "}) {
      test::Flooder provider("HTTP/1.1 200 OK\r\n" + std::string(framing) + std::to_string(size) + "\r\n\r\n", size);
      Result<Response> r = send(bearer_get(local_url(provider.port()), "t"));
      if (size == kMiB) {
        ASSERT_TRUE(r.ok()) << framing << r.error().text();
        EXPECT_EQ(r->body.size(), kMiB);
      } else {
        EXPECT_FALSE(r.ok()) << framing;
      }
    }
  }
}

// This process's socket connected to 127.0.0.1:`port`, or -1.
int socket_connected_to(uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port)
      return fd;
  }
  return -1;
}

// A connection a program's child inherited would stay open for the child's whole life. The
// provider holds its answer while the test looks at the request's connection.
TEST(HttpClient, ConnectionsAreCloseOnExec) {
  std::optional<test::Listener> provider(std::in_place, test::Listener::Mode::Silent);
  const uint16_t port = provider->port();
  std::thread request([port] { (void)send(bearer_get(local_url(port), "t"), Limits{5s, 10s}); });
  int fd = -1;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; fd < 0 && std::chrono::steady_clock::now() < deadline;)
    if ((fd = socket_connected_to(port)) < 0) std::this_thread::sleep_for(1ms);
  const int flags = fd < 0 ? -1 : ::fcntl(fd, F_GETFD);
  provider.reset();  // closes the connection, which ends the request
  request.join();
  ASSERT_GE(fd, 0) << "the request's connection was not found";
  EXPECT_EQ(flags, FD_CLOEXEC);
}

// The body of a reply that answers with its status alone is never received, however long.
TEST(HttpClient, UnreadBodiesMayBeAnyLength) {
  struct Case { std::string head; ReplyBody use; long status; };
  const std::string length = "Content-Length: " + std::to_string(kGiB) + "\r\n\r\n";
  Case cases[] = {
      {"HTTP/1.1 404 Not Found\r\n" + length, ReplyBody::Read, 404},
      {"HTTP/1.1 500 Oops\r\nConnection: close\r\n\r\n", ReplyBody::Read, 500},
      {"HTTP/1.1 200 OK\r\n" + length, ReplyBody::Skip, 200},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", ReplyBody::Skip, 200},
  };
  for (const Case& c : cases) {
    test::Flooder provider(c.head, kGiB);
    Request request = form_post(local_url(provider.port()), {{"token", "t"}});
    request.reply_body = c.use;
    const auto start = std::chrono::steady_clock::now();
    Result<Response> r = send(request);
    ASSERT_TRUE(r.ok()) << c.head << r.error().text();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, "");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
}

// A body that trickles in ends with the request's total limit, not with the body.
TEST(HttpClient, ASlowBodyEndsAtTheTotalLimit) {
  test::Flooder provider("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n", 100000, 1, 50ms);
  const auto start = std::chrono::steady_clock::now();
  Result<Response> r = send(bearer_get(local_url(provider.port()), "t"), Limits{200ms, 600ms});
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().rfind("error sending request for url (" + local_url(provider.port()) + "): ", 0), 0u)
      << r.error().text();
  EXPECT_GE(took, 550ms);
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace zolk::platform::http
