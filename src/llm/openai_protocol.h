#pragma once

#include "text_lines.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>
#include <utility>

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

// Reads the event lines of a streamed chat completion as they arrive. A line
// ends at LF; trailing white space is removed; only lines that begin with
// "data:" count, and their payload is the rest, trimmed. "[DONE]" ends the
// stream; other payloads give their piece through extractStreamDelta.
class ChatStreamReader {
public:
    enum class Status { More, Done };

    // Hands each non-empty piece to deliver; stops with Done at "[DONE]" or
    // when deliver answers false. Throws FormatException when a line is not
    // valid UTF-8.
    Status feed(QByteArrayView bytes, const std::function<bool(const QString &)> &deliver);

    // The end of the body: text after the last line feed is dropped, but it
    // must still be valid UTF-8 (a character cut off at the end is an error).
    void finish();

private:
    ByteLineSplitter lines_{ByteLineSplitter::LineEnds::LineFeed};
};

} // namespace nuv
