// UTF-8 validity, Unicode white-space trimming, URL redaction and excerpts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/text.h"

namespace zolk::platform {
namespace {

TEST(Utf8, RejectsMalformedSequences) {
  EXPECT_TRUE(platform::is_valid_utf8("plain é € 𝄞"));
  for (const char* bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe2\x82", "a\x80"})
    EXPECT_FALSE(platform::is_valid_utf8(bad)) << bad;
}

TEST(Utf8, InvalidByteIsFoundAtItsIndex) {
  EXPECT_EQ(platform::invalid_utf8_at("ascii \xc3\xa9 \xf0\x9f\x98\x80"), std::nullopt);
  EXPECT_EQ(platform::invalid_utf8_at("ab\xff"), 2u);
  EXPECT_EQ(platform::invalid_utf8_at("a\xc3("), 2u);           // bad continuation
  EXPECT_EQ(platform::invalid_utf8_at("a\xe2\x82"), 1u);        // cut off: the lead byte
  EXPECT_EQ(platform::invalid_utf8_at("\xc0\xaf"), 0u);         // overlong
  EXPECT_EQ(platform::invalid_utf8_at("\xed\xa0\x80"), 1u);     // surrogate
  EXPECT_EQ(platform::invalid_utf8_at("\xf4\x90\x80\x80"), 1u); // above U+10FFFF
  EXPECT_EQ(platform::invalid_utf8_message("ab\xff", 2), "invalid UTF-8 byte at index 2: 0xFF");
}

TEST(Trim, UnicodeWhiteSpaceOnly) {
  EXPECT_EQ(platform::trim_unicode_space(" \t\n\u00a0\u2003x y\u3000\u2029 "), "x y");
  EXPECT_EQ(platform::trim_unicode_space("\u200bx"), "\u200bx");  // zero-width space is not white space
  EXPECT_EQ(platform::trim_unicode_space("   "), "");
  EXPECT_EQ(platform::trim_unicode_space("\xffx\xff"), "\xffx\xff");
}

// Every kind of address the library names in a message, with passwords built to slip past a
// parser: whatever stands between "://" and the last '@' goes.
TEST(RedactUrl, NoPasswordShowsWhateverItHolds) {
  const char* schemes[] = {"http", "https", "redis", "amqp", "amqps", "tcp"};
  const char* passwords[] = {"se#cret", "se/cret", "se?cret", "se@cret", "@", "a@b@c", "p:w", "%40x",
                             "sp ace", "x://y", "", "#/?@#/?@"};
  for (const char* scheme : schemes) {
    for (const char* password : passwords) {
      for (const char* user : {"user:", ":", ""}) {
        std::string url = std::string(scheme) + "://" + user + password + "@host:1/path?q=1#f";
        std::string shown = platform::redact_url(url);
        EXPECT_EQ(shown, std::string(scheme) + "://host:1/path?q=1#f") << url;
      }
    }
  }
}

TEST(RedactUrl, AnAtAnywhereTakesEverythingBeforeIt) {
  struct Case { const char* in; const char* out; };
  for (Case c : {Case{"https://h:1/x", "https://h:1/x"}, Case{"https://h/a@b", "https://b"},
                 Case{"https://u:p@h:1/x?q=a@b", "https://b"}, Case{"http://a:b@c@h", "http://h"},
                 Case{"redis://:pw@h:port", "redis://h:port"}, Case{"tcp://u:p w@h:9", "tcp://h:9"},
                 // No "://" after the scheme: a text with a missing or mistyped scheme may still
                 // hold a password, and its leading "word:" may be the user name; all of it goes.
                 Case{"app:p w@h:1", "h:1"}, Case{"redis:/u:pw@h", "h"}, Case{"u:p@h", "h"},
                 Case{" https://u:p@h", "h"}, Case{"1a://u:p@h", "h"}, Case{"not a url", "not a url"},
                 Case{"", ""}})
    EXPECT_EQ(platform::redact_url(c.in), c.out) << c.in;
}

// An API key as the user name, as an OAuth token endpoint or a Git remote is often given.
TEST(RedactUrl, AKeyAsTheUserNameGoes) {
  struct Case { const char* in; const char* out; };
  for (Case c : {Case{"d41d8cd98f00b204e9800998ecf8427e:@api.example/v1/token", "api.example/v1/token"},
                 Case{"KEY:x-oauth-basic@git.example/repo", "git.example/repo"},
                 Case{"d41d8cd98f00b204e9800998ecf8427e@api.example/v1/token", "api.example/v1/token"},
                 Case{"https://d41d8cd98f00b204e9800998ecf8427e:@api.example/v1/token", "https://api.example/v1/token"}})
    EXPECT_EQ(platform::redact_url(c.in), c.out) << c.in;
}

// The shapes a mistyped address takes: no slashes after the scheme, no scheme at all, another
// URL in the query (whose "://" may be the text's only one), several '@', a bracketed IPv6
// host. Passwords are upper case and nothing else is, so one capital letter shown is a leak.
TEST(RedactUrl, NoPasswordShowsWhateverTheShape) {
  const char* shapes[] = {
      "https:{}@idp.example/token?redirect_uri=https://app.example/cb",
      "{}@idp.example/token?next=http://app.example/",
      "https:{}@idp.example/token?next=https://a@b.example/",
      "redis://{}@[::1]:6379/0",
      "redis://{}@h/?x=http://y@z",
      "amqp:/{}@host:5672/%2f?n=a@b@c",
  };
  const char* passwords[] = {"S3CRET", "S3#C/R?ET", "S3@CR@ET", "S3://CRET", "S3:CR:ET", "%40S3%3ACRET%2F",
                             "S3 CRET", "@S3CRET@", "[S3::CRET]"};
  for (const char* shape : shapes) {
    for (const char* password : passwords) {
      for (const char* user : {"alice:", ":"}) {
        const std::string url = fmt::format(fmt::runtime(shape), std::string(user) + password);
        const std::string shown = platform::redact_url(url);
        EXPECT_EQ(shown.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << url << " -> " << shown;
      }
    }
  }
}

// A password given in the query or the fragment, as some clients accept it
// ("redis://host:6379/0?password=..."), is hidden as one in the user part is, and so is one
// after a ';' or '&' outside them (a path parameter, a '?' left out); other parameters stay
// readable.
TEST(RedactUrl, ASecretInTheQueryOrFragmentGoes) {
  struct Case { const char* in; const char* out; };
  for (Case c : {Case{"redis://h:6379/0?password=S3CRET", "redis://h:6379/0?password=***"},
                 Case{"redis://h/0?db=1&PassWord=S3CRET&x=1", "redis://h/0?db=1&PassWord=***"},
                 Case{"redis://h/0?password=S3&CR#ET", "redis://h/0?password=***"},
                 Case{"https://h/cb#access_token=S3CRET&state=1", "https://h/cb#access_token=***"},
                 Case{"https://h/x?client%5Fsecret=S3CRET", "https://h/x?client%5Fsecret=***"},
                 Case{"https://h/x?a=1;api_key=S3CRET", "https://h/x?a=1;api_key=***"},
                 Case{"https://h/cb?code=S3CRET&state=x", "https://h/cb?code=***"},
                 Case{"https://h/s3?X-Amz-Signature=S3CRET", "https://h/s3?X-Amz-Signature=***"},
                 Case{"https://u:S3CRET@h/x?token=S3CRET", "https://h/x?token=***"},
                 Case{"h:1/x?pwd=S3CRET", "h:1/x?pwd=***"},
                 Case{"h:1/x?pw=S3CRET", "h:1/x?pw=***"},
                 Case{"redis://h/0?db=1&DB_PW=S3CRET", "redis://h/0?db=1&DB_PW=***"},
                 Case{"h:1/x?pw2=S3CRET", "h:1/x?pw2=***"},
                 Case{"https://h/token?code_verifier=S3CRET", "https://h/token?code_verifier=***"},
                 Case{"https://h/cb?oauth_verifier=S3CRET", "https://h/cb?oauth_verifier=***"},
                 Case{"https://h/token?client_assertion=S3CRET&x=1", "https://h/token?client_assertion=***"},
                 // Outside the query: a path parameter, a query whose '?' was left out.
                 Case{"https://h/app;jsessionid=S3CRET?x=1", "https://h/app;jsessionid=***"},
                 Case{"redis://h:6379/0;password=S3CRET", "redis://h:6379/0;password=***"},
                 Case{"redis://h:6379/0&password=S3CRET", "redis://h:6379/0&password=***"},
                 // The last '@' inside a secret's value: what follows it is that value's tail.
                 Case{"https://h/x?password=S3@CRET", "https://***"},
                 Case{"redis://u:S3?key=CR@h/0", "redis://***"},
                 // Parameters that name no secret, and a secret's name without a value, stay.
                 Case{"https://h/x?q=1&next=https://a.example/?b=2#top", "https://h/x?q=1&next=https://a.example/?b=2#top"},
                 Case{"https://h/x?token", "https://h/x?token"}})
    EXPECT_EQ(platform::redact_url(c.in), c.out) << c.in;
}

// Another library's message that quotes an address it was given (curl's "Unsupported proxy
// syntax in '...'", with a proxy from the environment) shows it as redact_url does; the rest of
// the message, an apostrophe inside a word included, stays as it was.
TEST(RedactUrlsIn, AnAddressQuotedOrWithItsSchemeHidesItsSecrets) {
  struct Case { const char* in; const char* out; };
  for (Case c : {Case{"Unsupported proxy syntax in 'http://user:S3CRET@proxy:99999'",
                      "Unsupported proxy syntax in 'http://proxy:99999'"},
                 Case{"Unsupported proxy syntax in 'user:S3CRET@proxy:99999'", "Unsupported proxy syntax in 'proxy:99999'"},
                 Case{"Unsupported proxy syntax in 'u:S3'CR@proxy:x': Bad port", "Unsupported proxy syntax in 'proxy:x': Bad port"},
                 Case{"Unsupported proxy scheme for \"foo://u:S3 CRET@p\"", "Unsupported proxy scheme for \"foo://p\""},
                 Case{"Couldn't use 'http://p/?token=S3CRET'", "Couldn't use 'http://p/?token=***'"},
                 Case{"proxy http://u:S3CRET@p:1", "proxy http://p:1"},
                 Case{"(https://h/x?api_key=S3CRET)", "(https://h/x?api_key=***"},
                 Case{"Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server",
                      "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"},
                 Case{"it's 'quoted' twice 'here'", "it's 'quoted' twice 'here'"},
                 Case{"'", "'"}, Case{"", ""}})
    EXPECT_EQ(platform::redact_urls_in(c.in), c.out) << c.in;
  // Passwords are upper case and nothing else is: one capital letter shown is a leak.
  for (const char* shape : {"unsupported proxy syntax in '{}@proxy:x': bad port", "proxy \"http://{}@p\" refused",
                            "can't use http://{}@[::1"}) {
    for (const char* password : {"S3CRET", "S3'C\"RET", "S3#C/R?ET", "S3@CR@ET", "S3://CRET", "S3 CRET'", "@S3CRET@"}) {
      for (const char* user : {"alice:", ":"}) {
        const std::string message = fmt::format(fmt::runtime(shape), std::string(user) + password);
        const std::string shown = platform::redact_urls_in(message);
        EXPECT_EQ(shown.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << message << " -> " << shown;
      }
    }
  }
}

TEST(Excerpt, LongInputIsCutAtACharacter) {
  EXPECT_EQ(platform::excerpt("short"), "short");
  EXPECT_EQ(platform::excerpt(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(platform::excerpt(std::string(65, 'a')), std::string(64, 'a') + "...");
  // A two-byte character across the cut is left out whole.
  EXPECT_EQ(platform::excerpt(std::string(63, 'a') + "\xc3\xa9tail"), std::string(63, 'a') + "...");
  EXPECT_EQ(platform::excerpt(std::string(62, 'a') + "\xc3\xa9tail"), std::string(62, 'a') + "\xc3\xa9...");
  // Bytes that are no UTF-8 are cut where they stand.
  EXPECT_EQ(platform::excerpt(std::string(100, '\x80')), std::string(61, '\x80') + "...");
  // A bound of the caller's own, for a text meant to be read whole when it is not absurd.
  EXPECT_EQ(platform::excerpt(std::string(512, 'e'), 512), std::string(512, 'e'));
  EXPECT_EQ(platform::excerpt(std::string(600, 'e'), 512), std::string(512, 'e') + "...");
  EXPECT_EQ(platform::excerpt(std::string(511, 'e') + "\xc3\xa9", 512), std::string(511, 'e') + "...");
  EXPECT_EQ(platform::excerpt("\xc3\xa9\xc3\xa9", 1), "...");
}

}  // namespace
}  // namespace zolk::platform
