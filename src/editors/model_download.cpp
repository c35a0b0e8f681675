#include "editors/model_download.h"

#include "base/errors.h"
#include "llm/http_client.h"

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

bool isRedirectStatus(int status)
{
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
}

// The transport's own description of a failed exchange.
QString reasonOf(const HttpException &error)
{
    return error.detail().isEmpty() ? error.message() : error.detail();
}

// An exchange that brought no reply head, as one sentence ("… соединение не
// установлено за 20 с.").
QString connectFailure(const HttpException &error)
{
    QString text = QStringLiteral("Не удалось подключиться к серверу: ") + reasonOf(error);
    if (!text.endsWith(u'.'))
        text += u'.';
    return text;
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

std::optional<QString> downloadRedirectProblem(const QUrl &from, const QUrl &to)
{
    if (!to.isValid() || !isWebScheme(to.scheme()) || to.host().isEmpty() || !to.userInfo().isEmpty())
        return refusedRedirect(shownAddress(to));
    if (from.scheme().compare(u"https", Qt::CaseInsensitive) == 0
        && to.scheme().compare(u"http", Qt::CaseInsensitive) == 0)
        return QStringLiteral("Сервер перенаправляет загрузку с защищённого адреса (https) на незащищённый "
                              "(http): %1")
            .arg(shownAddress(to));
    return std::nullopt;
}

ModelDownloadClient::ModelDownloadClient(ModelDownloadOptions options)
    : options_(options)
{
}

// The HttpClient may go while its own exchange still winds down: its core
// lives on until the event loop deletes it.
ModelDownloadClient::~ModelDownloadClient()
{
    close();
}

void ModelDownloadClient::start(const QUrl &url)
{
    if (const auto problem = downloadLinkProblem(url))
        throw Exception(*problem);
    if (started_ || closed_)
        throw Exception(QStringLiteral("Загрузка уже начата."));
    started_ = true;
    send(url);
}

// One GET on a client of its own. Redirects come back as answers and are
// followed by waitForHead, each checked first.
void ModelDownloadClient::send(const QUrl &url)
{
    url_ = url;
    http_ = std::make_unique<HttpClient>();
    HttpRequest request;
    request.url = url;
    request.connectTimeout = options_.connectTimeout;
    request.followRedirects = false;
    // The file's own bytes: a coded body would not be the model.
    request.setHeader("Accept-Encoding", "identity");
    sending_.emplace(http_->send(std::move(request)));
}

QCoro::Task<> ModelDownloadClient::waitForHead()
{
    if (!started_)
        throw Exception(QStringLiteral("Загрузка не начата."));
    for (;;) {
        throwIfClosed();
        if (headArrived_)
            co_return;
        try {
            co_await std::move(*sending_);
        } catch (const HttpException &error) {
            throwIfClosed();
            throw Exception(connectFailure(error));
        }
        throwIfClosed();
        const int code = http_->status();
        const QByteArray location = http_->header("Location");
        if (!isRedirectStatus(code) || location.isEmpty()) {
            takeHead();
            co_return;
        }
        const QUrl target = url_.resolved(QUrl::fromEncoded(location));
        if (const auto problem = downloadRedirectProblem(url_, target))
            throw Exception(*problem);
        if (redirects_ >= options_.maxRedirects)
            throw Exception(QStringLiteral("Слишком много перенаправлений по ссылке."));
        ++redirects_;
        send(target);
    }
}

void ModelDownloadClient::takeHead()
{
    headArrived_ = true;
    status_ = http_->status();
    const QByteArray coding = http_->header("Content-Encoding").trimmed();
    if (coding.compare("identity", Qt::CaseInsensitive) != 0)
        contentEncoding_ = coding;
    // A transfer coding (chunked) frames the body instead of the length.
    if (http_->header("Transfer-Encoding").isEmpty()) {
        bool valid = false;
        const qint64 length = http_->header("Content-Length").trimmed().toLongLong(&valid);
        if (valid && length >= 0)
            contentLength_ = length;
    }
}

int ModelDownloadClient::status() const
{
    return status_;
}

std::optional<qint64> ModelDownloadClient::contentLength() const
{
    return contentLength_;
}

QByteArray ModelDownloadClient::contentEncoding() const
{
    return contentEncoding_;
}

QUrl ModelDownloadClient::finalUrl() const
{
    return url_;
}

QCoro::Task<QByteArray> ModelDownloadClient::read()
{
    throwIfClosed();
    if (!headArrived_)
        throw Exception(QStringLiteral("Ответ сервера ещё не получен."));
    try {
        QCoro::Task<QByteArray> reading = http_->read();
        QByteArray piece = co_await std::move(reading);
        co_return piece;
    } catch (const HttpException &error) {
        throwIfClosed();
        throw DownloadInterrupted(reasonOf(error));
    }
}

void ModelDownloadClient::close()
{
    if (closed_)
        return;
    closed_ = true;
    if (http_)
        http_->close();
}

bool ModelDownloadClient::isClosed() const
{
    return closed_;
}

void ModelDownloadClient::throwIfClosed() const
{
    if (closed_)
        throw Exception(QStringLiteral("Загрузка остановлена."));
}

} // namespace nuv
