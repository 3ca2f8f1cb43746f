#include "app/board_launch.h"

#include <unistd.h>

#include <utility>

#include "platform/main_queue.h"

std::shared_ptr<BoardLaunch> BoardLaunch::begin(Instance primary) {
  auto launch = std::make_shared<BoardLaunch>(std::move(primary));
  // The thread only ever sees the launch through its raw pointer: the destructor ends the thread before the
  // object goes.
  BoardLaunch* self = launch.get();
  launch->thread_->post([self] { Board::loginPath([self](std::string path) { self->pathKnown(path); }); });
  return launch;
}

BoardLaunch::BoardLaunch(Instance primary)
    : thread_(platform::LoopThread::start()), primary_(std::move(primary)) {}

BoardLaunch::~BoardLaunch() {
  // A shell still running gets SIGKILL as the thread ends; a launch in progress finishes first.
  thread_.reset();
  if (launched_) launched_->discard();
}

void BoardLaunch::instanceKnown() {
  std::lock_guard lock(mutex_);
  if (primary() && path_ && !launchPosted_) {
    launchPosted_ = true;
    thread_->post([this] { launchNow(); });
  }
}

void BoardLaunch::pathKnown(std::string path) {
  bool launch = false;
  {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
    if (primary() && !launchPosted_) launch = launchPosted_ = true;
  }
  if (launch) return launchNow();
  std::weak_ptr<BoardLaunch> weak = weak_from_this();
  platform::mainQueue().post([weak] {
    if (auto self = weak.lock()) self->answerWaiters();
  });
}

void BoardLaunch::launchNow() {
  std::string path;
  bool wanted;
  {
    std::lock_guard lock(mutex_);
    path = *path_;
    wanted = !taken_;  // the launch sequence has started a board of its own meanwhile
  }
  std::optional<Board::Launched> launched;
  std::exception_ptr error;
  if (wanted) {
    try {
      launched = Board::launch(path);
    } catch (...) {
      error = std::current_exception();
    }
  }
  {
    std::lock_guard lock(mutex_);
    // Taken while it started: the launch sequence has a board of its own, and this one goes.
    if (taken_ && launched) {
      launched->process->terminate();
      ::close(launched->log);
      launched.reset();
    }
    launched_ = std::move(launched);
    error_ = error;
    launchTried_ = true;
  }
  std::weak_ptr<BoardLaunch> weak = weak_from_this();
  platform::mainQueue().post([weak] {
    if (auto self = weak.lock()) self->answerWaiters();
  });
}

void BoardLaunch::whenPath(std::function<void(std::string)> done) {
  waiters_.push_back(std::move(done));
  answerWaiters();
}

void BoardLaunch::answerWaiters() {
  std::string path;
  {
    std::lock_guard lock(mutex_);
    if (!path_) return;
    // Allowed: the answer waits for the launch, so that `take` finds it.
    if (primary() && !launchTried_) return;
    path = *path_;
  }
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& done : waiters) {
    platform::mainQueue().post([done = std::move(done), path] { done(path); });
  }
}

std::optional<Board::Launched> BoardLaunch::take() {
  std::lock_guard lock(mutex_);
  if (std::exchange(taken_, true) || !launchTried_) return std::nullopt;
  if (error_) std::rethrow_exception(error_);
  return std::exchange(launched_, std::nullopt);
}

void BoardLaunch::runOnLaunchThread(std::function<void()> task) {
  thread_->post(std::move(task));
}
