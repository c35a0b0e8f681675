/*
 * Decodes what the cloud service sends into events and numbers, and builds the URLs that requests
 * go to. parseEventPayload chooses by the "type" member and leaves the details to small readers; a
 * payload it cannot use gives an empty list and no exception, so one bad line does not end a
 * stream. cutToInteger serves the counters here as well as those of the device status. endpointUrl
 * refuses an address that would send the device token unencrypted over a network.
 */
#include "kvor_protocol.h"

#include "base/app_json.h"

#include <QHostAddress>

#include <cmath>
#include <limits>

namespace nuv::kvor {

namespace {

bool isLoopbackHost(const QString &host)
{
    // QHostAddress reads only numeric addresses and resolves no names, so "localhost" is compared
    // as text and other names give a null address.
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool isAbsent(const OrderedJson *member)
{
    return member == nullptr || member->is_null();
}

// No position counts as place 1, while one that is not a number drops the event: 3.7 gives 3, the
// text "3" gives none.
std::optional<KvorEvent> queuePositionEvent(const OrderedJson &object)
{
    const OrderedJson *position = jsonMember(object, "position");
    if (isAbsent(position))
        return KvorQueuePosition{1};
    const std::optional<qint64> value = cutToInteger(*position);
    if (!value)
        return std::nullopt;
    return KvorQueuePosition{*value};
}

// Missing quota data still gives a usage event, with its default content; a request count of a
// wrong type gives no event at all.
std::optional<KvorEvent> usageEvent(const OrderedJson &object)
{
    const OrderedJson *quota = jsonMember(object, "quota_remaining");
    if (quota == nullptr || !quota->is_object())
        return KvorUsage{};
    const OrderedJson *requests = jsonMember(*quota, "requests");
    if (isAbsent(requests))
        return KvorUsage{};
    const std::optional<qint64> value = cutToInteger(*requests);
    if (!value)
        return std::nullopt;
    return KvorUsage{*value};
}

// A piece of the answer: its text, then the finish reason it names.
QList<KvorEvent> answerPieceEvents(const OrderedJson &object)
{
    QList<KvorEvent> events;
    const OrderedJson *choices = jsonMember(object, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty())
        return events;
    // Only the first choice is read; any further ones are ignored.
    const OrderedJson &choice = choices->front();
    if (const OrderedJson *delta = jsonMember(choice, "delta")) {
        const OrderedJson *content = jsonMember(*delta, "content");
        if (content != nullptr && content->is_string() && !content->get_ref<const std::string &>().empty())
            events.append(KvorTextChunk{QString::fromStdString(content->get<std::string>())});
    }
    const OrderedJson *reason = jsonMember(choice, "finish_reason");
    if (reason != nullptr && reason->is_string() && !reason->get_ref<const std::string &>().empty())
        events.append(KvorFinishReason{QString::fromStdString(reason->get<std::string>())});
    return events;
}

QList<KvorEvent> single(std::optional<KvorEvent> event)
{
    if (!event)
        return {};
    return {std::move(*event)};
}

} // namespace

std::optional<qint64> cutToInteger(const OrderedJson &value)
{
    // is_number_integer() is also true for unsigned values, which are split off so that one above
    // the qint64 range is clamped below and not wrapped.
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<qint64>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        return number > std::uint64_t(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                          : qint64(number);
    }
    if (!value.is_number_float())
        return std::nullopt;
    const double number = std::trunc(value.get<double>());
    // The literal is 2^63, one above the largest qint64, which a double cannot hold exactly;
    // converting a value outside the range would be undefined. Within it, -2.7 becomes -2.
    if (number >= 9.2233720368547758e18)
        return std::numeric_limits<qint64>::max();
    if (number <= -9.2233720368547758e18)
        return std::numeric_limits<qint64>::min();
    return qint64(number);
}

QUrl endpointUrl(const QString &baseUrl, const QString &path)
{
    const QUrl url(baseUrl + path);
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https") || (scheme == QLatin1String("http") && isLoopbackHost(url.host())))
        return url;
    throw KvorException(
        KvorErrorKind::network,
        QStringLiteral("Адрес сервера КВОР должен начинаться с https://: ключ устройства нельзя "
                       "передавать по незащищенному соединению."));
}

QList<KvorEvent> parseEventPayload(const QString &payload)
{
    const std::optional<OrderedJson> decoded = parseJson(payload.toStdString());
    if (!decoded || !decoded->is_object())
        return {};
    const OrderedJson &object = *decoded;
    const QString type = jsonMemberAsText(object, "type").value_or(QString());
    if (type == QLatin1String("task_created")) {
        const QString taskId = jsonMemberAsText(object, "task_id").value_or(QString());
        if (taskId.isEmpty())
            return {};
        return {KvorTaskCreated{taskId}};
    }
    if (type == QLatin1String("queue_position"))
        return single(queuePositionEvent(object));
    if (type == QLatin1String("start"))
        return {KvorStarted{}};
    if (type == QLatin1String("usage"))
        return single(usageEvent(object));
    if (type == QLatin1String("cancelled"))
        return {KvorCancelled{}};
    if (type == QLatin1String("error"))
        return {KvorStreamError{
            jsonMemberAsText(object, "error").value_or(QStringLiteral("Ошибка сервера КВОР."))}};
    // Answer pieces are recognized by their "choices" member; a payload with no type or another
    // one ends up here and gives nothing without it.
    return answerPieceEvents(object);
}

} // namespace nuv::kvor
