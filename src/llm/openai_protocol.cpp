#include "openai_protocol.h"

#include "base/app_json.h"
#include "base/errors.h"
#include "base/unicode_text.h"

namespace nuv {

namespace {

std::optional<OrderedJson> parseUtf8Json(QByteArrayView bytes)
{
    if (!isValidUtf8(bytes))
        return std::nullopt;
    return parseJson(std::string_view(bytes.data(), size_t(bytes.size())));
}

// The member "content" of an object as text; empty when missing or null.
QString contentOf(const OrderedJson &object)
{
    return jsonMemberAsText(object, "content").value_or(QString());
}

void throwMalformedUtf8()
{
    throw FormatException(QStringLiteral("Ответ сервера содержит недопустимую последовательность UTF-8."));
}

} // namespace

QString firstModelName(QByteArrayView body)
{
    const std::optional<OrderedJson> reply = parseUtf8Json(body);
    const OrderedJson *data = reply ? jsonMember(*reply, "data") : nullptr;
    if (data == nullptr || !data->is_array())
        return {};
    for (const OrderedJson &model : *data) {
        const QString id = trimmed(jsonMemberAsText(model, "id").value_or(QString()));
        if (!id.isEmpty())
            return id;
    }
    return {};
}

QByteArray chatCompletionBody(const QString &model, const QList<ChatMessage> &messages, int maxTokens,
                              bool stream)
{
    OrderedJson list = OrderedJson::array();
    for (const ChatMessage &message : messages)
        list.push_back({{"role", message.role.toStdString()}, {"content", message.content.toStdString()}});
    const OrderedJson body = {{"model", model.toStdString()},
                              {"messages", std::move(list)},
                              {"temperature", 0},
                              {"max_tokens", maxTokens},
                              {"stream", stream}};
    return QByteArray::fromStdString(body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

QString extractStreamDelta(QByteArrayView payload)
{
    const std::optional<OrderedJson> chunk = parseUtf8Json(payload);
    const OrderedJson *choices = chunk ? jsonMember(*chunk, "choices") : nullptr;
    if (choices == nullptr || !choices->is_array() || choices->empty() || !choices->front().is_object())
        return {};
    const OrderedJson &choice = choices->front();
    if (const OrderedJson *delta = jsonMember(choice, "delta"); delta != nullptr && delta->is_object())
        return contentOf(*delta);
    if (const OrderedJson *message = jsonMember(choice, "message");
        message != nullptr && message->is_object())
        return contentOf(*message);
    return {};
}

ChatStreamReader::Status ChatStreamReader::feed(QByteArrayView bytes,
                                                const std::function<bool(const QString &)> &deliver)
{
    static constexpr std::string_view kPrefix = "data:";
    lines_.append(bytes);
    while (const std::optional<QByteArrayView> line = lines_.nextLine()) {
        if (!isValidUtf8(*line))
            throwMalformedUtf8();
        const std::string_view text(line->data(), size_t(line->size()));
        // Trimming the end first cannot touch the prefix, so one trim of the
        // payload on both ends does the same.
        if (!text.starts_with(kPrefix))
            continue;
        const std::string_view payload = trimmedUtf8(text.substr(kPrefix.size()));
        if (payload.empty())
            continue;
        if (payload == "[DONE]")
            return Status::Done;
        const QString piece = extractStreamDelta(QByteArrayView(payload.data(), qsizetype(payload.size())));
        if (!piece.isEmpty() && !deliver(piece))
            return Status::Done;
    }
    return Status::More;
}

void ChatStreamReader::finish()
{
    if (!isValidUtf8(lines_.takeRest()))
        throwMalformedUtf8();
}

} // namespace nuv
