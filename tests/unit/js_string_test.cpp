// Script literals: the JSON string form, with "/" escaped.

#include "ui/js_string.h"

#include <gtest/gtest.h>

namespace {

TEST(JsString, EscapesExactlyAsTheJsonWriterDoes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"#/cockpit/work", R"("#\/cockpit\/work")"},
      {"say \"hi\"\\ now", R"("say \"hi\"\\ now")"},
      {"a\nb\tc\rd\be\ff", R"("a\nb\tc\rd\be\ff")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"it's `fine`", R"("it's `fine`")"},
      {"— … ñ 漢 😀", "\"— … ñ 漢 😀\""},
      {"\xcc\x81"
       "accent first",
       "\"\xcc\x81"
       "accent first\""},
      {"</script>", R"("<\/script>")"},
  };
  for (const auto& [input, literal] : cases) {
    SCOPED_TRACE(literal);
    EXPECT_EQ(jsString(input), literal);
  }
}

TEST(JsString, NeverLeavesALineBreak) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  auto literal = jsString(all);
  EXPECT_EQ(literal.find('\n'), std::string::npos);
  EXPECT_EQ(literal.find('\r'), std::string::npos);
}

}  // namespace
