/*
 * Lets one cancel call close the HTTP clients attached to a request and makes later attachments
 * fail. The guard pairs attach with detach, so the token's raw pointers are dropped when the
 * guard's scope ends.
 */
#include "llm_request_cancellation.h"

#include "http_client.h"

#include <algorithm>

namespace nuv {

LlmRequestCancelledException::LlmRequestCancelledException()
    : AppError(QStringLiteral("Генерация остановлена."))
{
}

void LlmRequestCancellation::cancel()
{
    if (cancelled_)
        return;
    cancelled_ = true;
    // HttpClient::close never resumes a waiting operation synchronously, so
    // no client leaves or joins the list while it is walked.
    for (HttpClient *client : std::exchange(clients_, {}))
        client->close();
}

void LlmRequestCancellation::attach(HttpClient &client)
{
    if (cancelled_) {
        client.close();
        throw LlmRequestCancelledException();
    }
    clients_.push_back(&client);
}

void LlmRequestCancellation::detach(HttpClient &client)
{
    // After cancel the list is already empty, so this finds nothing and does no harm.
    std::erase(clients_, &client);
}

void LlmRequestCancellation::throwIfCancelled() const
{
    if (cancelled_)
        throw LlmRequestCancelledException();
}

CancellationAttachment::CancellationAttachment(const std::shared_ptr<LlmRequestCancellation> &token,
                                               HttpClient &client)
    : token_(token)
    , client_(client)
{
    // If attach throws, the destructor does not run; none is needed, because attach throws before
    // it lists the client.
    if (token_)
        token_->attach(client_);
}

CancellationAttachment::~CancellationAttachment()
{
    if (token_)
        token_->detach(client_);
}

} // namespace nuv
