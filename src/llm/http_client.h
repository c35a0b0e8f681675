#pragma once

#include "base/errors.h"

#include <QByteArray>
#include <QList>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <utility>

namespace nuv {

class HttpClientCore;

// "<lead> (<reason>).": a network failure as one sentence, its reason in
// brackets, so that it reads on after another text's colon ("Ошибка
// соединения с сервером (сервер отклонил соединение)."). Without a reason,
// the lead and a full stop.
QString networkFailureSentence(const QString &lead, const QString &reason);

// A platform failure of an HTTP exchange. The message is one Russian sentence
// that ends with a full stop; detail() is the reason alone, in Russian, lower
// case and without a full stop, to be quoted in another text.
class HttpException : public Exception {
public:
    enum class Kind {
        Connection, // no connection, or the connection broke
        Tls,        // the TLS handshake failed
        TimedOut,   // the time-out of the request passed
        Closed,     // the client was force-closed while waiting
    };

    HttpException(Kind kind, QString message, QString detail = {});
    // No connection, or it broke, for the reason given.
    static HttpException connectionFailure(const QString &detail);
    Kind kind() const { return kind_; }
    const QString &detail() const { return detail_; }

private:
    Kind kind_;
    QString detail_;
};

struct HttpRequest {
    // What the time-out limits.
    enum class TimeoutScope {
        Head,          // connecting, sending, the status line and headers
        WholeExchange, // the head and reading the whole body
    };

    QByteArray method = "GET";
    QUrl url;
    QList<std::pair<QByteArray, QByteArray>> headers;
    QByteArray body;                      // sent for every method but GET and HEAD
    std::chrono::milliseconds timeout{0}; // 0: no limit
    TimeoutScope timeoutScope = TimeoutScope::Head;
    // How long connecting (TCP, and TLS for https) may take; 0: no limit of
    // its own. Passing it fails the exchange as a Connection failure.
    std::chrono::milliseconds connectTimeout{0};
    // Redirects are never followed when credentials travel with the request,
    // so they cannot reach another origin. An "authorization" header counts
    // by itself; set this for credentials in other headers or in the body.
    bool carriesCredentials = false;
    // false: a redirect is the answer, as for a request with credentials,
    // for a caller that follows redirects itself (with checks of its own).
    bool followRedirects = true;

    HttpRequest &setHeader(QByteArray name, QByteArray value);
    HttpRequest &setJsonBody(QByteArray utf8Json); // with its content type
};

// One HTTP/1.1 exchange on a connection of its own, which is torn down when
// the exchange ends (the end of the body, close() or destruction), whatever
// the outcome. The request goes on the wire once per connection: when the
// connection ends before the reply is complete the exchange fails, and
// nothing is sent again behind the caller's back (redirects that the request
// follows open a connection each). A reply is complete when its framing
// (length or chunks) says so, or for a body without either at the end of the
// connection. The body is read as it arrives and has no time limit unless the
// request asks for one. TLS errors are never ignored.
//
// Waiting operations resume from the event loop, never from inside close(),
// so close() may be called from anywhere (a cancellation walking over many
// clients included) and the waiting operation then fails with Closed.
class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // Sends the request and waits for the reply head. Throws HttpException.
    // One request per client.
    QCoro::Task<> send(HttpRequest request);

    // Status code and headers of the reply head (valid after send).
    int status() const;
    QByteArray header(QByteArrayView name) const;

    // The next body bytes as they arrive; empty at the end of the body.
    // Throws HttpException when the connection breaks, the time-out passes or
    // the client is closed.
    QCoro::Task<QByteArray> read();

    // The rest of the body.
    QCoro::Task<QByteArray> readAll();

    // Force-closes the exchange: the connection is torn down at once and a
    // waiting operation fails. Idempotent.
    void close();
    bool isClosed() const;

private:
    HttpClientCore *core_;
};

} // namespace nuv
