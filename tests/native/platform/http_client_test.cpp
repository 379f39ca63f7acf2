// The HTTP client without a provider: the encoders, requests refused before sending, and the
// time limit against a server that accepts and never answers. Whole exchanges run against the
// stub provider of tests/python/test_oauth.py.
#include "platform/http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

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

}  // namespace
}  // namespace zolk::platform::http
