#pragma once

// Pieces shared by the source files of PostprocessingScreenState.

#include "base/path_rules.h"
#include "workspace/postprocessing_screen_state.h"

#include <QCoreApplication>
#include <QPointer>

#include <coroutine>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

namespace nuv {

// The end of one asynchronous step that others wait for: completed once,
// normally or with a failure. Waiters resume from the event loop, never
// inside complete().
struct PostprocessingScreenState::RequestCompletion {
    bool done = false;
    std::exception_ptr error;
    std::vector<std::coroutine_handle<>> waiting;

    bool isOpen() const { return !done; }
    void complete(std::exception_ptr failure = {})
    {
        if (done)
            return;
        done = true;
        error = std::move(failure);
        for (std::coroutine_handle<> handle : std::exchange(waiting, {}))
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [handle] { handle.resume(); }, Qt::QueuedConnection);
    }

    struct Awaiter {
        RequestCompletion *completion;
        bool await_ready() const noexcept { return completion->done; }
        void await_suspend(std::coroutine_handle<> handle) { completion->waiting.push_back(handle); }
        void await_resume() const noexcept {}
    };

    // Completes the completion, normally, when it goes out of scope.
    class CompleteOnExit {
    public:
        explicit CompleteOnExit(std::shared_ptr<RequestCompletion> completion)
            : completion_(std::move(completion))
        {
        }
        ~CompleteOnExit() { completion_->complete(); }
        CompleteOnExit(const CompleteOnExit &) = delete;
        CompleteOnExit &operator=(const CompleteOnExit &) = delete;

    private:
        std::shared_ptr<RequestCompletion> completion_;
    };

    // The caller's place at the end of a queue whose newest entry is `last`:
    // its own completion, and the one to wait for first (none when free).
    struct Turn {
        std::shared_ptr<RequestCompletion> mine;
        std::shared_ptr<RequestCompletion> previous;
    };
    static Turn takeTurn(std::shared_ptr<RequestCompletion> &last)
    {
        auto mine = std::make_shared<RequestCompletion>();
        return {mine, std::exchange(last, mine)};
    }

    // Returns at the end; rethrows a failure when rethrow is set.
    static QCoro::Task<> wait(std::shared_ptr<RequestCompletion> completion, bool rethrow = true)
    {
        Awaiter awaiter{completion.get()};
        co_await awaiter;
        if (rethrow && completion->error)
            std::rethrow_exception(completion->error);
    }
};

// One report request: what it was started with, and how to end it.
struct PostprocessingScreenState::Request {
    LlmProvider provider = LlmProvider::kvor;
    std::shared_ptr<CloudLlmService> cloud;        // the cloud facade it runs on
    std::shared_ptr<LlmRequestCancellation> token; // closes its HTTP connections
    std::shared_ptr<RequestCompletion> done;       // its end
    std::function<void()> cancelStream;            // the stream subscription
    bool stopped = false;                          // stopped by the operator or the service
    bool cutAtLimit = false;                       // the server cut the answer at its length limit
    bool serverEnded = false;                      // the local server it ran on ended meanwhile

    // Completed once the workspace has let go of it (its end state shown).
    std::shared_ptr<RequestCompletion> ended = std::make_shared<RequestCompletion>();
};

// A report asked for that has not gone out yet.
struct PostprocessingScreenState::PendingReport {
    bool calledOff = false; // by Стоп, with its connection or by a switch of back-end: nothing is sent
    // Completed when it is called off, or when the step it waits for ends.
    std::shared_ptr<RequestCompletion> wake = std::make_shared<RequestCompletion>();
};

// Work done one after the other in the order asked: the writes of the
// configuration file, the readings of the templates folder.
class PostprocessingScreenState::TurnQueue {
public:
    std::shared_ptr<RequestCompletion> last;
};

namespace workspace_detail {

using Self = QPointer<PostprocessingScreenState>;

inline const QString kLocalStatusNotChecked = QStringLiteral("Локальная LLM не проверена");
inline const QString kNoResultYet = QStringLiteral("Результат не формировался");
inline const QString kStagePreparing = QStringLiteral("Подготовка сервера…");
inline const QString kReportCalledOff = QStringLiteral("Подключение к LLM отменено. Отчет не формировался.");

} // namespace workspace_detail

} // namespace nuv
