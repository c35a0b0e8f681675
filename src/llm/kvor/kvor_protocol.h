#pragma once

#include "base/app_json.h"
#include "kvor_types.h"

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

// The event of one "data: " payload of the chat stream; none when the payload
// is not an event this client knows.
std::optional<KvorEvent> parseEventPayload(const QString &payload);

} // namespace nuv::kvor
