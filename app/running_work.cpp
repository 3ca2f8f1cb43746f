/*
 * Builds the script that asks the page for its running work, and reads the JSON text it returns.
 * That text is either a summary with a running list or, after the fallback, an object with only a
 * count. A list or number of the wrong kind rejects the whole answer.
 */
#include "app/running_work.h"

#include <nlohmann/json.hpp>

#include "app/quit_question.h"
#include "board/json_fields.h"

namespace {

// A board without the summary answers 404: the quit question's count runs instead, and gives the number.
const std::string kScript =
    std::string(
        "const r = await fetch('/api/running', {cache: 'no-store'});\n"
        "if (r.status === 404) return JSON.stringify({count: await (async () => {\n") +
    QuitQuestion::workingCountScript +
    "\n})()});\n"
    "if (!r.ok) throw new Error('/api/running answered ' + r.status);\n"
    "return await r.text();";

// Beyond this the page is not counting anything real.
constexpr double kMaxCount = 1e9;

std::optional<std::uint64_t> wholeNumber(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;
  double number = value.get<double>();
  // The negated comparison also refuses NaN. The range is checked before the cast, since
  // converting an out-of-range double to an integer is undefined. 2.5 fails because it casts to 2.
  if (!(number >= 0) || number > kMaxCount ||
      number != static_cast<double>(static_cast<std::uint64_t>(number)))
    return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

// A missing key counts as an empty list. On false, out may already hold earlier entries, so the
// caller must discard it.
bool readTasks(const nlohmann::json& object, const char* key, std::vector<RunningWork::Task>& out) {
  auto it = object.find(key);
  if (it == object.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& entry : *it) {
    if (!entry.is_object()) return false;
    RunningWork::Task task;
    task.id = JsonFields::field<std::string>(entry, "id").value_or("");
    task.title = JsonFields::field<std::string>(entry, "title").value_or("");
    task.projectName = JsonFields::field<std::string>(entry, "projectName").value_or("");
    out.push_back(std::move(task));
  }
  return true;
}

}  // namespace

// Must stay below kScript, whose buffer it points into: globals of one file are initialised in
// order of definition.
const char* const RunningWork::script = kScript.c_str();

std::optional<RunningWork> RunningWork::from(const platform::ScriptValue& answer) {
  const auto* text = std::get_if<std::string>(&answer);
  if (!text) return std::nullopt;
  // With exceptions off, bad JSON gives a discarded value, which is not an object.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  RunningWork work;
  // A running list wins over a count field; its size becomes the count.
  if (auto running = json.find("running"); running != json.end()) {
    if (!running->is_array() || !readTasks(json, "running", work.running)) return std::nullopt;
    if (static_cast<double>(work.running.size()) > kMaxCount) return std::nullopt;
    work.count = static_cast<int>(work.running.size());
    if (!readTasks(json, "lastFinished", work.lastFinished)) return std::nullopt;
    if (auto finished = json.find("finished"); finished != json.end()) {
      // The field may be missing, but a present value must be a whole number.
      work.finished = wholeNumber(*finished);
      if (!work.finished) return std::nullopt;
    }
    return work;
  }
  auto count = json.find("count");
  if (count == json.end()) return std::nullopt;
  auto number = wholeNumber(*count);
  if (!number) return std::nullopt;
  work.count = static_cast<int>(*number);
  return work;
}
