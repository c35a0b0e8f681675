#pragma once

// Helpers of the cloud client tests: listening to event streams and catching
// cloud failures.

#include "fakes/http_test_server.h"
#include "llm/kvor/kvor_types.h"
#include "llm/push_stream.h"
#include "support/await_task.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>
#include <vector>

namespace nuv::test {

// A short readable form of an event, for comparing event lists.
inline std::string describe(const KvorEvent &event)
{
    struct Describe {
        std::string operator()(const KvorTaskCreated &e) const { return "task " + e.taskId.toStdString(); }
        std::string operator()(const KvorQueuePosition &e) const
        {
            return "queue " + std::to_string(e.position);
        }
        std::string operator()(const KvorStarted &) const { return "started"; }
        std::string operator()(const KvorTextChunk &e) const { return "text " + e.content.toStdString(); }
        std::string operator()(const KvorUsage &e) const
        {
            return "usage "
                   + (e.remainingRequests ? std::to_string(*e.remainingRequests) : std::string("none"));
        }
        std::string operator()(const KvorDone &) const { return "done"; }
        std::string operator()(const KvorCancelled &) const { return "cancelled"; }
        std::string operator()(const KvorStreamError &e) const { return "error " + e.error.toStdString(); }
        std::string operator()(const KvorFinishReason &e) const { return "finish " + e.reason.toStdString(); }
    };
    return std::visit(Describe{}, event);
}

// What a listener saw of an event stream.
struct StreamOutcome {
    std::vector<std::string> events;
    bool done = false;
    std::exception_ptr error;

    bool ended() const { return done || error; }

    // The failure the stream ended with; fails the test for any other end.
    template <typename Exception> Exception failure() const
    {
        try {
            if (error)
                std::rethrow_exception(error);
        } catch (const Exception &failure) {
            return failure;
        } catch (const std::exception &other) {
            ADD_FAILURE() << "other failure: " << other.what();
            throw;
        }
        ADD_FAILURE() << "the stream ended without a failure";
        throw std::logic_error("no failure");
    }
};

// Listens to the stream and processes events until it ends (or the limit
// passes, which leaves the outcome unfinished).
inline std::shared_ptr<StreamOutcome> listenTo(PushStream<KvorEvent> stream)
{
    auto outcome = std::make_shared<StreamOutcome>();
    stream.listen({.onData = [outcome](KvorEvent event) { outcome->events.push_back(describe(event)); },
                   .onDone = [outcome] { outcome->done = true; },
                   .onError = [outcome](std::exception_ptr error) { outcome->error = error; }});
    return outcome;
}

inline StreamOutcome collect(PushStream<KvorEvent> stream)
{
    const std::shared_ptr<StreamOutcome> outcome = listenTo(std::move(stream));
    EXPECT_TRUE(HttpTestServer::waitUntil([&] { return outcome->ended(); })) << "the stream did not end";
    return *outcome;
}

// The KvorException a task fails with; fails the test for any other outcome.
template <typename T> KvorException kvorFailureOf(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const KvorException &error) {
        return error;
    } catch (const std::exception &other) {
        ADD_FAILURE() << "other failure: " << other.what();
        throw;
    }
    ADD_FAILURE() << "the task did not fail";
    throw std::logic_error("no failure");
}

} // namespace nuv::test
