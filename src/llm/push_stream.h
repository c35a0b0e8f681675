#pragma once

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace nuv {

// A stream of values pushed to one listener, started when it is listened to.
//
// The producer is a coroutine that receives a Sink, pushes values into it and
// returns at the end of the stream; its failure ends the stream with an error
// (the listener never sees more than one end: done, error, or nothing after
// its own cancel). The listener may call cancel() at any time, from inside
// its callbacks too: nothing is delivered afterwards, and the producer's
// cancel handler (which force-closes its connection) runs at once.
//
//   PushStream<ChatStreamEvent> stream = service.streamText(...);
//   stream.listen({.onData = ..., .onDone = ..., .onError = ...});
//   ...
//   stream.cancel(); // idempotent
//
// Copies of a PushStream share one stream.
template <typename T> class PushStream {
    struct State;

public:
    struct Listener {
        std::function<void(T)> onData;
        std::function<void()> onDone;
        std::function<void(std::exception_ptr)> onError;
    };

    // The producer's side of the stream.
    class Sink {
    public:
        explicit Sink(std::shared_ptr<State> state)
            : state_(std::move(state))
        {
        }

        // Delivers a value; false when the listener has cancelled (the
        // producer should return).
        bool push(T value)
        {
            if (state_->cancelled)
                return false;
            if (state_->listener.onData)
                state_->listener.onData(std::move(value));
            return !state_->cancelled;
        }

        bool isCancelled() const { return state_->cancelled; }

        // Runs handler at once when the listener cancels (or now, when it
        // already has) until the returned guard is destroyed.
        class CancelHandlerGuard {
        public:
            explicit CancelHandlerGuard(std::shared_ptr<State> state)
                : state_(std::move(state))
            {
            }
            ~CancelHandlerGuard() { state_->cancelHandler = nullptr; }
            CancelHandlerGuard(const CancelHandlerGuard &) = delete;
            CancelHandlerGuard &operator=(const CancelHandlerGuard &) = delete;

        private:
            std::shared_ptr<State> state_;
        };
        [[nodiscard]] CancelHandlerGuard onCancel(std::function<void()> handler)
        {
            if (state_->cancelled)
                handler();
            else
                state_->cancelHandler = std::move(handler);
            return CancelHandlerGuard(state_);
        }

    private:
        std::shared_ptr<State> state_;
    };

    using Producer = std::function<QCoro::Task<>(Sink)>;

    explicit PushStream(Producer producer)
        : state_(std::make_shared<State>())
    {
        state_->producer = std::move(producer);
    }

    // Starts the producer; a stream is listened to once.
    void listen(Listener listener)
    {
        if (!state_->producer)
            return;
        state_->listener = std::move(listener);
        run(state_, std::exchange(state_->producer, nullptr));
    }

    void cancel()
    {
        State &state = *state_;
        if (state.cancelled || state.ended)
            return;
        state.cancelled = true;
        if (auto handler = std::exchange(state.cancelHandler, nullptr))
            handler();
    }

private:
    struct State {
        Producer producer;
        Listener listener;
        std::function<void()> cancelHandler;
        bool cancelled = false;
        bool ended = false;
    };

    // The producer's frame keeps the state alive until it returns.
    static QCoro::Task<> run(std::shared_ptr<State> state, Producer producer)
    {
        std::exception_ptr failure;
        try {
            co_await producer(Sink(state));
        } catch (...) {
            failure = std::current_exception();
        }
        const bool deliver = !state->cancelled && !state->ended;
        state->ended = true;
        Listener listener = std::exchange(state->listener, {});
        if (!deliver)
            co_return;
        if (failure) {
            if (listener.onError)
                listener.onError(failure);
        } else if (listener.onDone) {
            listener.onDone();
        }
    }

    std::shared_ptr<State> state_;
};

} // namespace nuv
