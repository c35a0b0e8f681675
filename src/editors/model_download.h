#pragma once

// One GET of a model file on a network manager of its own, read chunk by
// chunk. Only http and https are fetched: the link itself and every redirect
// it leads to must stay with them, and https never turns into plain http on
// the way. Connecting has a time limit; the head and the body have none, so
// a stalled transfer waits until it is closed.

#include "base/errors.h"

#include <QByteArray>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

namespace nuv {

class ModelDownloadCore;

struct ModelDownloadOptions {
    // How long connecting to a server (TCP, and TLS for https) may take, for
    // the link and for each redirect it leads to.
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(20)};
    int maxRedirects = 10;
    // Bytes the reply holds before the connection stops reading ahead, and
    // the most one read() hands out.
    qint64 readBufferSize = 8 << 20;
    qint64 chunkSize = 1 << 20;
};

// Whether a link may be fetched at all: an absolute http or https URL with a
// host. The Russian reason when not.
std::optional<QString> downloadLinkProblem(const QUrl &url);

// The body stopped arriving: the connection broke or was cut. detail() is
// the network's own description.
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

    // Waits for the head of the final reply. Throws Exception with the
    // Russian reason when connecting fails, a redirect is refused or the
    // client was closed.
    QCoro::Task<> waitForHead();

    int status() const;
    // The announced length of the body; none when the server gave none or the
    // body arrives content-encoded (its length is then not that of the file).
    std::optional<qint64> contentLength() const;
    // Where the request ended up after redirects.
    QUrl finalUrl() const;

    // The next bytes of the body as they arrive; empty at its end. Throws
    // DownloadInterrupted when the connection breaks, Exception when the
    // client is closed.
    QCoro::Task<QByteArray> read();

    // Tears the connection down at once; a waiting operation fails.
    // Idempotent, may be called from anywhere.
    void close();
    bool isClosed() const;

private:
    ModelDownloadCore *core_; // deleted from the event loop
};

} // namespace nuv
