// Runs a blocking call (WinHTTP's synchronous functions) on a thread of its
// own and resumes the awaiting coroutine on its executor with the result.
// WinHTTP's synchronous mode is used rather than its callback-driven
// asynchronous mode: each call is a straight line of steps, its errors come
// back where they happen, and a stuck call is ended by closing its handle.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <thread>
#include <utility>

namespace clients::winhttp {

/// Runs `work` on a new thread and returns its result on the caller's
/// executor. The executor's work count holds its context running meanwhile.
/// When the awaiting operation is cancelled, `cancel` is called (from the
/// executor's thread) and must make `work` return soon; its result is then
/// still delivered.
template <class T>
boost::asio::awaitable<T> run_blocking(std::function<T()> work, std::function<void()> cancel) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>, void(T)>(
      [](auto handler, std::function<T()> work, std::function<void()> cancel) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected() && cancel) {
          slot.assign([cancel = std::move(cancel)](asio::cancellation_type) { cancel(); });
        }
        auto guard = asio::make_work_guard(asio::get_associated_executor(handler));
        std::thread([work = std::move(work), handler = std::move(handler),
                     guard = std::move(guard)]() mutable {
          T result = work();
          auto executor = guard.get_executor();
          asio::post(executor,
                     [handler = std::move(handler), result = std::move(result)]() mutable {
                       auto slot = asio::get_associated_cancellation_slot(handler);
                       if (slot.is_connected()) slot.clear();
                       std::move(handler)(std::move(result));
                     });
        }).detach();
      },
      asio::use_awaitable, std::move(work), std::move(cancel));
}

}  // namespace clients::winhttp
