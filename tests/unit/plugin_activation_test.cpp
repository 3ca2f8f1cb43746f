#include "plugin/plugin_activation.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char* const kNoAnswer = "not active: the bundled CLI did not answer";

}  // namespace

TEST(PluginActivationTest, DecodeAcceptsOnlyOneObjectThatFollowsTheFieldRules) {
  struct Case {
    const char* output;
    bool usable;
  };
  const Case cases[] = {
      {R"({"state":"active"})", true},
      {" \n\t{\"state\":\"active\"}\r\n ", true},
      {R"({"ok":true,"state":"s","version":"1","reason":"r","others":[{"key":"k","disabled":true}]})", true},
      {R"({"ok":null,"state":"s","version":null,"reason":null,"others":null})", true},
      {R"({"state":"s","others":[{"key":"k","disabled":null,"extra":5}],"extra":{"a":[1]}})", true},
      {R"({"state":"s","others":[]})", true},
      {"", false},
      {"   ", false},
      {"junk", false},
      {"starting plugin\n{\"state\":\"active\"}", false},
      {R"({"state":"active"} {"state":"again"})", false},
      {R"({"state":"active"}x)", false},
      {R"(["state","active"])", false},
      {R"("active")", false},
      {"null", false},
      {R"({"state":"active")", false},
      {R"({})", false},
      {R"({"state":null})", false},
      {R"({"state":1})", false},
      {R"({"State":"active"})", false},
      {R"({"state":"s","ok":"true"})", false},
      {R"({"state":"s","ok":1})", false},
      {R"({"state":"s","version":2})", false},
      {R"({"state":"s","reason":false})", false},
      {R"({"state":"s","others":{}})", false},
      {R"({"state":"s","others":"k"})", false},
      {R"({"state":"s","others":["k"]})", false},
      {R"({"state":"s","others":[null]})", false},
      {R"({"state":"s","others":[{"disabled":true}]})", false},
      {R"({"state":"s","others":[{"key":null}]})", false},
      {R"({"state":"s","others":[{"key":3}]})", false},
      {R"({"state":"s","others":[{"key":"k","disabled":"yes"}]})", false},
      {"{\"state\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(PluginActivation::decode(c.output).has_value(), c.usable);
  }
}

TEST(PluginActivationTest, DecodeKeepsTheValues) {
  auto result = PluginActivation::decode(
      R"({"ok":false,"state":"off","version":"","reason":"caf\u00e9","others":[{"key":"a","disabled":false},{"key":"b"}]})");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->ok, std::optional<bool>(false));
  EXPECT_EQ(result->state, "off");
  EXPECT_EQ(result->version, std::optional<std::string>(""));
  EXPECT_EQ(result->reason, std::optional<std::string>("caf\xc3\xa9"));
  ASSERT_TRUE(result->others);
  ASSERT_EQ(result->others->size(), 2u);
  EXPECT_EQ((*result->others)[0].key, "a");
  EXPECT_EQ((*result->others)[0].disabled, std::optional<bool>(false));
  EXPECT_EQ((*result->others)[1].key, "b");
  EXPECT_EQ((*result->others)[1].disabled, std::nullopt);
}

TEST(PluginActivationTest, SummarySentences) {
  struct Case {
    const char* answer;  // nullptr: no usable answer
    const char* sentence;
  };
  const Case cases[] = {
      {nullptr, kNoAnswer},
      {R"({"ok":true,"state":"active","version":"1.4.0"})", "active 1.4.0 (active)"},
      {R"({"ok":true,"state":"active"})", "active ? (active)"},
      {R"({"ok":true,"state":"active","version":""})", "active  (active)"},
      {R"({"ok":false,"state":"broken","reason":"missing manifest"})", "not active: missing manifest"},
      {R"({"state":"unknown"})", "not active: unknown"},
      {R"({"ok":false,"state":"off","reason":""})", "not active: "},
      {R"({"ok":true,"state":"on"})", "active ? (on)"},
      {R"({"ok":true,"state":"on","version":"2","others":[]})", "active 2 (on)"},
      {R"({"ok":true,"state":"on","version":"2","others":[{"key":"x","disabled":true},{"key":"y"},)"
       R"({"key":"z","disabled":true},{"key":"w","disabled":false}]})",
       "active 2 (on); turned off x, z; also registered y, w"},
      {R"({"ok":false,"state":"off","others":[{"key":"x","disabled":true}]})",
       "not active: off; turned off x"},
      {R"({"ok":false,"state":"off","reason":"r","others":[{"key":"y"}]})",
       "not active: r; also registered y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? c.answer : "(none)");
    std::optional<PluginActivation::Result> result;
    if (c.answer) {
      result = PluginActivation::decode(c.answer);
      ASSERT_TRUE(result);
    }
    EXPECT_EQ(PluginActivation::summary(result), c.sentence);
  }
}
