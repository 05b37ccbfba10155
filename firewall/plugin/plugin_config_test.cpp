/*
 * Checks decoding and encoding through the two public functions. Tables pair documents with the
 * entries or the exact error text they must give, and SCOPED_TRACE names the case that failed. The
 * encoding test compares against one literal text and then reads that text back.
 */
#include "firewall/plugin/plugin_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace firewall::plugin {
namespace {

using Types = std::vector<std::string>;

// In the third-from-last case, extra hides a bracket inside a string to test the skipping of
// unknown members, and the key ending in a long s must replace the empty list set by tYpes. In the
// last one a null entry still yields an entry, and a null config is kept as the text "null".
TEST(PluginConfigTest, ParsesEntries) {
  struct Case {
    std::string name, json;
    std::vector<PluginConfig> want;
  };
  for (const auto& c : std::vector<Case>{
           {"null", " null ", {}},
           {"empty", "[]", {}},
           {"plain",
            R"([{"name":"a","types":["decider","reporter"]},{"name":"b"}])",
            {{"a", Types{"decider", "reporter"}, ""}, {"b", std::nullopt, ""}}},
           {"case-insensitive, last wins, unknown ignored",
            R"([{"NAME":"x","Name":"y","extra":[1,{"a":"]"}],"tYpes":[],"typeſ":["k"]}])",
            {{"y", Types{"k"}, ""}}},
           {"config kept as raw text",
            R"([{"name":"c","config":  {"b": [1.0, 2e3, "\u003c"], "a": null}  }])",
            {{"c", std::nullopt, R"({"b": [1.0, 2e3, "\u003c"], "a": null})"}}},
           {"null members", R"([null,{"name":null,"types":null,"config":null}])",
            {{}, {"", std::nullopt, "null"}}},
       }) {
    SCOPED_TRACE(c.name);
    auto got = ParsePluginConfigs(c.json);
    // A failed ASSERT leaves the whole test, so the cases after it do not run; this also keeps the
    // dereference below from touching an error result.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// Type errors are compared in full, as the text names both the kind found and the target. Texts
// that are not JSON, the empty one included, only have to fail, since their message comes from the
// parser.
TEST(PluginConfigTest, RefusesWhatIsNotAListOfEntries) {
  struct Case {
    std::string json, err;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"name":"a"})",
            "json: cannot unmarshal object into Go value of type []plugin.PluginConfig"},
           {R"(["a"])", "json: cannot unmarshal string into Go value of type plugin.PluginConfig"},
           {R"([{"name":1}])",
            "json: cannot unmarshal number into Go struct field PluginConfig.name of type string"},
           {R"([{"types":"decider"}])",
            "json: cannot unmarshal string into Go struct field PluginConfig.types of type "
            "[]shared.PluginType"},
           {R"([{"types":[true]}])",
            "json: cannot unmarshal bool into Go struct field PluginConfig.types of type "
            "shared.PluginType"},
       }) {
    SCOPED_TRACE(c.json);
    auto got = ParsePluginConfigs(c.json);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
  }
  for (std::string bad : {"", "[", "[{]", "[1,]", "nope"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParsePluginConfigs(bad));
  }
}

TEST(PluginConfigTest, MarshalsIndentedWithoutFinalLineFeed) {
  std::vector<PluginConfig> list = {
      {"p<&>\u2028", Types{"decider"}, ""},
      {"q", std::nullopt, R"({"x":[1.50,{}],"y":"\u0026"})"},
      {"r", Types{}, "null"},
  };
  auto got = MarshalPluginConfigs(list);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got,
            "[\n"
            "    {\n"
            "        \"name\": \"p\\u003c\\u0026\\u003e\\u2028\",\n"
            "        \"types\": [\n"
            "            \"decider\"\n"
            "        ]\n"
            "    },\n"
            "    {\n"
            "        \"name\": \"q\",\n"
            "        \"types\": null,\n"
            "        \"config\": {\n"
            "            \"x\": [\n"
            "                1.50,\n"
            "                {}\n"
            "            ],\n"
            "            \"y\": \"\\u0026\"\n"
            "        }\n"
            "    },\n"
            "    {\n"
            "        \"name\": \"r\",\n"
            "        \"types\": [],\n"
            "        \"config\": null\n"
            "    }\n"
            "]");
  auto back = ParsePluginConfigs(*got);
  ASSERT_TRUE(back);
  // Only the first entry can be compared here: q's config was indented on writing, so its raw text
  // no longer equals the original.
  EXPECT_EQ((*back)[0], list[0]);

  // A lone opening brace is not a complete value, so the whole list fails to encode.
  EXPECT_FALSE(MarshalPluginConfigs({{"bad", std::nullopt, "{"}}));
}

}  // namespace
}  // namespace firewall::plugin
