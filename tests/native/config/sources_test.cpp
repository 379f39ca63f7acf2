// The flattening of each source kind into dotted keys and value texts, and the environment
// name mapping. Each case is a document and its entries in visiting order.
#include <gtest/gtest.h>

#include "config/sources.h"

namespace zolk::config::sources {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A document to flatten and the entries expected from it, in the order the flattener appends them.
struct Case {
  const char* doc;
  Pairs want;
};

// Renders entries as "[key]=[value] " pieces in order, so one EXPECT_EQ compares order, duplicates
// and empty texts together and prints the whole list on failure; {{"a","1"},{"b",""}} gives
// "[a]=[1] [b]=[] ", where the brackets show the empty value.
std::string dump(const Entries& e) {
  std::string out;
  for (const auto& [k, v] : e) out += "[" + k + "]=[" + v + "] ";
  return out;
}

// Each document must be accepted and must give exactly the wanted entries, in the same order;
// failures name the document.
void check(bool (*flatten)(std::string_view, Entries&), const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Entries got;
    EXPECT_TRUE(flatten(c.doc, got)) << c.doc;
    EXPECT_EQ(dump(got), dump(c.want)) << c.doc;
  }
}

// The entries start with one existing pair, so a refused document must also leave what was there
// untouched, with nothing partly appended. Messages show only the first 60 characters because some
// documents here are very large.
void check_refused(bool (*flatten)(std::string_view, Entries&), const std::vector<std::string>& docs) {
  for (const std::string& doc : docs) {
    Entries got{{"kept", "1"}};
    EXPECT_FALSE(flatten(doc, got)) << doc.substr(0, 60);
    EXPECT_EQ(dump(got), "[kept]=[1] ") << doc.substr(0, 60);
  }
}

TEST(EnvKey, MapsNamesToDottedKeys) {
  // After the exact prefix ZOLK_, each double underscore becomes a dot and single ones stay, so
  // "A___B" gives "a._b": the pair is taken first. ASCII letters are lowercased but "Ä" is kept. A
  // name without that uppercase prefix maps to the empty key.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"ZOLK_DATABASE__HOST", "database.host"}, {"ZOLK_LOG__LEVEL", "log.level"},
      {"ZOLK_LOG_LEVEL", "log_level"},          {"ZOLK_Log__Level", "log.level"},
      {"ZOLK_A___B", "a._b"},                   {"ZOLK___", "."},
      {"ZOLK_", ""},                            {"zolk_x", ""},
      {"ZOLKX", ""},                            {"ZOL", ""},
      {"ZOLK____X__", "._x."},                  {"ZOLK_Ä__B", "Ä.b"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(env_key(name), key) << name;
}

// JSON entries come out sorted by key bytes, so "B" sorts before "a" and "b". Integers keep their
// digits, while 2E2 and integers past the 64-bit range become floating texts. Null gives an empty
// value, and empty arrays and objects give nothing. A top-level array gives keys starting with a
// dot, and a lone scalar gives the empty key. A literal "a.b" key and a nested a.b both appear,
// the nested one first.
TEST(FlattenJson, ValueTexts) {
  check(flatten_json, {
      {R"({"port": 8080, "ratio": 1.0, "neg": -3, "half": 0.5, "big": 1e300, "tiny": 1e-7})",
       {{"big", "1e+300"}, {"half", "0.5"}, {"neg", "-3"}, {"port", "8080"}, {"ratio", "1.0"}, {"tiny", "1e-07"}}},
      {R"({"u": 18446744073709551615, "over": 18446744073709551616, "e": 2E2})",
       {{"e", "200.0"}, {"over", "1.8446744073709552e+19"}, {"u", "18446744073709551615"}}},
      {R"({"t": true, "f": false, "s": "x y", "n": null})", {{"f", "false"}, {"n", ""}, {"s", "x y"}, {"t", "true"}}},
      {R"({"a": {"b": null}, "e": [], "o": {}})", {{"a.b", ""}}},
      {"[1, 2]", {{".0", "1"}, {".1", "2"}}},
      {R"("alone")", {{"", "alone"}}},
      {R"({"a.b": 1, "a": {"b": 2}})", {{"a.b", "2"}, {"a.b", "1"}}},
      {R"({"b": 1, "B": 2, "a": [{"x": 1}, [true]]})", {{"B", "2"}, {"a.0.x", "1"}, {"a.1.0", "true"}, {"b", "1"}}},
  });
}

// 129 nested brackets are refused and 128 are accepted, so the depth limit is 128. An empty text,
// a trailing comma, a number past the range of a double and text after the value are also refused.
TEST(FlattenJson, RefusesInvalidDeepAndOutOfRange) {
  std::string deep = std::string(129, '[') + std::string(129, ']');
  check_refused(flatten_json, {"{a", "", "[1,]", "1e400", deep, "{\"a\": 1} x"});
  Entries ok;
  EXPECT_TRUE(flatten_json(std::string(128, '[') + std::string(128, ']'), ok));
}

// TOML integers print in decimal, so 0x1F gives 31. Floats print without an exponent or a trailing
// ".0", so 1e20 gives all its digits and -0.0 gives "-0". A lowercase t or z becomes uppercase, a
// space separator becomes T, trailing zeros of a fraction are dropped, and a "+00:00" offset stays
// as written.
TEST(FlattenToml, ValueTexts) {
  check(flatten_toml, {
      {"i = 42\nh = 0x1F\nn = -7\n", {{"h", "31"}, {"i", "42"}, {"n", "-7"}}},
      {"a = 1.0\nb = 0.5\nc = 1e20\nd = nan\ne = inf\nf = -inf\ng = -0.0\nh = 1.5e-7\nk = 123456.789\n",
       {{"a", "1"}, {"b", "0.5"}, {"c", "100000000000000000000"}, {"d", "NaN"}, {"e", "inf"}, {"f", "-inf"},
        {"g", "-0"}, {"h", "0.00000015"}, {"k", "123456.789"}}},
      {"big = 1e23\n", {{"big", "100000000000000000000000"}}},
      {"t = true\nf = false\ns = 'x'\n", {{"f", "false"}, {"s", "x"}, {"t", "true"}}},
      {"odt = 1979-05-27T07:32:00Z\n"
       "low = 1979-05-27t07:32:00z\n"
       "zero = 1979-05-27T07:32:00+00:00\n"
       "off = 1979-05-27T00:32:00.999999-07:00\n"
       "ldt = 1979-05-27 07:32:00\n"
       "ld = 1979-05-27\n"
       "lt = 00:32:00.500\n"
       "frac0 = 07:32:00.000\n",
       {{"frac0", "07:32:00"}, {"ld", "1979-05-27"}, {"ldt", "1979-05-27T07:32:00"}, {"low", "1979-05-27T07:32:00Z"},
        {"lt", "00:32:00.5"}, {"odt", "1979-05-27T07:32:00Z"}, {"off", "1979-05-27T00:32:00.999999-07:00"},
        {"zero", "1979-05-27T07:32:00+00:00"}}},
  });
}

// Arrays of tables become index segments (item.0.n, item.1.n), and entries are sorted by key as in
// JSON, so the quoted "a.b" and [a] b both appear.
TEST(FlattenToml, TablesArraysAndOrder) {
  check(flatten_toml, {
      {"b = 1\na = [1, 'x', [true]]\ne = []\n[srv]\nport = 80\n[[item]]\nn = 1\n[[item]]\nn = 2\n",
       {{"a.0", "1"}, {"a.1", "x"}, {"a.2.0", "true"}, {"b", "1"}, {"item.0.n", "1"}, {"item.1.n", "2"},
        {"srv.port", "80"}}},
      {"\"a.b\" = 1\n[a]\nb = 2\n", {{"a.b", "2"}, {"a.b", "1"}}},
      {"name = 'é'\nwhen = 2001-01-01T00:00:00Z\n", {{"name", "é"}, {"when", "2001-01-01T00:00:00Z"}}},
  });
}

// A key may have at most 128 parts in all: 130 parts in a table header are refused, and so are 128
// under [a], which makes 129. A repeated key and an unclosed header are refused too.
TEST(FlattenToml, RefusesInvalidAndTooDeep) {
  // A dotted key of `parts` parts between two texts.
  auto dotted = [](int parts, std::string_view before = "", std::string_view after = "") {
    std::string out(before);
    out += "k";
    for (int i = 1; i < parts; ++i) out += ".k";
    out += after;
    return out;
  };
  // Keys of tens of thousands of parts are refused before the parser's own recursion could
  // overflow the stack.
  check_refused(flatten_toml, {"a = ", "a = 1\na = 2\n", "[x\n", dotted(130, "[", "]\nv = 1\n"),
                               dotted(100000, "[", "]\n"), dotted(100000, "[[", "]]\n"), dotted(100000, "", " = 1\n"),
                               dotted(100000, "x = [{", " = 1}]\n"), dotted(128, "[a]\n", " = 1\n")});
  // Right at the limit, and dots or brackets in values, strings and comments, do not count.
  Entries ok;
  EXPECT_TRUE(flatten_toml(dotted(128, "", " = 1\n"), ok));
  // The floats, the string, the multi-line string and the comment each carry a thousand dots, and
  // the inline table nests keys, yet none of them deepens a key.
  std::string wide = "f = [";
  for (int i = 0; i < 1000; ++i) wide += "1.5, ";
  wide += dotted(1000, "]\ns = '", "'\n");
  wide += dotted(1000, "m = \"\"\"\n", "\"\"\"\n");
  wide += dotted(1000, "# ", "\n");
  wide += "t = {a.b = 1, c = {d.e = [1.5, 2.5]}}\n";
  ok.clear();
  EXPECT_TRUE(flatten_toml(wide, ok));
  // 1000 array items, s and m, and three leaves under t: t.a.b, t.c.d.e.0 and t.c.d.e.1.
  EXPECT_EQ(ok.size(), 1000u + 2 + 3);
}

// YAML entries keep document order rather than sorted order. Integers in hex, octal, with a plus
// sign or with leading zeros become decimal, while one past the 64-bit range is kept as written.
// Floats, .inf and nan stay verbatim, and only the true/false forms are lowercased, so yes and
// tRUE stay text. Null, ~ and an empty value give "", and a quoted scalar stays text. A literal
// block keeps its final newline, and ">-" joins lines with a space.
TEST(FlattenYaml, ScalarTypes) {
  check(flatten_yaml, {
      {"hex: 0x1F\noct: 0o17\nplus: +5\nneg: -0\nlead: 007\nhuge: 99999999999999999999\n",
       {{"hex", "31"}, {"oct", "15"}, {"plus", "5"}, {"neg", "0"}, {"lead", "7"}, {"huge", "99999999999999999999"}}},
      {"a: 1.50\nb: 1e3\nc: .inf\nd: nan\ne: True\nf: yes\ng: 0x\nh: 0xZZ\n",
       {{"a", "1.50"}, {"b", "1e3"}, {"c", ".inf"}, {"d", "nan"}, {"e", "true"}, {"f", "yes"}, {"g", "0x"},
        {"h", "0xZZ"}}},
      // No sign after a 0x / 0o prefix, and none twice: such scalars are text.
      {"a: 0x-5\nb: +-5\nc: 0o+7\nd: -0x5\n", {{"a", "0x-5"}, {"b", "+-5"}, {"c", "0o+7"}, {"d", "-0x5"}}},
      {"t: true\nf: false\nn: null\ntilde: ~\nempty:\nq: \"0x1F\"\nd: 2001-12-14\n",
       {{"t", "true"}, {"f", "false"}, {"n", ""}, {"tilde", ""}, {"empty", ""}, {"q", "0x1F"}, {"d", "2001-12-14"}}},
      {"a: TRUE\nb: False\nc: FALSE\nd: Null\ne: NULL\nf: tRUE\n",
       {{"a", "true"}, {"b", "false"}, {"c", "false"}, {"d", ""}, {"e", ""}, {"f", "tRUE"}}},
      {"block: |\n  two\n  lines\nfolded: >-\n  a\n  b\n", {{"block", "two\nlines\n"}, {"folded", "a b"}}},
  });
}

// A value that fails its tag's rule gives no entry, so d, f, h and n are dropped. A quoted "5"
// under !!int is accepted, and an unknown tag leaves the text as written.
TEST(FlattenYaml, TagsMustMatchTheirRule) {
  check(flatten_yaml, {
      {"a: !!int 12\nb: !!int 0x1F\nc: !!float 2\nd: !!float x\ne: !!bool true\nf: !!bool yes\n"
       "g: !!null ~\nh: !!null x\ni: !!str 12\nj: !custom 0x1F\nk: !!int \"5\"\nl: !!bool True\nm: !!null\n"
       "n: !!float nan\n",
       {{"a", "12"}, {"b", "31"}, {"c", "2"}, {"e", "true"}, {"g", ""}, {"i", "12"}, {"j", "0x1F"}, {"k", "5"},
        {"l", "true"}, {"m", ""}}},
  });
}

// Keys that are non-string scalars or collections are dropped, while a quoted "1" stays a text
// key. Several documents append their entries in turn.
TEST(FlattenYaml, KeysAndStructure) {
  check(flatten_yaml, {
      {"1: a\n\"1\": b\ntrue: c\nnull: d\n1.5: e\n[x]: f\n{k: v}: g\nok: h\n", {{"1", "b"}, {"ok", "h"}}},
      // Null-like, boolean-like and number-like keys of the core schema are skipped; the words
      // nan, inf and yes are text keys.
      {"? \n: a\nTrue: b\nNULL: c\n.inf: d\n1e3: e\nnan: f\ninf: g\nyes: h\n", {{"nan", "f"}, {"inf", "g"}, {"yes", "h"}}},
      {"srv:\n  port: 80\n  tags: [a, b]\nempty: []\nnone: {}\n",
       {{"srv.port", "80"}, {"srv.tags.0", "a"}, {"srv.tags.1", "b"}}},
      {"- 1\n- x: 2\n", {{".0", "1"}, {".1.x", "2"}}},
      {"just text\n", {{"", "just text"}}},
      {"", {}},
      {"# only a comment\n", {}},
      {"a: 1\n---\na: 2\nb: 3\n", {{"a", "1"}, {"a", "2"}, {"b", "3"}}},
      // A repeated key keeps its first position and the later value.
      {"x.y: 2\nx: {y: 1}\nx: {z: 3}\n", {{"x.y", "2"}, {"x.z", "3"}}},
      // Aliases yield nothing, as value and as key.
      {"base: &b {a: 1}\ncopy: *b\nv: &v 5\nw: *v\n*v : 6\n", {{"base.a", "1"}, {"v", "5"}}},
  });
}

TEST(FlattenYaml, RefusesInvalidAndTooDeep) {
  std::string deep = std::string(129, '[') + std::string(129, ']');
  // A broken later document discards the earlier ones too.
  // An alias may only name an anchor of its own document.
  check_refused(flatten_yaml, {"a: [1, 2\n", "a: 1\n---\nb: [\n", "a: b: c\n", "*unknown\n", deep,
                               "a: &x 1\n---\nb: *x\n"});
  Entries ok;
  EXPECT_TRUE(flatten_yaml(std::string(128, '[') + std::string(128, ']'), ok));
}

// A long key over a long list: every item repeats the key. Key and value texts count together.
TEST(FlattenBound, FilesThatExpandPastTheBoundAreRefused) {
  // One long key over a list of `items` ones, written in JSON, TOML and YAML (an explicit "? "
  // key) and index-aligned with `readers`.
  auto docs = [](size_t key_length, size_t items) {
    const std::string key(key_length, 'k');
    std::string list = "1";
    for (size_t i = 1; i < items; ++i) list += ",1";
    return std::vector<std::string>{"{\"" + key + "\": [" + list + "]}", key + " = [" + list + "]\n",
                                    "? " + key + "\n: [" + list + "]\n"};
  };
  const std::vector<bool (*)(std::string_view, Entries&)> readers = {flatten_json, flatten_toml, flatten_yaml};
  for (size_t r = 0; r < readers.size(); ++r) {
    Entries got;
    // 1000 items each repeat the 1000-byte key and are accepted. 30,000 items each repeating a
    // 40,000-byte key come to about 1.2e9 bytes of key text, and must be refused with nothing
    // added.
    EXPECT_TRUE(readers[r](docs(1000, 1000)[r], got)) << r;
    EXPECT_EQ(got.size(), 1000u) << r;
    check_refused(readers[r], {docs(40'000, 30'000)[r]});
  }


  // Key and value bytes count together: "a" and kMaxFlatBytes-2 bytes make kMaxFlatBytes-1. "b"
  // with an empty value adds one byte and reaches the bound exactly, so it is accepted, and the
  // single byte of "c" goes past it.
  BoundedEntries bounded;
  EXPECT_TRUE(bounded.add("a", std::string(kMaxFlatBytes - 2, 'x')));
  EXPECT_TRUE(bounded.add("b", ""));  // exactly at the bound
  EXPECT_FALSE(bounded.add("", "c"));
}

}  // namespace
}  // namespace zolk::config::sources
