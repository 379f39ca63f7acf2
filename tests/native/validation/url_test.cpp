// URL validity without the Node oracle (tests/python/test_url.py compares with Node over
// a larger corpus): one case per way a URL can fail, and neighbours that pass.
#include "validation/url.h"

#include <gtest/gtest.h>

namespace zolk::validation {
namespace {

TEST(Url, AcceptsAndRejects) {
  const std::pair<const char*, bool> cases[] = {
      {"https://example.com/a?b#c", true},  {"javascript:alert(1)", true},   {"foo:", true},
      {"http:example.com", true},           {"  http://a\t.com  ", true},    {"http://b\xC3\xBC" "cher.de", true},
      {"http://[::ffff:1.2.3.4]:80/", true}, {"http://0x7f.1/", true},       {"file:///C:/x", true},
      {"foo://", true},                     {"", false},                     {"example.com", false},
      {"1a:b", false},                      {"http://", false},              {"http://user@/", false},
      {"http://a:65536/", false},           {"http://a:8o/", false},         {"http://a b/", false},
      {"http://%zz/", false},               {"http://1.2.3.256/", false},    {"http://[::1/", false},
      {"http://[1::2::3]/", false},         {"foo://:80", false},            {"foo://a<b/", false},
      {"http://xn--a/", false},             {"http://a\xE2\x80\x8D" "b/", false}, {"file://host:80/", false},
      // Right-to-left letters and Arabic digits: label by label, as browsers check them.
      {"http://a\xD7\x90/", true},         {"http://a\xD7\x90" "b/", false}, {"http://\xD9\xA1-/", false},
      {"http://1\xD9\xA1/", false},        {"http://1\xD7\x90/", true},       {"http://\xD9\xA1" "a/", false},
  };
  for (auto [url, valid] : cases) EXPECT_EQ(is_valid_url(url), valid) << url;
}

}  // namespace
}  // namespace zolk::validation
