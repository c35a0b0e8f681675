#pragma once

// One GET of a model file on an HTTP client of its own (HttpClient), read
// piece by piece as it arrives. The client follows no redirect by itself:
// they are followed here, each one checked first. Only http and https are
// fetched: the link itself and every redirect it leads to must stay with
// them and carry no user name or password, and https never turns into plain
// http on the way. Connecting has a time limit, for the link and for each
// redirect; the head and the body have none, so a stalled transfer waits
// until it is closed. The body is whole only when its framing says so: a
// body that stops before its announced length, chunks cut off before the
// last one and a broken connection all fail the read.

#include "base/errors.h"

#include <QByteArray>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

namespace nuv {

class HttpClient;

struct ModelDownloadOptions {
    // How long connecting to a server (TCP, and TLS for https) may take, for
    // the link and for each redirect it leads to.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(20)};
    int maxRedirects = 10;
};

// Whether a link may be fetched at all: an absolute http or https URL with a
// host and without a user name or password. The Russian reason when not.
std::optional<QString> downloadLinkProblem(const QUrl &url);

// Whether a redirect from one address to another may be followed: the
// target must be an http or https URL with a host and without a user name or
// password, and https must not lead to plain http. The Russian reason when
// not.
std::optional<QString> downloadRedirectProblem(const QUrl &from, const QUrl &to);

// The body stopped arriving: the connection broke or was cut, or the body
// ended before its framing said it would. detail() is the transport's own
// description.
class DownloadInterrupted : public Exception {
public:
    explicit DownloadInterrupted(QString detail);
    const QString &detail() const { return detail_; }

private:
    QString detail_;
};

class ModelDownloadClient {
public:
    explicit ModelDownloadClient(ModelDownloadOptions options = {});
    ~ModelDownloadClient();
    ModelDownloadClient(const ModelDownloadClient &) = delete;
    ModelDownloadClient &operator=(const ModelDownloadClient &) = delete;

    // Sends the request (once). Throws Exception for a link that may not be
    // fetched.
    void start(const QUrl &url);

    // Waits for the head of the final reply, following redirects. Throws
    // Exception with the Russian reason when connecting fails, a redirect is
    // refused or the client was closed.
    QCoro::Task<> waitForHead();

    int status() const;
    // The announced length of the body; none when the server gave none (a
    // chunked body, or one that runs to the end of the connection).
    std::optional<qint64> contentLength() const;
    // The content coding the body arrives in when it is not the file's own
    // bytes ("gzip" and the like); empty for none or "identity". The request
    // asks for the file's own bytes.
    QByteArray contentEncoding() const;
    // Where the request ended up after redirects.
    QUrl finalUrl() const;

    // The next bytes of the body as they arrive; empty at its end. Throws
    // DownloadInterrupted when the connection breaks or the body is cut
    // short, Exception when the client is closed.
    QCoro::Task<QByteArray> read();

    // Tears the connection down at once; a waiting operation fails.
    // Idempotent, may be called from anywhere.
    void close();
    bool isClosed() const;

private:
    void send(const QUrl &url);
    void takeHead();
    void throwIfClosed() const;

    ModelDownloadOptions options_;
    std::unique_ptr<HttpClient> http_; // of the request running now
    std::optional<QCoro::Task<>> sending_;
    QUrl url_; // of the request running now
    int redirects_ = 0;
    bool started_ = false;
    bool headArrived_ = false;
    bool closed_ = false;
    int status_ = 0;
    std::optional<qint64> contentLength_;
    QByteArray contentEncoding_;
};

} // namespace nuv
