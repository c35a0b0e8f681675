#include "editors/model_transfer.h"

#include "base/errors.h"
#include "base/event_waiter.h"
#include "editors/settings_texts.h"
#include "workspace/workspace_text.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QPointer>
#include <QSet>
#include <QThreadPool>
#include <QTimer>
#include <QWaitCondition>

#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>

#ifdef Q_OS_LINUX
#include <cerrno>
#include <unistd.h>
#endif

namespace nuv {

TransferContext::TransferContext(ProgressHandler onProgress, std::function<bool()> isCancelled,
                                 std::chrono::milliseconds cancelWait)
    : onProgress_(std::move(onProgress))
    , isCancelled_(std::move(isCancelled))
    , cancelWait_(cancelWait)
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

void TransferContext::interrupt() const
{
    if (client_)
        client_->close();
    if (waker_)
        waker_();
}

namespace {

// Threads of the transfers' pool at most; far more than transfers run at
// once (one), with room for those left waiting on a file after a cancel.
constexpr int kTransferThreads = 64;

// The pool of the transfers' file work. Such work may wait on a file that
// never answers (a FIFO nobody writes, a share that went away), where a
// cancel leaves it: so it has a pool of its own, apart from the file work
// that the program waits for at its end (base/background_work.h) and from Qt's
// global pool, which the application object waits for. Like the file
// work's pool, its threads never end while the program runs and it is never
// destroyed.
QThreadPool &transferPool()
{
    static QThreadPool *const pool = [] {
        auto *created = new QThreadPool;
        created->setExpiryTimeout(-1);
        created->setMaxThreadCount(kTransferThreads);
        return created;
    }();
    return *pool;
}

// The partial files that some transfer's file work holds open. A transfer
// left waiting on a file that does not answer keeps its ".part" until the
// file lets go; a later transfer to the same target waits for that part to
// be closed and deleted instead of writing into it.
struct HeldParts {
    QMutex mutex;
    QWaitCondition released;
    QSet<QString> paths;
};

HeldParts &heldParts()
{
    static HeldParts *const held = new HeldParts; // pool threads may use it up to the end
    return *held;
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

FileSystemException writeFailure(const QFile &file, const QString &path)
{
    return FileSystemException(QStringLiteral("Не удалось записать файл в папку моделей"), path,
                               file.errorString());
}

FileSystemException createFailure(const QFile &file, const QString &path)
{
    return FileSystemException(QStringLiteral("Не удалось создать файл в папке моделей"), path,
                               file.errorString());
}

// The file work of one transfer and its files. Its tasks run one after
// another in the order posted, on a thread of the transfers' pool; only they
// touch the files. The first failure is kept and the tasks after it, and
// after a stop, are skipped, except the last ones (postLast), which close
// and clean up. The job on the event loop is woken after every task.
class FileWork : public std::enable_shared_from_this<FileWork> {
public:
    QFile source;
    QFile part;
    QString partPath;
    QString target;
    std::optional<qint64> size; // of the copy's source
    QByteArray buffer;
    qint64 stepBytes = 0; // what the last copy step moved; 0 at the end of the source
    bool renamed = false; // the part has become the target
#ifdef Q_OS_LINUX
    // The kernel copies between the files without passing the bytes
    // through this process, until it says it cannot for these two.
    bool kernelCopy = true;
    bool kernelCopied = false;
#endif

    explicit FileWork(QString target)
        : partPath(target + QStringLiteral(".part"))
        , target(std::move(target))
    {
    }

    // Runs the task after the ones posted before it, unless the work has
    // failed or was stopped; bytes are counted in queued() until it has run.
    // Answers the task's number.
    quint64 post(std::function<void()> task, qint64 bytes = 0)
    {
        return enqueue(std::move(task), bytes, false);
    }
    // Runs the task after the ones posted before it in any case.
    quint64 postLast(std::function<void()> task)
    {
        return enqueue(std::move(task), 0, true);
    }

    bool hasRun(quint64 task) const
    {
        QMutexLocker locker(&mutex_);
        return ran_ >= task;
    }
    qint64 queued() const
    {
        QMutexLocker locker(&mutex_);
        return queued_;
    }
    std::exception_ptr failure() const
    {
        QMutexLocker locker(&mutex_);
        return failure_;
    }

    // Skips the tasks not yet run but the last ones, and ends a wait for a
    // part that another transfer holds.
    void stop()
    {
        stopped_ = true;
        HeldParts &held = heldParts();
        QMutexLocker locker(&held.mutex);
        held.released.wakeAll();
    }

    // Calls wake on the event loop of context after each task; once at a
    // time, until unwatch.
    void watch(QObject *context, std::function<void()> wake)
    {
        QMutexLocker locker(&mutex_);
        watcher_ = context;
        wake_ = std::move(wake);
    }
    void unwatch()
    {
        QMutexLocker locker(&mutex_);
        watcher_ = nullptr;
        wake_ = {};
    }

    // Takes the part for this work, waiting while the work of an earlier
    // transfer holds it; throws ModelTransferCancelled once stopped.
    void holdPart()
    {
        HeldParts &held = heldParts();
        QMutexLocker locker(&held.mutex);
        while (held.paths.contains(partPath)) {
            if (stopped_)
                throw ModelTransferCancelled();
            held.released.wait(&held.mutex);
        }
        if (stopped_)
            throw ModelTransferCancelled();
        held.paths.insert(partPath);
        holding_ = true;
    }

    // Takes the part (holdPart) and opens it empty for writing.
    void openPart()
    {
        holdPart();
        part.setFileName(partPath);
        if (!part.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered))
            throw createFailure(part, partPath);
    }

    // Closes the files, deletes the part when it is left (one this work
    // never opened too, unless another transfer's work holds it), and lets
    // it go.
    void closeAll()
    {
        source.close();
        HeldParts &held = heldParts();
        {
            QMutexLocker locker(&held.mutex);
            if (!holding_ && held.paths.contains(partPath))
                return;
            held.paths.insert(partPath);
            holding_ = true;
        }
        discardPart(part, partPath);
        QMutexLocker locker(&held.mutex);
        held.paths.remove(partPath);
        held.released.wakeAll();
        holding_ = false;
    }

    // Flushes and closes the part, then renames it to the target unless
    // the work was stopped.
    void completePart()
    {
        if (!part.flush())
            throw writeFailure(part, partPath);
        part.close();
        if (part.error() != QFileDevice::NoError)
            throw writeFailure(part, partPath);
        source.close();
        if (stopped_)
            throw ModelTransferCancelled();
        renamePart(partPath, target);
        renamed = true;
    }

    // One chunk of a copy: its bytes in stepBytes, 0 at the end.
    void copyStep()
    {
        stepBytes = 0;
#ifdef Q_OS_LINUX
        if (kernelCopy) {
            const ssize_t copied = ::copy_file_range(source.handle(), nullptr, part.handle(), nullptr,
                                                     size_t(kCopyChunkSize), 0);
            if (copied >= 0) {
                kernelCopied = true;
                stepBytes = copied;
                return;
            }
            const int error = errno;
            const bool unsupported =
                error == EXDEV || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == EPERM;
            if (!unsupported || kernelCopied)
                throw FileSystemException(QStringLiteral("Не удалось записать файл в папку моделей"),
                                          partPath, QString::fromLocal8Bit(std::strerror(error)));
            // Not for these files (another file system, a device, a FIFO, an
            // old kernel): nothing has moved yet, so the plain copy takes over.
            kernelCopy = false;
        }
#endif
        if (buffer.isEmpty())
            buffer.resize(kCopyChunkSize);
        const qint64 read = source.read(buffer.data(), buffer.size());
        if (read < 0)
            throw FileSystemException(QStringLiteral("Не удалось прочитать выбранный файл"),
                                      source.fileName(), source.errorString());
        writeAll(buffer.constData(), read);
        stepBytes = read;
    }

    void writeAll(const char *data, qint64 count)
    {
        qint64 written = 0;
        while (written < count) {
            const qint64 n = part.write(data + written, count - written);
            if (n <= 0)
                throw writeFailure(part, partPath);
            written += n;
        }
    }

private:
    struct Task {
        std::function<void()> run;
        qint64 bytes = 0;
        bool last = false;
    };

    quint64 enqueue(std::function<void()> run, qint64 bytes, bool last)
    {
        QMutexLocker locker(&mutex_);
        tasks_.push_back(Task{std::move(run), bytes, last});
        queued_ += bytes;
        const quint64 number = ++posted_;
        if (!running_) {
            running_ = true;
            transferPool().start([self = shared_from_this()] { self->runTasks(); });
        }
        return number;
    }

    // On the pool: runs the tasks until none is left.
    void runTasks()
    {
        QMutexLocker locker(&mutex_);
        while (!tasks_.empty()) {
            Task task = std::move(tasks_.front());
            tasks_.pop_front();
            const bool skip = !task.last && (failure_ || stopped_);
            locker.unlock();
            std::exception_ptr error;
            if (!skip) {
                try {
                    task.run();
                } catch (...) {
                    error = std::current_exception();
                }
            }
            const qint64 bytes = task.bytes;
            task = {}; // its piece is let go outside the lock
            locker.relock();
            if (error && !failure_)
                failure_ = error;
            queued_ -= bytes;
            ++ran_;
            tell();
        }
        running_ = false;
    }

    // With mutex_ held.
    void tell()
    {
        if (watcher_ == nullptr || told_)
            return;
        told_ = true;
        QMetaObject::invokeMethod(
            watcher_,
            [self = shared_from_this()] {
                std::function<void()> wake;
                {
                    QMutexLocker locker(&self->mutex_);
                    self->told_ = false;
                    wake = self->wake_;
                }
                if (wake)
                    wake();
            },
            Qt::QueuedConnection);
    }

    mutable QMutex mutex_;
    std::deque<Task> tasks_;
    bool running_ = false;
    quint64 posted_ = 0;
    quint64 ran_ = 0;
    qint64 queued_ = 0;
    std::exception_ptr failure_;
    std::atomic<bool> stopped_{false};
    QObject *watcher_ = nullptr;
    std::function<void()> wake_;
    bool told_ = false;
    bool holding_ = false; // touched by the tasks only
};

// The job's side of its file work, on the event loop: waits for tasks and
// wakes on a cancel.
class FileWorkWatch {
public:
    FileWorkWatch(std::shared_ptr<TransferContext> context, QString target)
        : work(std::make_shared<FileWork>(std::move(target)))
        , context_(std::move(context))
    {
        work->watch(waiter_.context(), waiter_.waker());
        context_->setWaker(waiter_.waker());
    }
    ~FileWorkWatch()
    {
        context_->setWaker({});
        work->unwatch();
    }
    FileWorkWatch(const FileWorkWatch &) = delete;
    FileWorkWatch &operator=(const FileWorkWatch &) = delete;

    std::shared_ptr<FileWork> work;

    // Waits until the task has run, then rethrows the work's failure.
    // Throws ModelTransferCancelled when the transfer is cancelled first.
    QCoro::Task<> wait(quint64 task)
    {
        while (!work->hasRun(task)) {
            context_->throwIfCancelled();
            co_await waiter_.wait();
        }
        if (std::exception_ptr failure = work->failure())
            std::rethrow_exception(failure);
    }

    // Waits until at most bytes are waiting to be written; rethrows the
    // work's failure, throws ModelTransferCancelled on a cancel.
    QCoro::Task<> waitForRoom(qint64 bytes)
    {
        for (;;) {
            if (std::exception_ptr failure = work->failure())
                std::rethrow_exception(failure);
            if (work->queued() <= bytes)
                co_return;
            context_->throwIfCancelled();
            co_await waiter_.wait();
        }
    }

    // The end of the work: the files are closed and a part left over is
    // deleted. After a failure or a cancel (stop) the tasks not yet run are
    // skipped. The end is waited for at most the context's cancel wait: work
    // held up by a file that does not answer ends on its own. Answers
    // whether the target had been completed.
    QCoro::Task<bool> end(bool stop)
    {
        if (stop)
            work->stop();
        const quint64 last = work->postLast([work = work] { work->closeAll(); });
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, waiter_.context(), waiter_.waker());
        deadline.start(context_->cancelWait());
        while (!work->hasRun(last) && deadline.isActive())
            co_await waiter_.wait();
        co_return work->hasRun(last) && work->renamed;
    }

private:
    std::shared_ptr<TransferContext> context_;
    EventWaiter waiter_;
};

} // namespace

QCoro::Task<> copyModelTransfer(std::shared_ptr<TransferContext> context, QString source, QString target)
{
    FileWorkWatch watch(context, target);
    const std::shared_ptr<FileWork> work = watch.work;
    std::exception_ptr failure;
    try {
        // Even the source's size and opening it may wait on a share that
        // went away, or on a FIFO that nobody writes.
        const quint64 opened = work->post([work, source] {
            const qint64 size = QFileInfo(source).size();
            work->size = size >= 0 ? std::optional(size) : std::nullopt;
            work->source.setFileName(source);
            if (!work->source.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
                throw FileSystemException(QStringLiteral("Не удалось открыть выбранный файл"), source,
                                          work->source.errorString());
            work->openPart();
        });
        QCoro::Task<> opening = watch.wait(opened);
        co_await std::move(opening);
        const std::optional<qint64> size = work->size;
        context->progress(0, size);
        qint64 count = 0;
        for (;;) {
            context->throwIfCancelled();
            const quint64 step = work->post([work] { work->copyStep(); });
            QCoro::Task<> stepping = watch.wait(step);
            co_await std::move(stepping);
            if (work->stepBytes == 0)
                break;
            count += work->stepBytes;
            context->progress(count, size);
        }
        if (size && count != *size)
            throw Exception(
                QStringLiteral("Выбранный файл изменился во время копирования. Повторите добавление."));
        context->throwIfCancelled();
        const quint64 completed = work->post([work] { work->completePart(); });
        QCoro::Task<> completing = watch.wait(completed);
        co_await std::move(completing);
    } catch (...) {
        failure = std::current_exception();
    }
    QCoro::Task<bool> ending = watch.end(failure != nullptr);
    const bool renamed = co_await std::move(ending);
    // A cancel that came after the target was complete changes nothing.
    if (failure && !renamed)
        std::rethrow_exception(failure);
}

QCoro::Task<> downloadModelTransfer(std::shared_ptr<TransferContext> context, QString target, QUrl url,
                                    ModelDownloadOptions options)
{
    ModelDownloadClient client(options);
    FileWorkWatch watch(context, target);
    const std::shared_ptr<FileWork> work = watch.work;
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
        // Opened by the file work while the body arrives; its failure shows
        // at the next piece.
        work->post([work] { work->openPart(); });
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
            context->throwIfCancelled();
            if (chunk.isEmpty())
                break;
            const qint64 size = chunk.size();
            work->post([work, chunk] { work->writeAll(chunk.constData(), chunk.size()); }, size);
            count += size;
            context->progress(count, total);
            // A disk slower than the network holds the reading up, so the
            // body never piles up in memory.
            QCoro::Task<> room = watch.waitForRoom(kWriteAhead);
            co_await std::move(room);
        }
        // A connection that ends early without an error must not pass for a
        // whole file.
        if (total && count != *total)
            throw interrupted(QStringLiteral("сервер закрыл соединение раньше времени"));
        client.close();
        const quint64 completed = work->post([work] { work->completePart(); });
        QCoro::Task<> completing = watch.wait(completed);
        co_await std::move(completing);
    } catch (...) {
        failure = std::current_exception();
    }
    client.close();
    context->setClient(nullptr);
    QCoro::Task<bool> ending = watch.end(failure != nullptr);
    const bool renamed = co_await std::move(ending);
    if (failure && !renamed) {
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
            self->takeProgress(bytes, total);
            emit self->changed();
        },
        [self] { return !self || self->cancelled_; });
}

ModelTransfer::~ModelTransfer()
{
    // A job that outlives its dialog stops at its next step.
    cancelled_ = true;
    context_->interrupt();
}

void ModelTransfer::takeProgress(qint64 bytes, std::optional<qint64> total)
{
    const qint64 now = elapsedMs();
    if (bytes > bytes_)
        lastArrivalMs_ = now;
    bytes_ = bytes;
    total_ = total && *total >= 0 ? total : std::nullopt;
    if (samples_.empty() || now - samples_.back().first >= kRateSampleMs)
        samples_.emplace_back(now, bytes);
    // The first sample stays the newest one at or before the window.
    while (samples_.size() > 1 && samples_[1].first <= now - kRateWindowMs)
        samples_.pop_front();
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

qint64 ModelTransfer::recentSpeed() const
{
    if (samples_.empty())
        return 0;
    const auto &[since, bytesThen] = samples_.front();
    const qint64 span = elapsedMs() - since;
    if (span <= 500)
        return 0;
    return std::llround(static_cast<double>(bytes_ - bytesThen) * 1000.0 / static_cast<double>(span));
}

std::optional<QString> ModelTransfer::timeLeftText() const
{
    if (!total_ || bytes_ >= *total_ || bytes_ < 1 || elapsedMs() - lastArrivalMs_ >= kStalledMs)
        return std::nullopt;
    const qint64 perSecond = recentSpeed();
    if (perSecond <= 0)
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
    samples_.assign(1, {elapsedMs(), bytes_});
    lastArrivalMs_ = elapsedMs();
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
    context_->interrupt();
    emit changed();
}

void ModelTransfer::dismiss()
{
    if (error_)
        emit finished(false);
}

} // namespace nuv
