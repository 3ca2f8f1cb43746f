#include "ui/download_policy.h"

#include <gtest/gtest.h>

TEST(DownloadPolicy, OnlyTheBoardsOwnOriginMayDownload) {
  const std::string board = "http://127.0.0.1:4242";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://127.0.0.1:4242/export.csv", true},
      {"HTTP://127.0.0.1:4242/api/export?x=1#y", true},
      {"blob:http://127.0.0.1:4242/0b7c-11ee", true},
      {"http://127.0.0.1:4242", true},
      // Another local server, another name for the same host, another scheme: not the board.
      {"http://127.0.0.1:4243/decoy.txt", false},
      {"http://localhost:4242/export.csv", false},
      {"https://127.0.0.1:4242/export.csv", false},
      {"http://127.0.0.1/export.csv", false},
      {"blob:http://127.0.0.1:9999/0b7c", false},
      {"https://example.com/file.zip", false},
      // No origin of their own, or one that hides its host.
      {"data:text/plain,hello", false},
      {"file:///etc/passwd", false},
      {"about:blank", false},
      {"http://127.0.0.1:4242@evil.example/x", false},
      {"http://evil.example\\@127.0.0.1:4242/x", false},
      {"http://127.0.0.1:42x/x", false},
      {"http://evil.example\\127.0.0.1:4242/x", false},
      {"http://user@127.0.0.1:4242/x", false},
      {"http://127.0.0.1:04242/x", true},
      {"BLOB:http://127.0.0.1:4242/0b7c", true},
      {"", false},
  };
  for (const auto& [url, allowed] : cases) {
    EXPECT_EQ(boardOffersDownload(url, board), allowed) << url;
  }
}
