#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace quorvin {

namespace completion_detail {

template <class T>
class ResumeState {
 public:
  virtual ~ResumeState() = default;
  virtual void resume(T value) = 0;
};

template <class T, class Handler>
class HandlerResumeState final : public ResumeState<T> {
 public:
  explicit HandlerResumeState(Handler handler) : handler_(std::move(handler)) {}

  void resume(T value) override {
    std::optional<Handler> taken;
    {
      std::lock_guard lock(mutex_);
      if (handler_) {
        taken.emplace(std::move(*handler_));
        handler_.reset();
      }
    }
    if (!taken) return;
    // The coroutine resumes on its own executor, never inside the caller's stack: a platform
    // callback thread must not run backend code, and no caller sees re-entrant completion.
    auto executor = asio::get_associated_executor(*taken);
    asio::post(executor, [handler = std::move(*taken), value = std::move(value)]() mutable {
      std::move(handler)(std::move(value));
    });
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

}  // namespace completion_detail

// Hands one result to a suspended coroutine, from any thread. Copies share the one waiter;
// only the first call resumes it and later calls are ignored, so a platform callback that
// fires twice cannot resume a coroutine twice.
template <class T>
class Resumer {
 public:
  explicit Resumer(std::shared_ptr<completion_detail::ResumeState<T>> state) : state_(std::move(state)) {}

  void operator()(T value) const { state_->resume(std::move(value)); }

 private:
  std::shared_ptr<completion_detail::ResumeState<T>> state_;
};

// Suspends the calling coroutine, calls `start` with a Resumer, and resumes on the coroutine's
// executor with the value the Resumer is given. `start` runs before suspension ends and may
// call the Resumer at once or keep it for a callback on another thread. A Resumer dropped
// without being called leaves the coroutine suspended until its executor is destroyed, so every
// path of `start` must call it exactly once.
template <class T, class Start>
asio::awaitable<T> await_callback(Start start) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [](auto handler, Start start_call) {
        using Handler = decltype(handler);
        auto state = std::make_shared<completion_detail::HandlerResumeState<T, Handler>>(std::move(handler));
        start_call(Resumer<T>(std::move(state)));
      },
      asio::use_awaitable, std::move(start));
}

}  // namespace quorvin
