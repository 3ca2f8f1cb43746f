// The board's folders on a disk that is full or cannot be written: the board log goes elsewhere, the board
// still starts, and the cause is named in the user's words.
//
// A full disk is a small tmpfs of the test's own and a read-only folder a tmpfs remounted read-only, which
// needs root; as an ordinary user a folder without write permission stands in for the read-only one, and the
// full-disk cases are skipped.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "board/board.h"
#include "board/bundle.h"
#include "platform/paths.h"
#include "tests/integration/board_fake_bundle.h"
#include "tests/support/child_process.h"
#include "tests/support/main_loop.h"
#include "tests/support/small_disk.h"
#include "tests/support/test_env.h"

using namespace testing_support;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

namespace {

const std::string kPath = "/usr/bin:/bin";

// `folder` made so that this account cannot write in it: a read-only tmpfs as root (then `disk` holds it),
// no write permission otherwise. False where neither works.
bool makeReadOnly(const fs::path& folder, std::optional<SmallDisk>& disk) {
  if (::geteuid() != 0) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    return true;
  }
  disk.emplace(folder);
  return disk->mounted() && disk->readOnly();
}

struct RealBundle {
  RealBundle() { Bundle_::overrideBundlePath(bundleDir()); }
  ~RealBundle() { Bundle_::overrideBundlePath(std::nullopt); }
};

}  // namespace

TEST(BoardDiskTest, ABoardLogThatTheLogFolderCannotTakeGoesToTheRuntimeFolderOrStandardError) {
  ScopedHome home;
  FakeBundle bundle;
  bundle.setNode("echo \"board $$\"\nexec sleep 1000\n");
  auto logFolder = platform::userStateDirectory() / "Brell_osk";
  auto runtimeFolder = platform::userRuntimeDirectory() / "Brell_osk";
  struct Case {
    const char* name;
    std::function<bool(std::optional<SmallDisk>&)> block;  // false: the case cannot be made here
    std::string logText;
  };
  const Case cases[] = {
      {"a file where the log folder belongs",
       [&](std::optional<SmallDisk>&) {
         writeFile(logFolder, "not a folder\n");
         return true;
       },
       "~/run/Brell_osk/board.log"},
      {"a read-only log folder",
       [&](std::optional<SmallDisk>& disk) { return makeReadOnly(logFolder, disk); },
       "~/run/Brell_osk/board.log"},
      {"neither the log folder nor the runtime folder",
       [&](std::optional<SmallDisk>&) {
         writeFile(logFolder, "not a folder\n");
         writeFile(runtimeFolder, "not a folder\n");
         return true;
       },
       "standard error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SmallDisk> disk;
    ASSERT_TRUE(c.block(disk)) << "cannot make the folder read-only here";
    auto board = Board::create();
    ASSERT_NO_THROW(board->start(kPath));
    EXPECT_EQ(board->logText(), c.logText);
    if (c.logText != "standard error") {
      auto log = runtimeFolder / "board.log";
      EXPECT_TRUE(runMainLoopUntil([&] { return !readFile(log).empty(); }, 10));
      EXPECT_EQ(readFile(log), "board " + std::to_string(board->process()->pid()) + "\n");
    }
    EXPECT_TRUE(board->process()->running());
    board->stop(0.5);
    disk.reset();
    if (fs::is_directory(logFolder)) fs::permissions(logFolder, fs::perms::owner_all);
    fs::remove_all(logFolder);
    fs::remove_all(runtimeFolder);
  }
}

TEST(BoardDiskTest, ADataFolderThatCannotBeWrittenIsNamedInTheUsersWords) {
  ScopedHome home;
  auto data = Bundle_::dataDir();
  EXPECT_EQ(Board::storageProblem(), std::nullopt) << "a data folder that can be made";
  const std::string cannotWrite = "Brell_osk cannot write to ~/.local/share/Brell OSK";
  {
    SCOPED_TRACE("a file where the data folder's parent belongs");
    writeFile(data.parent_path(), "not a folder\n");
    EXPECT_EQ(Board::storageProblem(), cannotWrite);
    // The board does not start without its folder, and says which folder.
    FakeBundle bundle;
    bundle.setNode("exec sleep 1000\n");
    auto board = Board::create();
    try {
      board->start(kPath);
      ADD_FAILURE() << "started without its data folder";
      board->stop(0.5);
    } catch (const std::system_error& error) {
      EXPECT_THAT(error.what(), HasSubstr("cannot make its data folder ~/.local/share/Brell OSK"));
    }
    fs::remove(data.parent_path());
  }
  {
    SCOPED_TRACE("a read-only data folder");
    std::optional<SmallDisk> disk;
    ASSERT_TRUE(makeReadOnly(data, disk));
    EXPECT_EQ(Board::storageProblem(), cannotWrite);
    disk.reset();
    if (fs::is_directory(data)) fs::permissions(data, fs::perms::owner_all);
  }
  {
    SCOPED_TRACE("a full disk");
    SmallDisk disk(data);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (not root)";
    EXPECT_EQ(Board::storageProblem(), std::nullopt);
    disk.fill();
    EXPECT_EQ(Board::storageProblem(), std::string("The disk is full"));
  }
}

// A board whose data holds running work, on a full disk: it starts and answers, and the data file is left as
// it was until it can be written.
TEST(BoardDiskTest, TheRealBoardStartsOnAFullDiskWithWorkLeftRunning) {
  ScopedHome home;
  RealBundle realBundle;
  SmallDisk disk(Bundle_::dataDir());
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here (not root)";
  const std::string before =
      R"({"projects":[{"slug":"p","name":"p","path":"/tmp"}],)"
      R"("tasks":[{"id":"t","kind":"task","state":"running","title":"left running","project":"p"}]})";
  writeFile(Bundle_::dataDir() / "board-data.json", before);
  disk.fill();

  auto board = Board::create();
  std::vector<int> exits;
  board->onExit = [&](std::int32_t status) { exits.push_back(status); };
  board->start(kPath);
  std::optional<bool> ready;
  board->waitReady(30, [&](bool answered) { ready = answered; });
  ASSERT_TRUE(runMainLoopUntil([&] { return ready.has_value(); }, 35));
  EXPECT_EQ(ready, std::optional<bool>(true)) << readFile(Bundle_::logDir() / "board.log");
  runMainLoopUntil([] { return false; }, 0.5);
  EXPECT_TRUE(exits.empty()) << "the board ended on the full disk";
  EXPECT_THAT(readFile(Bundle_::logDir() / "board.log"), HasSubstr("The disk is full"));
  EXPECT_EQ(readFile(Bundle_::dataDir() / "board-data.json"), before);
  board->stop();
  EXPECT_EQ(namesIn(Bundle_::dataDir()), (std::vector<std::string>{"board-data.json", "filler"}))
      << "no temporary file left";
}
