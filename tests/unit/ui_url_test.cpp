// The address readings behind the "is the board showing?" decisions.

#include "ui/url.h"

#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

TEST(AddressHost, ReadsTheHostOfAnAbsoluteAddress) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:4141/#/cockpit", "127.0.0.1"},
      {"http://127.0.0.1/", "127.0.0.1"},
      {"http://127.0.0.1", "127.0.0.1"},
      {"http://127.0.0.1?x=1", "127.0.0.1"},
      {"https://user:pw@LocalHost:8/x", "localhost"},
      {"http://127.0.0.1.example.com/", "127.0.0.1.example.com"},
      {"http://evil@127.0.0.1:9/", "127.0.0.1"},
      {"http://[::1]:4141/", "::1"},
      {"file:///opt/app/start.html", ""},
      {"about:blank", ""},
      {"data:text/html,<p>", ""},
      {"", ""},
      {"127.0.0.1:4141", ""},
      // A "%" that starts no escape is taken as it stands, as a browser does.
      {"http://127.0.0.1:4141/100%/x", "127.0.0.1"},
      {"http://localhost:9/a%zz?q=5%#50%", "localhost"},
      {"https://example.com/100%", "example.com"},
  };
  for (const auto& [url, host] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(platform::addressHost(url), host);
  }
}

TEST(AddressOrigin, IsWhatAPageCallsItsOrigin) {
  // The board's own origin compares equal to its base address, and nothing else does.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:4141/#/cockpit", "http://127.0.0.1:4141"},
      {"HTTP://127.0.0.1:4141?project=a", "http://127.0.0.1:4141"},
      {"http://user@127.0.0.1:4141/", "http://127.0.0.1:4141"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"https://Example.com:443/x", "https://example.com"},
      {"https://example.com:8443", "https://example.com:8443"},
      {"http://localhost:4141/", "http://localhost:4141"},
      {"http://[::1]:4141/", "http://[::1]:4141"},
      {"http://127.0.0.1:4141/100%/x", "http://127.0.0.1:4141"},
      {"file:///opt/app/start.html", ""},
      {"about:blank", ""},
      {"", ""},
  };
  for (const auto& [url, origin] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(platform::addressOrigin(url), origin);
  }
  EXPECT_EQ(platform::addressScheme("MailTo:a@b.c"), "mailto");
  EXPECT_EQ(platform::addressScheme("1http://x"), "");
  EXPECT_EQ(platform::addressScheme("/relative:path"), "");
}

TEST(UrlAfterOrigin, GivesThePageOfTheBoardToShowAgainOnAnotherPort) {
  const std::string board = "http://127.0.0.1:4141";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"http://127.0.0.1:4141/?project=a%20b#/ledger", "/?project=a%20b#/ledger"},
      {"http://127.0.0.1:4141/", "/"},
      {"http://127.0.0.1:4141/#/cockpit/settings/check", "/#/cockpit/settings/check"},
      {"http://127.0.0.1:41410/#/cockpit", std::nullopt},
      {"http://127.0.0.1:4142/#/cockpit", std::nullopt},
      {"http://localhost:4141/#/cockpit", std::nullopt},
      {"http://user@127.0.0.1:4141/#/x", std::nullopt},
      {"http://127.0.0.1:4141", std::nullopt},
      {"http://127.0.0.1:4141?project=a", std::nullopt},
      {"about:blank", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, rest] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(urlAfterOrigin(url, board), rest);
  }
  EXPECT_EQ(urlAfterOrigin("http://127.0.0.1:4141/", ""), std::nullopt);
}

TEST(FileAddress, EncodesWhatAnAddressCannotHold) {
  EXPECT_EQ(platform::fileAddress("/home/a b/Library/Logs/Brell_osk"),
            "file:///home/a%20b/Library/Logs/Brell_osk");
  EXPECT_EQ(platform::fileAddress("/tmp/100%#é"), "file:///tmp/100%25%23%C3%A9");
}

}  // namespace
