/*
 * Checks DBRow's lookups and its text-map export. Lookups fold only ASCII letters and return the
 * first column that matches. to_text_map renders each value as compact JSON with object keys in
 * sorted order, and gives none for a missing value. When a column name repeats, the map keeps the
 * later value.
 */
#include "database/row.h"

#include <gtest/gtest.h>

namespace zolk::database {
namespace {

using nlohmann::json;
using TextMap = std::unordered_map<std::string, std::optional<std::string>>;

TEST(DBRow, LookupsIgnoreAsciiCaseAndTakeTheFirstMatch) {
  // Both "Name" and "name" match "NAME", and the lookup returns the earlier one, "Ann", not the
  // later null.
  DBRow row({"id", "Name", "name", "Grüße"}, {json(7), json("Ann"), json(nullptr), json("x")});
  EXPECT_TRUE(row.has_column("NAME"));
  EXPECT_EQ(row.string_value("NAME"), "Ann");
  EXPECT_EQ(row.string_value("id"), std::nullopt);  // a number, not a text
  EXPECT_EQ(row.string_value("Grüße"), "x");
  EXPECT_FALSE(row.has_column("GRÜSSE"));
  EXPECT_FALSE(row.has_column("grÜße"));  // only ASCII letters fold
  EXPECT_FALSE(row.has_column("nam"));
}

TEST(DBRow, TextMapHoldsCompactJsonAndNoneForMissingValues) {
  // There are six columns but only five values, so "short" has no value at all, while "gone" is
  // given an empty optional; both come out as none.
  DBRow row({"id", "Name", "name", "obj", "gone", "short"},
            {json(7), json("A\"nn"), json(nullptr), json::parse(R"({"b": [1, 2.5], "\u00e9": 0, "a": true, "Z": null})"),
             std::nullopt});
  EXPECT_EQ(row.to_text_map(), (TextMap{{"id", "7"},
                                        {"Name", R"("A\"nn")"},
                                        {"name", "null"},
                                        // object keys in byte order: capitals, then lower case, then non-ASCII
                                        {"obj", R"({"Z":null,"a":true,"b":[1,2.5],")" "\xc3\xa9" R"(":0})"},
                                        {"gone", std::nullopt},
                                        {"short", std::nullopt}}));
  EXPECT_EQ(row.string_value("gone"), std::nullopt);
  EXPECT_EQ(row.string_value("short"), std::nullopt);  // fewer values than columns: missing

  DBRow repeated({"k", "k"}, {json(1), json(2)});
  // The map lets the later duplicate overwrite the earlier one, so "k" maps to "2", unlike the
  // first-match lookups.
  EXPECT_EQ(repeated.to_text_map(), (TextMap{{"k", "2"}}));
}

}  // namespace
}  // namespace zolk::database
