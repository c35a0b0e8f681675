#include "editors/model_download.h"

#include "base/errors.h"
#include "base/event_waiter.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace nuv {

namespace {

bool isWebScheme(const QString &scheme)
{
    return scheme.compare(u"http", Qt::CaseInsensitive) == 0
           || scheme.compare(u"https", Qt::CaseInsensitive) == 0;
}

// A link as the operator may see it in a message: no user name, password,
// query or fragment.
QString shownAddress(const QUrl &url)
{
    return url.toDisplayString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
}

QString refusedRedirect(const QString &address)
{
    return QStringLiteral("Ссылка перенаправляет на адрес, с которого нельзя загрузить модель: %1")
        .arg(address);
}

QString connectTimeoutMessage(std::chrono::milliseconds limit)
{
    const QString amount = limit.count() % 1000 == 0 ? QStringLiteral("%1 с").arg(limit.count() / 1000)
                                                     : QStringLiteral("%1 мс").arg(limit.count());
    return QStringLiteral("Не удалось подключиться к серверу: соединение не установлено за ") + amount + u'.';
}

} // namespace

DownloadInterrupted::DownloadInterrupted(QString detail)
    : Exception(QStringLiteral("Загрузка прервана: ") + detail)
    , detail_(std::move(detail))
{
}

std::optional<QString> downloadLinkProblem(const QUrl &url)
{
    if (!url.isValid() || url.isRelative())
        return QStringLiteral("Ссылка не распознана: укажите полный адрес файла, начиная с https://.");
    if (!isWebScheme(url.scheme()))
        return QStringLiteral("Загружать модели можно только по ссылкам http:// и https://.");
    if (url.host().isEmpty())
        return QStringLiteral("В ссылке не указан сервер.");
    if (!url.userInfo().isEmpty())
        return QStringLiteral("Ссылка не должна содержать имя пользователя и пароль: ссылка сохраняется в "
                              "настройках открытым текстом.");
    return std::nullopt;
}

class ModelDownloadCore : public QObject {
public:
    explicit ModelDownloadCore(ModelDownloadOptions options)
        : options(options)
    {
        connectTimer.setSingleShot(true);
        connect(&connectTimer, &QTimer::timeout, this, [this] {
            failure = connectTimeoutMessage(this->options.connectTimeout);
            dropReply();
            waiter.wake();
        });
    }

    ModelDownloadOptions options;
    QNetworkAccessManager *manager = nullptr;
    QNetworkReply *reply = nullptr;
    QTimer connectTimer;
    EventWaiter waiter;
    QUrl currentUrl; // of the request running now
    int redirects = 0;
    bool headArrived = false;
    int status = 0;
    std::optional<qint64> contentLength;
    std::optional<QString> failure;
    bool closed = false;

    void start(const QUrl &url)
    {
        manager = new QNetworkAccessManager(this);
        request(url);
    }

    // One GET on the manager. Redirects come back as answers and are
    // followed here, each one checked first.
    void request(const QUrl &url)
    {
        currentUrl = url;
        QNetworkRequest request(url);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        reply = manager->get(request);
        reply->setReadBufferSize(options.readBufferSize);
        connect(reply, &QNetworkReply::metaDataChanged, this, &ModelDownloadCore::onActivity);
        connect(reply, &QNetworkReply::readyRead, this, &ModelDownloadCore::onActivity);
        connect(reply, &QNetworkReply::finished, this, &ModelDownloadCore::onActivity);
        // Connected once the request has gone out on the socket (plain HTTP)
        // or the TLS handshake is done.
        connect(reply, &QNetworkReply::requestSent, &connectTimer, qOverload<>(&QTimer::stop));
        connect(reply, &QNetworkReply::encrypted, &connectTimer, qOverload<>(&QTimer::stop));
        if (options.connectTimeout.count() > 0)
            connectTimer.start(options.connectTimeout);
    }

    // The reason a redirect to the target may not be followed; none when it
    // may.
    std::optional<QString> redirectProblem(const QUrl &target) const
    {
        if (!target.isValid() || !isWebScheme(target.scheme()) || target.host().isEmpty())
            return refusedRedirect(shownAddress(target));
        if (currentUrl.scheme().compare(u"https", Qt::CaseInsensitive) == 0
            && target.scheme().compare(u"http", Qt::CaseInsensitive) == 0)
            return QStringLiteral(
                       "Сервер перенаправляет загрузку с защищённого адреса (https) на незащищённый "
                       "(http): %1")
                .arg(shownAddress(target));
        if (redirects >= options.maxRedirects)
            return QStringLiteral("Слишком много перенаправлений по ссылке.");
        return std::nullopt;
    }

    void follow(const QUrl &target)
    {
        ++redirects;
        QNetworkReply *previous = std::exchange(reply, nullptr);
        previous->disconnect(this);
        previous->disconnect(&connectTimer);
        // Deleted once its signal has returned; deleting aborts it.
        previous->deleteLater();
        request(target);
    }

    void onActivity()
    {
        if (!headArrived && !failure) {
            const QVariant code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (code.isValid()) {
                const int value = code.toInt();
                const QByteArray location = reply->rawHeader("Location");
                const bool redirect = value == 301 || value == 302 || value == 303 || value == 305
                                      || value == 307 || value == 308;
                if (redirect && !location.isEmpty()) {
                    const QUrl target = currentUrl.resolved(QUrl::fromEncoded(location));
                    failure = redirectProblem(target);
                    if (!failure) {
                        follow(target);
                        return;
                    }
                } else {
                    takeHead(value);
                }
            }
        }
        if (headArrived || (reply != nullptr && reply->isFinished()))
            connectTimer.stop();
        waiter.wake();
    }

    void takeHead(int code)
    {
        headArrived = true;
        status = code;
        const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed();
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid()
            && (encoding.isEmpty() || encoding.compare("identity", Qt::CaseInsensitive) == 0))
            contentLength = length.toLongLong();
    }

    // Deleting a reply that has not finished aborts it and tears its
    // connection down. Never called from inside one of the reply's signals.
    void dropReply()
    {
        delete reply;
        reply = nullptr;
    }

    void close()
    {
        if (closed)
            return;
        closed = true;
        connectTimer.stop();
        dropReply();
        if (manager != nullptr) {
            manager->clearConnectionCache();
            manager->deleteLater();
            manager = nullptr;
        }
        waiter.wake();
    }

    void throwIfBroken() const
    {
        if (closed)
            throw Exception(QStringLiteral("Загрузка остановлена."));
        if (failure)
            throw Exception(*failure);
    }
};

ModelDownloadClient::ModelDownloadClient(ModelDownloadOptions options)
    : core_(new ModelDownloadCore(options))
{
}

ModelDownloadClient::~ModelDownloadClient()
{
    core_->close();
    core_->deleteLater();
}

void ModelDownloadClient::start(const QUrl &url)
{
    if (const auto problem = downloadLinkProblem(url))
        throw Exception(*problem);
    if (core_->reply != nullptr || core_->closed)
        throw Exception(QStringLiteral("Загрузка уже начата."));
    core_->start(url);
}

QCoro::Task<> ModelDownloadClient::waitForHead()
{
    ModelDownloadCore *core = core_;
    for (;;) {
        core->throwIfBroken();
        if (core->headArrived)
            co_return;
        if (core->reply->isFinished())
            throw Exception(QStringLiteral("Не удалось подключиться к серверу: ")
                            + core->reply->errorString());
        co_await core->waiter.wait();
    }
}

int ModelDownloadClient::status() const
{
    return core_->status;
}

std::optional<qint64> ModelDownloadClient::contentLength() const
{
    return core_->contentLength;
}

QUrl ModelDownloadClient::finalUrl() const
{
    return core_->currentUrl;
}

QCoro::Task<QByteArray> ModelDownloadClient::read()
{
    ModelDownloadCore *core = core_;
    for (;;) {
        core->throwIfBroken();
        QNetworkReply *reply = core->reply;
        if (reply->bytesAvailable() > 0)
            co_return reply->read(core->options.chunkSize);
        if (reply->isFinished()) {
            if (reply->error() != QNetworkReply::NoError)
                throw DownloadInterrupted(reply->errorString());
            co_return QByteArray();
        }
        co_await core->waiter.wait();
    }
}

void ModelDownloadClient::close()
{
    core_->close();
}

bool ModelDownloadClient::isClosed() const
{
    return core_->closed;
}

} // namespace nuv
