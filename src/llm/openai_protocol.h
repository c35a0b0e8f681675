#pragma once

#include "chat_finish_reason.h"
#include "text_lines.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>
#include <optional>
#include <utility>
#include <variant>

namespace nuv {

// Pieces of the OpenAI-compatible protocol shared by the chat client and the
// local server manager.

// The first model name of a model-list reply: the first object in "data"
// whose "id", as text and trimmed, is not empty. Empty when the body is not
// such a reply (malformed UTF-8 and JSON included).
QString firstModelName(QByteArrayView body);

struct ChatMessage {
    QString role;
    QString content;
};

// A chat completion request body, members in this order: "model",
// "messages", "temperature" (the integer 0), "max_tokens", "stream".
QByteArray chatCompletionBody(const QString &model, const QList<ChatMessage> &messages, int maxTokens,
                              bool stream);

// The text of one streamed piece: choices[0].delta.content, or
// choices[0].message.content when there is no delta object, as text; empty
// for anything else.
QString extractStreamDelta(QByteArrayView payload);

// One event of a streamed chat completion: the next piece of the answer, or,
// at its end, the reason the server gave for it.
using ChatStreamEvent = std::variant<QString, ChatFinishReason>;

// What one payload of a streamed chat completion says.
struct ChatStreamPayload {
    QString piece;        // as extractStreamDelta gives it
    QString finishReason; // empty: the answer goes on
    bool finished() const { return !finishReason.isEmpty(); }
    // The server reports a failure instead of a piece ({"error": {"code": 500,
    // "message": "..."}} or {"error": "..."}): the text for the user.
    std::optional<QString> error;
};

ChatStreamPayload readStreamPayload(QByteArrayView payload);

// What one event line of a streamed chat completion says.
struct ChatStreamLine {
    enum class Kind {
        ignored, // not a "data:" line, or an empty payload
        done,    // "[DONE]"
        payload,
    };
    Kind kind = Kind::ignored;
    ChatStreamPayload payload;
};

// Reads the event lines of a streamed chat completion as they arrive. A line
// ends at LF; trailing white space is removed; only lines that begin with
// "data:" count, and their payload is the rest, trimmed. "[DONE]", or a
// piece whose choice names a finish reason, ends the stream; other payloads
// give their piece through extractStreamDelta. A finish reason is delivered
// after the piece that carried it.
//
// The stream is complete only when its own end arrived: a body that ends
// before (the connection closed early, whatever the framing said) is a
// broken connection, not a shorter answer.
//
// feed does it all at once. A reader that decodes long lines elsewhere (off
// the event loop) appends the bytes, reads each line with readLine, and
// hands what it says to take, line by line in order.
class ChatStreamReader {
public:
    enum class Status { More, Done };
    using Deliver = std::function<bool(ChatStreamEvent)>;

    // Hands each non-empty piece, and the finish reason, to deliver; stops
    // with Done at the end of the stream or when deliver answers false.
    // Throws FormatException when a line is not valid UTF-8, and Exception
    // with the server's message for an error payload.
    Status feed(QByteArrayView bytes, const Deliver &deliver);

    void append(QByteArrayView bytes) { lines_.append(bytes); }
    // The next complete line, valid until the next append; none until one
    // has arrived.
    std::optional<QByteArrayView> nextLine() { return lines_.nextLine(); }
    // What the line says; throws FormatException when it is not valid
    // UTF-8. Keeps no state: safe on any thread.
    static ChatStreamLine readLine(QByteArrayView line);
    // Acts on what the next line said, as feed does.
    Status take(const ChatStreamLine &line, const Deliver &deliver);

    // The end of the body: text after the last line feed is dropped, but it
    // must still be valid UTF-8 (a character cut off at the end is an error).
    // Throws HttpException (a connection failure) when the stream's end has
    // not arrived.
    void finish();

private:
    ByteLineSplitter lines_{ByteLineSplitter::LineEnds::LineFeed};
    bool complete_ = false;
};

} // namespace nuv
