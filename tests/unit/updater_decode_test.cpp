#include <gtest/gtest.h>

#include "update/updater.h"

namespace {

TEST(UpdaterStaged, DecodesOnlyAnObjectWithTextVersionAndDmg) {
  struct Case {
    const char* json;
    bool decodes;
  };
  const Case cases[] = {
      {R"({"version":"1.2.3","dmg":"/s/x.dmg"})", true},
      {R"({"version":"1.2.3","dmg":"/s/x.dmg","sha512":"ab","extra":[1]})", true},
      {" \n{\"version\":\"1.2.3\",\"dmg\":\"/s/x.dmg\"}\n", true},
      {R"({"version":"1.2.3"})", false},
      {R"({"version":1.2,"dmg":"/s/x.dmg"})", false},
      {R"({"version":"1.2.3","dmg":null})", false},
      {R"(["1.2.3","/s/x.dmg"])", false},
      {R"({"version":"1.2.3","dmg":"/s/x.dmg")", false},
      {"", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Updater::Staged::decode(c.json).has_value(), c.decodes);
  }
  auto record = Updater::Staged::decode(R"({"dmg":"/s/x.dmg","version":"1.2.3"})");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->version, "1.2.3");
  EXPECT_EQ(record->dmg, "/s/x.dmg");
}

TEST(UpdaterVerified, DecodesTheWholeOutputAsOneStrictObject) {
  struct Case {
    const char* output;
    bool decodes;
  };
  const Case cases[] = {
      {R"({"state":"staged","version":"1.2.3","dmg":"/d.dmg","sha512":"ab"})", true},
      {R"({"state":"refused"})", true},  // state alone decodes
      {R"({"state":"refused","reason":null,"detail":null,"version":null})", true},
      {"\n  {\"state\":\"none\"}\n\n", true},  // surrounding white space
      {R"({"state":"none","other":{"a":[1,2]},"count":3})", true},
      {"brell-osk: staging\n{\"state\":\"staged\"}", false},  // a log line before the answer
      {"{\"state\":\"staged\"}\n{\"state\":\"none\"}", false},
      {"{\"state\":\"staged\"} trailing", false},
      {R"({"state":"refused","reason":7})", false},  // a number where text belongs
      {R"({"state":"staged","version":1})", false},
      {R"({"state":"staged","dmg":["/d.dmg"]})", false},
      {R"({"state":"staged","sha512":false})", false},
      {R"({"state":"refused","detail":{}})", false},
      {R"({"state":null})", false},
      {R"({"state":1})", false},
      {R"({"version":"1.2.3"})", false},
      {R"(["state","staged"])", false},
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(Updater::Verified::decode(c.output).has_value(), c.decodes);
  }

  auto full = Updater::Verified::decode(
      R"({"state":"staged","version":"1.2.3","dmg":"/d.dmg","sha512":"ab","reason":"r","detail":"d"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->state, "staged");
  EXPECT_EQ(full->version, "1.2.3");
  EXPECT_EQ(full->dmg, "/d.dmg");
  EXPECT_EQ(full->sha512, "ab");
  EXPECT_EQ(full->reason, "r");
  EXPECT_EQ(full->detail, "d");
  auto bare = Updater::Verified::decode(R"({"state":"refused","reason":null})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->reason);
  EXPECT_FALSE(bare->version);
}

}  // namespace
