#include "app/board_session.h"

#include <exception>

#include "app/menu_commands.h"
#include "board/board.h"
#include "ui/board_page.h"
#include "ui/url.h"

namespace {

constexpr const char* reopen = "Quit and open Brell_osk again.";

// The failure texts: the sentence is `before`, the reason's detail, `after` and, with `reopen`, the advice
// to start again. `storage`: a data folder that cannot be written can be the cause, and is named first.
struct FailureRow {
  BoardSession::Reason reason;
  const char* before;
  const char* after;
  bool reopen;
  bool storage;
};

constexpr FailureRow failureRows[] = {
    {BoardSession::Reason::CouldNotStart, "The board could not start: ", "", false, true},
    {BoardSession::Reason::NoAnswer, "The board did not answer in ", " seconds.", false, true},
    {BoardSession::Reason::PortTaken,
     "Another program answered on the board's port, so Brell_osk does not show it.", "", true, false},
    {BoardSession::Reason::Ended, "The board stopped (exit ", ").", true, true},
    {BoardSession::Reason::FolderInUse,
     "Another Brell_osk uses this data folder, so this one cannot start its board. Quit the other one, then "
     "open Brell_osk again.",
     "", false, false},
    {BoardSession::Reason::LockPlanted,
     "The board did not start: its lock file is not a lock, so it cannot tell whether another board uses "
     "the data folder. Make sure no other Brell_osk runs, then move this file away: ",
     "", false, false},
    {BoardSession::Reason::PageCrashed, "The board page stopped working and did not come back.", "", true,
     false},
};

const FailureRow& failureRow(BoardSession::Reason reason) {
  for (const auto& row : failureRows) {
    if (row.reason == reason) return row;
  }
  return failureRows[0];
}

}  // namespace

BoardSession::BoardSession(const AppServices& services)
    : services_(services), board_(services.makeBoard()), restarts_(*services.queue, *services.clock) {}

std::string BoardSession::origin() const {
  return board_->port != 0 ? board_->baseURL() : std::string();
}

bool BoardSession::isBoardPage(std::string_view url) const {
  return BoardPage::isBoard(url, origin());
}

bool BoardSession::start(const std::string& path) {
  path_ = path;
  ++launch_;
  try {
    services_.startBoard(*board_, path);
  } catch (const std::exception& error) {
    // A restart that cannot start ends the restarts: the same launch would fail again.
    stop(Reason::CouldNotStart, error.what());
    return false;
  }
  if (state_ == State::Launching) state_ = State::Starting;
  return true;
}

void BoardSession::waitReady(std::function<void(bool)> done) {
  services_.waitReady(*board_, readyTimeout, std::move(done));
}

BoardSession::Answer BoardSession::answered(bool ready) {
  // A board that has stopped keeps its own, true failure text; one that waits for its restart is neither
  // shown nor given up.
  if (state_ == State::Stopped || state_ == State::Quitting || state_ == State::Launching ||
      restarts_.state() == BoardRestarts::State::Waiting)
    return Answer::Ignored;
  if (ready) {
    bool again = restarts_.state() == BoardRestarts::State::Starting;
    restarts_.boardReady();
    state_ = State::Ready;
    if (again && answeredOnce_) return Answer::Again;
    answeredOnce_ = true;
    return Answer::First;
  }
  if (board_->answeredByAnother()) {
    stop(Reason::PortTaken);
    return Answer::PortTaken;
  }
  if (auto process = board_->process(); process && !process->running()) return Answer::Exited;
  stop(Reason::NoAnswer);
  return Answer::NoAnswer;
}

BoardRestarts::Decision BoardSession::ended(std::int32_t code, const std::optional<std::string>& shown,
                                            std::function<void()> startAgain) {
  if (state_ == State::Quitting) return {};
  // The board page that the view showed, before the port changes.
  if (!address_ && shown && board_->port != 0) address_ = urlAfterOrigin(*shown, board_->baseURL());
  // A board that cannot have its data folder would meet the same at every restart.
  if (code == Board::folderInUseStatus) {
    stop(Reason::FolderInUse);
    return {};
  }
  if (code == Board::lockPlantedStatus) {
    stop(Reason::LockPlanted, (Board::workingFolder() / "board.lock").string());
    return {};
  }
  auto decision = restarts_.boardEnded(std::move(startAgain));
  if (decision.kind == BoardRestarts::Decision::Kind::Restart) {
    state_ = State::Restarting;
    return decision;
  }
  // The board could not listen because another program holds its port: that is the cause worth telling.
  if (board_->answeredByAnother()) {
    stop(Reason::PortTaken);
  } else {
    stop(Reason::Ended, std::to_string(code));
  }
  return decision;
}

std::string BoardSession::takeRoute(std::string_view fallback) {
  std::string route = route_.value_or(std::string(fallback));
  address_.reset();
  route_.reset();
  return route;
}

std::string BoardSession::takeAddressAgain() {
  std::string address = address_.value_or("/" + std::string(homeRoute));
  if (route_) address = address.substr(0, address.find('#')) + *route_;
  address_.reset();
  route_.reset();
  return board_->baseURL() + address;
}

void BoardSession::quit() {
  state_ = State::Quitting;
  // A restart that waits for its delay never comes; one under way is stopped with the board.
  restarts_.stop();
}

void BoardSession::stop(Reason reason, std::string detail) {
  restarts_.giveUp();
  state_ = State::Stopped;
  reason_ = reason;
  detail_ = std::move(detail);
}

std::string BoardSession::failureText(Reason reason, std::string_view detail) {
  const auto& row = failureRow(reason);
  std::string text = std::string(row.before) + std::string(detail) + row.after;
  if (row.reopen) text += std::string(" ") + reopen;
  return text;
}

std::string BoardSession::failureText() const {
  if (!reason_) return {};
  std::string detail =
      *reason_ == Reason::NoAnswer ? std::to_string(static_cast<int>(readyTimeout)) : detail_;
  std::string text = failureText(*reason_, detail);
  if (!failureRow(*reason_).storage || !services_.storageProblem) return text;
  auto cause = services_.storageProblem();
  return cause ? *cause + ".\n" + text : text;
}
