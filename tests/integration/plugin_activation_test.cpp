// PluginActivation::run against fake runtimes: small scripts in a throwaway bundle that answer as the case
// needs.
#include "plugin/plugin_activation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/integration/board_fake_bundle.h"
#include "tests/support/main_loop.h"
#include "tests/support/test_env.h"

using namespace testing_support;
using Clock = std::chrono::steady_clock;

namespace {

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// PluginActivation::run with the main loop running until its sentence arrives.
std::string activate(double limitSeconds) {
  // An empty optional means that the callback has not run yet, which keeps an empty sentence
  // distinct from none. The loop waits 10 s beyond the limit, so activate(1) gives up after 11 s
  // and the placeholder fails the caller's comparison instead of hanging the test.
  std::optional<std::string> sentence;
  PluginActivation::run([&](std::string s) { sentence = std::move(s); }, limitSeconds);
  runMainLoopUntil([&] { return sentence.has_value(); }, limitSeconds + 10);
  return sentence.value_or("(no sentence)");
}

}  // namespace

TEST(PluginActivationRunTest, SentenceFollowsTheAnswerOnStandardOutput) {
  struct Case {
    const char* name;
    const char* script;
    const char* sentence;
  };
  // Standard output as a whole has to be the answer: one log line before it spoils it, while exit
  // status 1 does not. A reason is preferred to the state ("no plugin", not "off"), and the state
  // serves when no reason is given ("idle").
  const Case cases[] = {
      {"good answer", "echo '{\"ok\":true,\"state\":\"active\",\"version\":\"1.2\"}'\n",
       "active 1.2 (active)"},
      {"answer with exit 1", "echo '{\"ok\":false,\"state\":\"off\",\"reason\":\"no plugin\"}'\nexit 1\n",
       "not active: no plugin"},
      {"junk", "echo 'Segmentation fault'\n", "not active: the bundled CLI did not answer"},
      {"log line before the answer", "echo 'activating...'\necho '{\"ok\":true,\"state\":\"active\"}'\n",
       "not active: the bundled CLI did not answer"},
      {"no output, exit 0", "exit 0\n", "not active: the bundled CLI did not answer"},
      {"diagnostics on stderr only", "echo oops >&2\necho '{\"state\":\"idle\"}'\n", "not active: idle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBundle bundle;
    bundle.setNode(c.script);
    EXPECT_EQ(activate(10), c.sentence);
  }
}

TEST(PluginActivationRunTest, AMebibyteAnswerDoesNotStallTheCli) {
  FakeBundle bundle;
  // The three commands write one JSON object whose key is 1048576 letters long. That is far more
  // than a pipe holds by default on Linux, so the script blocks unless its output is read while it
  // runs.
  bundle.setNode(
      "printf '{\"ok\":true,\"state\":\"active\",\"version\":\"3\",\"others\":[{\"key\":\"'\n"
      "head -c 1048576 /dev/zero | tr '\\0' 'k'\n"
      "printf '\",\"disabled\":true}]}'\n");
  auto start = Clock::now();
  std::string sentence = activate(20);
  // Half the limit of 20 s, so a run that was only ended by the limit cannot pass.
  EXPECT_LT(secondsSince(start), 10);
  EXPECT_EQ(sentence, "active 3 (active); turned off " + std::string(1048576, 'k'));
}

TEST(PluginActivationRunTest, ACliThatNeverEndsIsTerminatedAtTheLimit) {
  FakeBundle bundle;
  auto pidFile = bundle.folder() / "pid";
  // `exec` keeps the shell's process id, so the noted id is that of the sleeping process. The
  // answer is printed before the sleep, yet the limit decides the sentence.
  bundle.setNode("echo $$ > '" + pidFile.string() + "'\necho '{\"state\":\"late\"}'\nexec sleep 1000\n");
  auto start = Clock::now();
  EXPECT_EQ(activate(1), "not active: the activation took longer than 1 s");
  double took = secondsSince(start);
  EXPECT_GE(took, 1.0);
  EXPECT_LT(took, 2.0);
  pid_t pid = std::stoi(readFile(pidFile));
  auto waitStart = Clock::now();
  // The sentence may arrive before the process has gone, so its end is polled for up to 2 s.
  while (!processGone(pid) && secondsSince(waitStart) < 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(processGone(pid)) << "the CLI was sent SIGTERM";
}

TEST(PluginActivationRunTest, RunsTheCliWithItsArgumentsACleanedEnvironmentAndALowPriority) {
  FakeBundle bundle;
  ScopedEnv options("NODE_OPTIONS", "--require /tmp/evil.js");
  ScopedEnv path("NODE_PATH", "/tmp/modules");
  ScopedEnv app("BRELL_OSK_APP", "0");
  ScopedEnv kept("BRELL_TEST_KEPT", "kept");
  // `${NAME-unset}` prints "unset" only for a variable that is absent, not for an empty one.
  // `read` returns at once with an empty line when standard input is at its end, and `nice`
  // without arguments prints the script's own niceness, from which the app's is subtracted.
  bundle.setNode(
      "read line\n"
      "echo \"{\\\"state\\\":\\\"s\\\",\\\"reason\\\":\\\"[$*] options=${NODE_OPTIONS-unset} "
      "path=${NODE_PATH-unset} app=$BRELL_OSK_APP kept=$BRELL_TEST_KEPT stdin=[$line] "
      "nice=$(($(nice) - $(cat '" +
      (bundle.folder() / "app-nice").string() + "')))\\\"}\"\n");
  // Written before the activation because the script reads it. The expected difference allows for
  // the ceiling of 19: an app at 0 gives 10, one at 15 gives 19 - 15 = 4.
  int appNice = ::getpriority(PRIO_PROCESS, 0);
  writeFile(bundle.folder() / "app-nice", std::to_string(appNice) + "\n");
  EXPECT_EQ(activate(10), "not active: [" + (bundle.resources() / "brell-osk" / "index.mjs").string() +
                              " app-plugin activate --disable-others] options=unset path=unset app=1 "
                              "kept=kept stdin=[] nice=" +
                              std::to_string(std::min(appNice + 10, 19) - appNice));
}

TEST(PluginActivationRunTest, ALaunchFailureIsASentence) {
  // Without setNode there is nothing to start, and the system's error text takes the place of the
  // CLI's reason; the callback still has to be called.
  FakeBundle bundle;  // no runtime in it
  EXPECT_EQ(activate(10), "not active: No such file or directory");
}
