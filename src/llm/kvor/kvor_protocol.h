#pragma once

#include "base/app_json.h"
#include "kvor_types.h"

#include <QList>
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

// A JSON number cut to an integer (towards zero, clamped to the 64-bit
// range); none for any other value.
std::optional<qint64> cutToInteger(const OrderedJson &value);

// The events of one "data: " payload of the chat stream: none when the
// payload is not an event this client knows, else one, or for a piece of the
// answer that names its finish reason the text (when not empty) and then the
// reason.
QList<KvorEvent> parseEventPayload(const QString &payload);

} // namespace nuv::kvor
