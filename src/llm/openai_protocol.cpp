#include "openai_protocol.h"

#include "base/app_json.h"
#include "base/errors.h"
#include "base/unicode_text.h"
#include "llm/http_client.h"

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

// The connection failure of a stream whose body ended before the stream did.
const QString kStreamCutShort = QStringLiteral("ответ оборвался до конца потока");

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

namespace {

// The first choice of a chunk, when it is an object.
const OrderedJson *firstChoice(const OrderedJson &chunk)
{
    const OrderedJson *choices = jsonMember(chunk, "choices");
    if (choices == nullptr || !choices->is_array() || choices->empty() || !choices->front().is_object())
        return nullptr;
    return &choices->front();
}

QString pieceOf(const OrderedJson &choice)
{
    if (const OrderedJson *delta = jsonMember(choice, "delta"); delta != nullptr && delta->is_object())
        return contentOf(*delta);
    if (const OrderedJson *message = jsonMember(choice, "message");
        message != nullptr && message->is_object())
        return contentOf(*message);
    return {};
}

// The user's text of an error payload: "LLM вернула <code>: <message>", or
// without a numeric code "LLM вернула ошибку: <message>"; none when the
// chunk carries no error.
std::optional<QString> errorOf(const OrderedJson &chunk)
{
    const OrderedJson *error = jsonMember(chunk, "error");
    if (error == nullptr
        || !(error->is_object() || (error->is_string() && !error->get<std::string>().empty())))
        return std::nullopt;
    if (error->is_string())
        return QStringLiteral("LLM вернула ошибку: ") + jsonValueAsText(*error);
    const QString message = jsonMemberAsText(*error, "message").value_or(jsonValueAsText(*error));
    const OrderedJson *code = jsonMember(*error, "code");
    if (code != nullptr && code->is_number_integer())
        return QStringLiteral("LLM вернула %1: ").arg(jsonValueAsText(*code)) + message;
    return QStringLiteral("LLM вернула ошибку: ") + message;
}

} // namespace

QString extractStreamDelta(QByteArrayView payload)
{
    const std::optional<OrderedJson> chunk = parseUtf8Json(payload);
    const OrderedJson *choice = chunk ? firstChoice(*chunk) : nullptr;
    return choice != nullptr ? pieceOf(*choice) : QString();
}

ChatStreamPayload readStreamPayload(QByteArrayView payload)
{
    ChatStreamPayload result;
    const std::optional<OrderedJson> chunk = parseUtf8Json(payload);
    if (!chunk)
        return result;
    result.error = errorOf(*chunk);
    if (const OrderedJson *choice = firstChoice(*chunk)) {
        result.piece = pieceOf(*choice);
        const OrderedJson *reason = jsonMember(*choice, "finish_reason");
        if (reason != nullptr && reason->is_string())
            result.finishReason = QString::fromStdString(reason->get<std::string>());
    }
    return result;
}

ChatStreamLine ChatStreamReader::readLine(QByteArrayView line)
{
    static constexpr std::string_view kPrefix = "data:";
    if (!isValidUtf8(line))
        throwMalformedUtf8();
    const std::string_view text(line.data(), size_t(line.size()));
    // Trimming the end first cannot touch the prefix, so one trim of the
    // payload on both ends does the same.
    if (!text.starts_with(kPrefix))
        return {};
    const std::string_view payload = trimmedUtf8(text.substr(kPrefix.size()));
    if (payload.empty())
        return {};
    if (payload == "[DONE]")
        return {ChatStreamLine::Kind::done, {}};
    return {ChatStreamLine::Kind::payload,
            readStreamPayload(QByteArrayView(payload.data(), qsizetype(payload.size())))};
}

ChatStreamReader::Status ChatStreamReader::take(const ChatStreamLine &line, const Deliver &deliver)
{
    switch (line.kind) {
    case ChatStreamLine::Kind::ignored:
        return Status::More;
    case ChatStreamLine::Kind::done:
        complete_ = true;
        return Status::Done;
    case ChatStreamLine::Kind::payload:
        break;
    }
    const ChatStreamPayload &parsed = line.payload;
    if (parsed.error)
        throw Exception(*parsed.error);
    if (!parsed.piece.isEmpty() && !deliver(parsed.piece))
        return Status::Done;
    if (parsed.finished()) {
        complete_ = true;
        deliver(ChatFinishReason{parsed.finishReason});
        return Status::Done;
    }
    return Status::More;
}

ChatStreamReader::Status ChatStreamReader::feed(QByteArrayView bytes, const Deliver &deliver)
{
    lines_.append(bytes);
    while (const std::optional<QByteArrayView> line = lines_.nextLine()) {
        if (take(readLine(*line), deliver) == Status::Done)
            return Status::Done;
    }
    return Status::More;
}

void ChatStreamReader::finish()
{
    if (!isValidUtf8(lines_.takeRest()))
        throwMalformedUtf8();
    if (!complete_)
        throw HttpException::connectionFailure(kStreamCutShort);
}

} // namespace nuv
