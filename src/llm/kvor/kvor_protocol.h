#pragma once

#include "kvor_types.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <optional>

// Pieces of the cloud client that need no connection: the endpoint URLs and
// the reading of the chat task's event stream. Internal to KvorClient.
namespace nuv::kvor {

// The URL of path under baseUrl. Throws KvorException (network) unless the
// base URL is https, or plain http to a loopback host: the device token must
// not travel in the clear.
QUrl endpointUrl(const QString &baseUrl, const QString &path);

// The event of one "data: " payload of the chat stream; none when the payload
// is not an event this client knows.
std::optional<KvorEvent> parseEventPayload(const QString &payload);

// Splits the chat stream's body into lines ending at CR LF, LF or a lone CR,
// also when a line ending is split between two pieces of the body. Each line
// must be valid UTF-8.
class EventLineSplitter {
public:
    // Appends a piece of the body and gives the lines it completes. Throws
    // FormatException when a line is not valid UTF-8.
    QStringList append(const QByteArray &piece);

    // The unterminated rest at the end of the body, when there is one.
    std::optional<QString> finish();

private:
    QByteArray pending_;
    bool afterCarriageReturn_ = false;
};

} // namespace nuv::kvor
