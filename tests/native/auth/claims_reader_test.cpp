// The claims reader over a table of documents: what it reads and why it refuses the rest.
#include <gtest/gtest.h>

#include "auth/jwt.h"

namespace zolk::auth {
namespace {

// One row of the table: a claims document and the exact text read_claims must leave in its error
// string.
struct Case {
  const char* json;
  // The loop checks only the first character, so a row expects success exactly when this text is
  // "", and on success the error string must stay empty.
  const char* error;  // empty: read
};

// Accepted rows show that the fields may come in any order, that unknown and null-valued keys are
// skipped, that a five-element array is read by position, that whitespace around the document is
// allowed, and that exp may go up to 2^64 - 1. Byte positions count from 1. In the trailing " x"
// row the object takes 55 bytes, the space is byte 56 and the x is byte 57. In the leading-zero
// row the digit after "0" is byte 19.
TEST(ClaimsReader, ReadsOrRefusesWithTheReason) {
  const Case cases[] = {
      {R"({"sub":"u","exp":1,"iat":2,"roles":[],"permissions":[]})", ""},
      {R"({"permissions":["p"],"roles":["r"],"iat":2,"exp":1,"sub":"u"})", ""},
      {R"({"aud":"x","nbf":99999999999,"sub":"u","exp":1,"x":{"sub":1,"exp":[[{}]]},"iat":2,"roles":[],)"
       R"("permissions":[],"aud":null})",
       ""},
      {R"(["u",1,2,["r"],["p"]])", ""},
      {R"({"sub":"u","exp":18446744073709551615,"iat":0,"roles":[],"permissions":[]})", ""},
      {R"({"sub":"u","exp":1,"iat":2,"permissions":[]})", "missing field `roles`"},
      {R"({"Sub":"u","exp":1,"iat":2,"roles":[],"permissions":[]})", "missing field `sub`"},
      {R"({"sub":"u","exp":1,"exp":1,"iat":2,"roles":[],"permissions":[]})", "duplicate field `exp`"},
      {R"({"sub":"u","exp":1.5,"iat":2,"roles":[],"permissions":[]})",
       "invalid type: floating point, expected an integer from 0 to 2^64 - 1 for `exp`"},
      {R"({"sub":"u","exp":-1,"iat":2,"roles":[],"permissions":[]})",
       "invalid type: negative integer, expected an integer from 0 to 2^64 - 1 for `exp`"},
      {R"({"sub":"u","exp":18446744073709551616,"iat":2,"roles":[],"permissions":[]})",
       "invalid type: floating point, expected an integer from 0 to 2^64 - 1 for `exp`"},
      {R"({"sub":"u","exp":"1","iat":2,"roles":[],"permissions":[]})",
       "invalid type: string, expected an integer from 0 to 2^64 - 1 for `exp`"},
      {R"({"sub":7,"exp":1,"iat":2,"roles":[],"permissions":[]})",
       "invalid type: unsigned integer, expected a string for `sub`"},
      {R"({"sub":"u","exp":1,"iat":2,"roles":"admin","permissions":[]})",
       "invalid type: string, expected a sequence of strings for `roles`"},
      {R"({"sub":"u","exp":1,"iat":2,"roles":[1],"permissions":[]})",
       "invalid type: unsigned integer, expected a string for `roles`"},
      {R"({"sub":"u","exp":1,"iat":2,"roles":[],"permissions":[["p"]]})",
       "invalid type: sequence, expected a string for `permissions`"},
      {R"({"sub":{},"exp":1,"iat":2,"roles":[],"permissions":[]})", "invalid type: map, expected a string for `sub`"},
      {R"(["u",1,2,["r"]])", "invalid length 4, expected struct ZOLKJWTClaims with 5 elements"},
      {R"(["u",1,2,["r"],["p"],0])",
       "invalid length: more than 5 elements, expected struct ZOLKJWTClaims with 5 elements"},
      {R"("claims")", "invalid type: string, expected struct ZOLKJWTClaims"},
      {"null", "invalid type: null, expected struct ZOLKJWTClaims"},
      {R"({"sub":"u","exp":1,"iat":2,"roles":[],"permissions":[]} x)", "invalid JSON at byte 57"},
      {"{\"sub\":\"\xff\"}", "invalid JSON at byte 9"},
      {"", "invalid JSON at byte 1"},
      // Forms the plain reader leaves to the full parser.
      {R"({"sub":"u","exp":01,"iat":2,"roles":[],"permissions":[]})", "invalid JSON at byte 19"},
      {R"({"sub":"u","exp":1e3,"iat":2,"roles":[],"permissions":[]})",
       "invalid type: floating point, expected an integer from 0 to 2^64 - 1 for `exp`"},
      {R"({"sub":"u","exp":1,"iat":2,"roles":[],"permissions":[]}})", "invalid JSON at byte 56"},
      {R"({"sub":"u","exp":1,"iat":2,"roles":["a",],"permissions":[]})", "invalid JSON at byte 41"},
      {R"({"sub":"u","exp":1,"iat":2,"roles":["a\"],"permissions":[]})", "invalid JSON at byte 44"},
      {R"({"sub":"u","exp":1,"iat":2,"roles":["a\\b","\u00e9"],"permissions":[]})", ""},
      {"{\"sub\":\"u\t\",\"exp\":1,\"iat\":2,\"roles\":[],\"permissions\":[]}", "invalid JSON at byte 10"},
      {R"( {"sub":"u","exp":1,"iat":2,"roles":[],"permissions":[]} )", ""},
  };
  // Each row gets a fresh claims object and error string, so nothing from an earlier row can
  // satisfy a later one.
  for (const Case& c : cases) {
    JwtClaims claims;
    std::string error;
    bool ok = read_claims(c.json, claims, error);
    // `*c.error == 0` is true only for the empty expected text, so this ties success to an empty
    // expectation.
    EXPECT_EQ(ok, *c.error == 0) << c.json;
    // This compares the full text, which also catches a successful read that leaves a stale
    // message behind.
    EXPECT_EQ(error, c.error) << c.json;
  }
}

// The reader must not sort or de-duplicate lists, and it must turn JSON escapes into raw UTF-8.
TEST(ClaimsReader, KeepsListOrderAndDuplicates) {
  JwtClaims c;
  std::string error;
  ASSERT_TRUE(read_claims(R"({"sub":"é\n","exp":10,"iat":3,"roles":["b","a","b"],"permissions":["\u00e9"]})", c,
                          error));
  EXPECT_EQ(c.sub, "é\n");
  EXPECT_EQ(c.exp, 10u);
  EXPECT_EQ(c.iat, 3u);
  // The roles come back in the order given, with the repeated "b" kept.
  EXPECT_EQ(c.roles, (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(c.permissions, (std::vector<std::string>{"é"}));
}

}  // namespace
}  // namespace zolk::auth
