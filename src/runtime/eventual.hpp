#pragma once
// Eventual<T>: a result that is either there already or still to come from a Task.
//
// Most of the core's work decides without waiting (the in-process stores, every drift detector,
// the invariants); only a path that goes out to the network needs a coroutine. An operation that
// may wait answers an Eventual, so the common case costs a plain return and the rare one keeps
// its Task. Awaiting an Eventual that is ready does not suspend; block_on on one returns at once.
#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/task.hpp"

namespace ostrel::runtime {

template <class T>
class [[nodiscard]] Eventual {
 public:
  // Implicit both ways: an operation returns its value (or anything that converts to it, such as
  // one alternative of a variant), or the task that will produce it.
  template <class U = T>
    requires std::convertible_to<U &&, T> && (!std::same_as<std::remove_cvref_t<U>, Task<T>>)
  Eventual(U&& value) : state_(std::in_place_index<0>, std::forward<U>(value)) {}
  Eventual(Task<T> task) noexcept : state_(std::in_place_index<1>, std::move(task)) {}

  bool ready() const noexcept { return state_.index() == 0; }
  // Only when ready().
  T& value() & noexcept { return std::get<0>(state_); }
  T take() && { return std::move(std::get<0>(state_)); }
  // The work as a task, whichever form it is in (a ready value becomes a task that yields it).
  Task<T> task() && {
    if (ready()) return runtime::ready(std::move(std::get<0>(state_)));
    return std::move(std::get<1>(state_));
  }

  class Awaiter {
   public:
    explicit Awaiter(Eventual& e) noexcept : e_(e) {}
    bool await_ready() const noexcept { return e_.ready(); }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      inner_.emplace(std::move(std::get<1>(e_.state_)).operator co_await());
      return inner_->await_suspend(parent);
    }
    T await_resume() {
      if (inner_) return inner_->await_resume();
      return std::move(std::get<0>(e_.state_));
    }

   private:
    Eventual& e_;
    std::optional<typename Task<T>::Awaiter> inner_;
  };

  // `co_await std::move(eventual)` or `co_await op()`. The awaiter refers to the Eventual, which
  // a co_await expression keeps alive until the value is taken.
  Awaiter operator co_await() && noexcept { return Awaiter{*this}; }

 private:
  std::variant<T, Task<T>> state_;
};

}  // namespace ostrel::runtime
