#pragma once

#include "base/errors.h"
#include "llm/chat_finish_reason.h"

#include <QDateTime>
#include <QString>

#include <exception>
#include <optional>
#include <variant>

namespace nuv {

// Device credentials issued by the cloud service at registration.
struct KvorCredentials {
    QString deviceId;
    QString deviceToken;

    // Value of the "Authorization" header of device requests. It carries the
    // token: never put it into a message or a log.
    QString authorizationHeader() const;

    friend bool operator==(const KvorCredentials &, const KvorCredentials &) = default;
};

// The device's subscription and counters as the status request reports them.
struct KvorDeviceStatus {
    QString deviceId;
    QString subscriptionStatus;
    std::optional<QDateTime> subscriptionExpiresAt;
    qint64 requestsLimit = 0;
    qint64 requestsUsed = 0;
    qint64 tokensUsed = 0;

    bool isActive() const;

    friend bool operator==(const KvorDeviceStatus &, const KvorDeviceStatus &) = default;
};

// Events of one chat task, in the order the service sends them.
struct KvorTaskCreated {
    QString taskId;
    friend bool operator==(const KvorTaskCreated &, const KvorTaskCreated &) = default;
};
struct KvorQueuePosition {
    qint64 position = 1;
    friend bool operator==(const KvorQueuePosition &, const KvorQueuePosition &) = default;
};
struct KvorStarted {
    friend bool operator==(const KvorStarted &, const KvorStarted &) = default;
};
struct KvorTextChunk {
    QString content;
    friend bool operator==(const KvorTextChunk &, const KvorTextChunk &) = default;
};
struct KvorUsage {
    std::optional<qint64> remainingRequests;
    friend bool operator==(const KvorUsage &, const KvorUsage &) = default;
};
struct KvorDone {
    friend bool operator==(const KvorDone &, const KvorDone &) = default;
};
struct KvorCancelled {
    friend bool operator==(const KvorCancelled &, const KvorCancelled &) = default;
};
struct KvorStreamError {
    QString error;
    friend bool operator==(const KvorStreamError &, const KvorStreamError &) = default;
};
// A piece of the answer named the reason it ended (choices[0].finish_reason):
// "length" when the answer was cut at its limit.
using KvorFinishReason = ChatFinishReason;

using KvorEvent = std::variant<KvorTaskCreated, KvorQueuePosition, KvorStarted, KvorTextChunk, KvorUsage,
                               KvorDone, KvorCancelled, KvorStreamError, KvorFinishReason>;

// Kinds of cloud failures.
enum class KvorErrorKind {
    network,
    storage,
    auth,
    expired,
    quota,
    activeTask,
    conflictActive,
    conflictCompleted,
    deviceConflict,
    tooLarge,
    busy,
    server,
    badResponse,
};

// A failure of the cloud service or of the device credentials. Its text form
// is the bare message.
class KvorException : public AppError {
public:
    KvorException(KvorErrorKind kind, QString message, std::optional<int> statusCode = std::nullopt);

    // The failure for an HTTP error status: kind and message follow from the
    // status and the reply's "detail".
    static KvorException fromStatus(int status, const QString &detail);

    KvorErrorKind kind() const { return kind_; }
    std::optional<int> statusCode() const { return statusCode_; }

private:
    KvorErrorKind kind_;
    std::optional<int> statusCode_;
};

// The message of failure when it is the cloud service refusing access (the
// subscription has expired or the quota is spent); nothing for any other
// failure, and for none at all.
std::optional<QString> kvorAccessRefusal(const std::exception_ptr &failure);

// No hardware identity could be read for the registration.
class KvorHwidException : public AppError {
public:
    KvorHwidException();
};

} // namespace nuv
