#include "editors/model_transfer.h"

#include "base/errors.h"
#include "editors/settings_texts.h"
#include "workspace/workspace_text.h"

#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QPointer>
#include <QPromise>
#include <QThreadPool>

#include <QCoro/QCoroFuture>

#include <cmath>
#include <cstring>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <unistd.h>
#endif

namespace nuv {

TransferContext::TransferContext(ProgressHandler onProgress, std::function<bool()> isCancelled)
    : onProgress_(std::move(onProgress))
    , isCancelled_(std::move(isCancelled))
{
}

void TransferContext::progress(qint64 bytes, std::optional<qint64> total) const
{
    if (onProgress_)
        onProgress_(bytes, total);
}

bool TransferContext::isCancelled() const
{
    return isCancelled_ && isCancelled_();
}

void TransferContext::throwIfCancelled() const
{
    if (isCancelled())
        throw ModelTransferCancelled();
}

namespace {

// Runs work on a thread of the global pool; the future ends with its result.
template <typename Work> QFuture<std::invoke_result_t<Work>> runInPool(Work work)
{
    using Result = std::invoke_result_t<Work>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, work = std::move(work)]() mutable {
        promise->addResult(work());
        promise->finish();
    });
    return future;
}

// Closes the partial file, then deletes it; a failure to delete is ignored.
void discardPart(QFile &file, const QString &part)
{
    file.close();
    if (QFileInfo::exists(part) || QFileInfo(part).isSymLink())
        QFile::remove(part);
}

void renamePart(const QString &part, const QString &target)
{
    QFile file(part);
    if (!file.rename(target))
        throw FileSystemException(QStringLiteral("Не удалось переименовать загруженный файл"), part,
                                  file.errorString());
}

// The files of one copy and a buffer for its chunks; one step at a time runs
// on a pool thread while the coroutine waits.
struct CopyFiles {
    QFile source;
    QFile part;
    QByteArray buffer;
#ifdef Q_OS_LINUX
    // The kernel copies between the files without passing the bytes
    // through this process, until it says it cannot for these two.
    bool kernelCopy = true;
    bool kernelCopied = false;
#endif

    struct Step {
        qint64 bytes = 0; // 0: the end of the source
        std::optional<QString> readError;
        std::optional<QString> writeError;
    };

    Step step()
    {
        Step result;
#ifdef Q_OS_LINUX
        if (kernelCopy) {
            const ssize_t copied = ::copy_file_range(source.handle(), nullptr, part.handle(), nullptr,
                                                     size_t(kCopyChunkSize), 0);
            if (copied >= 0) {
                kernelCopied = true;
                result.bytes = copied;
                return result;
            }
            const int error = errno;
            const bool unsupported =
                error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
            if (!unsupported || kernelCopied) {
                result.writeError = QString::fromLocal8Bit(std::strerror(error));
                return result;
            }
            // Not for these files (another file system, a device, an old
            // kernel): nothing has moved yet, so the plain copy takes over.
            kernelCopy = false;
        }
#endif
        if (buffer.isEmpty())
            buffer.resize(kCopyChunkSize);
        const qint64 read = source.read(buffer.data(), buffer.size());
        if (read < 0) {
            result.readError = source.errorString();
            return result;
        }
        qint64 written = 0;
        while (written < read) {
            const qint64 n = part.write(buffer.constData() + written, read - written);
            if (n <= 0) {
                result.writeError = part.errorString();
                return result;
            }
            written += n;
        }
        result.bytes = read;
        return result;
    }
};

FileSystemException writeFailure(const QFile &file, const QString &path)
{
    return FileSystemException(QStringLiteral("Не удалось записать файл в папку моделей"), path,
                               file.errorString());
}

} // namespace

QCoro::Task<> copyModelTransfer(std::shared_ptr<TransferContext> context, QString source, QString target)
{
    const QString part = target + QStringLiteral(".part");
    auto files = std::make_shared<CopyFiles>();
    files->source.setFileName(source);
    files->part.setFileName(part);
    std::exception_ptr failure;
    try {
        const qint64 size = QFileInfo(source).size();
        if (!files->source.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            throw FileSystemException(QStringLiteral("Не удалось открыть выбранный файл"), source,
                                      files->source.errorString());
        if (!files->part.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            throw FileSystemException(QStringLiteral("Не удалось создать файл в папке моделей"), part,
                                      files->part.errorString());
        context->progress(0, size >= 0 ? std::optional(size) : std::nullopt);
        qint64 count = 0;
        for (;;) {
            context->throwIfCancelled();
            QFuture<CopyFiles::Step> pending = runInPool([files] { return files->step(); });
            const CopyFiles::Step step = co_await pending;
            if (step.readError)
                throw FileSystemException(QStringLiteral("Не удалось прочитать выбранный файл"), source,
                                          *step.readError);
            if (step.writeError)
                throw FileSystemException(QStringLiteral("Не удалось записать файл в папку моделей"), part,
                                          *step.writeError);
            if (step.bytes == 0)
                break;
            count += step.bytes;
            context->progress(count, size >= 0 ? std::optional(size) : std::nullopt);
        }
        if (size >= 0 && count != size)
            throw Exception(
                QStringLiteral("Выбранный файл изменился во время копирования. Повторите добавление."));
        if (!files->part.flush())
            throw writeFailure(files->part, part);
        files->part.close();
        if (files->part.error() != QFileDevice::NoError)
            throw writeFailure(files->part, part);
        files->source.close();
        context->throwIfCancelled();
        renamePart(part, target);
    } catch (...) {
        failure = std::current_exception();
    }
    files->source.close();
    discardPart(files->part, part);
    if (failure)
        std::rethrow_exception(failure);
}

QCoro::Task<> downloadModelTransfer(std::shared_ptr<TransferContext> context, QString target, QUrl url,
                                    ModelDownloadOptions options)
{
    const QString part = target + QStringLiteral(".part");
    ModelDownloadClient client(options);
    QFile file(part);
    context->setClient(&client);
    std::exception_ptr failure;
    try {
        client.start(url);
        context->throwIfCancelled();
        co_await client.waitForHead();
        if (client.status() != 200)
            throw Exception(QStringLiteral("Сервер вернул код %1.").arg(client.status()));
        // Asked for the file's own bytes; a coded body saved as it is would
        // not be the model.
        if (const QByteArray coding = client.contentEncoding(); !coding.isEmpty())
            throw Exception(QStringLiteral("Сервер прислал файл в сжатом виде (%1), а не сам файл модели.")
                                .arg(QString::fromLatin1(coding)));
        const std::optional<qint64> length = client.contentLength();
        const std::optional<qint64> total = length && *length >= 1 ? length : std::nullopt;
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            throw FileSystemException(QStringLiteral("Не удалось создать файл в папке моделей"), part,
                                      file.errorString());
        qint64 count = 0;
        // What was received, for a message about a body that stopped early.
        auto interrupted = [&count, &total](const QString &detail) {
            const QString received =
                total
                    ? QStringLiteral("получено %1 байт из %2").arg(formatTokens(count), formatTokens(*total))
                    : QStringLiteral("получено %1 байт").arg(formatTokens(count));
            return Exception(
                QStringLiteral("Загрузка прервана: %1 (%2). Файл модели не сохранён.").arg(received, detail));
        };
        context->progress(0, total);
        for (;;) {
            QByteArray chunk;
            try {
                chunk = co_await client.read();
            } catch (const DownloadInterrupted &error) {
                if (!context->isCancelled())
                    throw interrupted(error.detail());
                throw;
            }
            if (context->isCancelled()) {
                file.close();
                throw ModelTransferCancelled();
            }
            if (chunk.isEmpty())
                break;
            if (file.write(chunk) != chunk.size())
                throw writeFailure(file, part);
            count += chunk.size();
            context->progress(count, total);
        }
        // A connection that ends early without an error must not pass for a
        // whole file.
        if (total && count != *total)
            throw interrupted(QStringLiteral("сервер закрыл соединение раньше времени"));
        file.close();
        if (file.error() != QFileDevice::NoError)
            throw writeFailure(file, part);
        context->throwIfCancelled();
        renamePart(part, target);
    } catch (...) {
        failure = std::current_exception();
    }
    client.close();
    context->setClient(nullptr);
    discardPart(file, part);
    if (failure) {
        if (context->isCancelled())
            throw ModelTransferCancelled();
        std::rethrow_exception(failure);
    }
}

// ---------------------------------------------------------------------------

ModelTransfer::ModelTransfer(QString title, QString fileName, TransferJob job, Clock clock, QObject *parent)
    : QObject(parent)
    , title_(std::move(title))
    , fileName_(std::move(fileName))
    , job_(std::move(job))
    , clock_(std::move(clock))
{
    ownClock_.start();
    startedAt_ = clock_ ? clock_() : 0;
    QPointer<ModelTransfer> self(this);
    context_ = std::make_shared<TransferContext>(
        [self](qint64 bytes, std::optional<qint64> total) {
            if (!self)
                return;
            self->bytes_ = bytes;
            self->total_ = total && *total >= 0 ? total : std::nullopt;
            emit self->changed();
        },
        [self] { return !self || self->cancelled_; });
}

ModelTransfer::~ModelTransfer()
{
    // A job that outlives its dialog stops at its next step.
    cancelled_ = true;
    if (ModelDownloadClient *client = context_->client())
        client->close();
}

qint64 ModelTransfer::elapsedMs() const
{
    return clock_ ? clock_() - startedAt_ : ownClock_.elapsed();
}

std::optional<double> ModelTransfer::fraction() const
{
    if (!total_ || *total_ < 1)
        return std::nullopt;
    return std::clamp(static_cast<double>(bytes_) / static_cast<double>(*total_), 0.0, 1.0);
}

QString ModelTransfer::sizeText() const
{
    QString text = formatModelSize(bytes_);
    if (total_)
        text += QStringLiteral(" из ") + formatModelSize(*total_);
    return text;
}

std::optional<QString> ModelTransfer::percentText() const
{
    if (!total_ || *total_ <= 0)
        return std::nullopt;
    const double percent = static_cast<double>(bytes_) * 100.0 / static_cast<double>(*total_);
    return QString::number(std::llround(percent)) + u'%';
}

qint64 ModelTransfer::speed() const
{
    const double seconds = static_cast<double>(elapsedMs()) / 1000.0;
    if (seconds <= 0.5)
        return 0;
    return std::llround(static_cast<double>(bytes_) / seconds);
}

QString ModelTransfer::speedText() const
{
    if (bytes_ < 1)
        return QStringLiteral("Подключение…");
    return QStringLiteral("Скорость: ") + formatModelSize(speed()) + QStringLiteral("/с");
}

std::optional<QString> ModelTransfer::timeLeftText() const
{
    const qint64 perSecond = speed();
    if (!total_ || perSecond <= 0 || bytes_ >= *total_)
        return std::nullopt;
    const qint64 seconds = (*total_ - bytes_ + perSecond - 1) / perSecond;
    return QStringLiteral("Осталось: ") + formatTransferDuration(seconds);
}

void ModelTransfer::start()
{
    if (started_)
        return;
    started_ = true;
    running_ = true;
    run();
}

QCoro::Task<> ModelTransfer::run()
{
    QPointer<ModelTransfer> self(this);
    std::exception_ptr failure;
    try {
        QCoro::Task<> job = job_(context_);
        co_await std::move(job);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    running_ = false;
    done_ = true;
    if (!failure) {
        emit finished(true);
    } else if (cancelled_) {
        emit finished(false);
    } else {
        error_ = cleanError(failure);
        emit changed();
    }
}

void ModelTransfer::cancel()
{
    if (cancelled_ || error_)
        return;
    cancelled_ = true;
    if (!started_ || done_) {
        emit finished(false);
        return;
    }
    if (ModelDownloadClient *client = context_->client())
        client->close();
    emit changed();
}

void ModelTransfer::dismiss()
{
    if (error_)
        emit finished(false);
}

} // namespace nuv
