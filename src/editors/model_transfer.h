#pragma once

// Model file transfers: a copy from disk and a download, both streamed chunk
// by chunk into "<target>.part", which becomes the target only once complete
// and is deleted (after being closed) on any failure or cancellation. A
// transfer runs in its own progress dialog; ModelTransfer is that dialog's
// state: progress, speed, time left, the error, cancellation.

#include "editors/model_download.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace nuv {

// The operator cancelled a transfer. Never shown.
class ModelTransferCancelled : public std::exception {
public:
    const char *what() const noexcept override { return "model transfer cancelled"; }
};

// The handle shared by a running transfer and its progress dialog.
class TransferContext {
public:
    using ProgressHandler = std::function<void(qint64 bytes, std::optional<qint64> total)>;

    // How long a cancelled or failed job waits for its file work to close
    // and delete the partial file before it ends. File work held up by a
    // file that does not answer (a FIFO, a share that went away) does so on
    // its own once the file lets go; the dialog does not wait for it.
    static constexpr std::chrono::milliseconds kCancelWait{500};

    TransferContext(ProgressHandler onProgress, std::function<bool()> isCancelled,
                    std::chrono::milliseconds cancelWait = kCancelWait);

    void progress(qint64 bytes, std::optional<qint64> total) const;
    bool isCancelled() const;
    // Throws ModelTransferCancelled after a cancel.
    void throwIfCancelled() const;
    std::chrono::milliseconds cancelWait() const { return cancelWait_; }

    // What a cancel does at once, once isCancelled answers true: closes the
    // client of a running download and wakes the job where it waits for its
    // file work.
    void interrupt() const;

    // The client of a running download, so that a cancel closes it at once;
    // none for a copy.
    void setClient(ModelDownloadClient *client) { client_ = client; }
    // Set by the job while it waits for its file work: wakes it.
    void setWaker(std::function<void()> waker) { waker_ = std::move(waker); }

private:
    ProgressHandler onProgress_;
    std::function<bool()> isCancelled_;
    std::chrono::milliseconds cancelWait_;
    ModelDownloadClient *client_ = nullptr;
    std::function<void()> waker_;
};

using TransferJob = std::function<QCoro::Task<>(std::shared_ptr<TransferContext>)>;

// Bytes one copy step reads and writes.
inline constexpr qint64 kCopyChunkSize = 4 << 20;

// Copies source to target through "<target>.part". All its file work (the
// source's size, opening, each chunk's read and write, closing, renaming or
// deleting the part) runs in order on a thread of the transfers' pool, so a
// file that does not answer never holds up the event loop, and a cancel
// answers at once. Fails when the source changes size while it is copied.
QCoro::Task<> copyModelTransfer(std::shared_ptr<TransferContext> context, QString source, QString target);

// Downloads the link to target through "<target>.part". The body is read on
// the event loop and written by the transfers' pool, in order, up to
// kWriteAhead bytes behind; opening, closing, renaming and deleting the part
// run there too. Fails with "Сервер
// вернул код <status>." for any status but 200, for a body in a content
// coding, and with "Загрузка прервана: получено N байт …" when the body ends
// before its announced length or its chunks are cut off; only a complete
// body becomes the target.
// Bytes of a download received and not yet written before reading waits
// for the disk.
inline constexpr qint64 kWriteAhead = 8 << 20;

QCoro::Task<> downloadModelTransfer(std::shared_ptr<TransferContext> context, QString target, QUrl url,
                                    ModelDownloadOptions options = {});

// The state of one transfer dialog. The dialog starts the job once it is
// shown (start), forwards "Отмена" (cancel) and, after an error, "Закрыть"
// (dismiss); it closes on finished.
class ModelTransfer : public QObject {
    Q_OBJECT

public:
    // Milliseconds on a steady clock; tests replace it.
    using Clock = std::function<qint64()>;

    ModelTransfer(QString title, QString fileName, TransferJob job, Clock clock = {},
                  QObject *parent = nullptr);
    ~ModelTransfer() override;

    const QString &title() const { return title_; }
    const QString &fileName() const { return fileName_; }
    qint64 bytes() const { return bytes_; }
    std::optional<qint64> total() const { return total_; }
    const std::optional<QString> &error() const { return error_; }
    bool cancelled() const { return cancelled_; }
    bool started() const { return started_; }
    bool running() const { return running_; }

    // The bar's fill from 0 to 1; none while the total is unknown.
    std::optional<double> fraction() const;
    // "12 МБ" or "12 МБ из 1,0 ГБ".
    QString sizeText() const;
    // "45%"; none without a total.
    std::optional<QString> percentText() const;
    // "Подключение…" before the first byte, else "Скорость: 12 МБ/с".
    QString speedText() const;
    // "Осталось: 3 мин 05 с" at the recent rate; none without a total, before
    // the rate is known, and while nothing arrives.
    std::optional<QString> timeLeftText() const;
    // Bytes per second since the dialog opened, 0 during its first half second.
    qint64 speed() const;
    // Bytes per second over about the last kRateWindowMs; 0 while it spans
    // half a second or less.
    qint64 recentSpeed() const;

    // The span of the recent rate, and the spacing of its samples.
    static constexpr qint64 kRateWindowMs = 5000;
    static constexpr qint64 kRateSampleMs = 250;
    // No time left is shown once nothing has arrived for this long.
    static constexpr qint64 kStalledMs = 2000;

    // Starts the job; once.
    void start();
    // "Отмена": stops the job; finished(false) follows once it has stopped.
    void cancel();
    // "Закрыть" after an error.
    void dismiss();

signals:
    void changed();
    // The dialog closes with the result: true only when the job completed.
    void finished(bool ok);

private:
    QCoro::Task<> run();
    qint64 elapsedMs() const;
    void takeProgress(qint64 bytes, std::optional<qint64> total);

    QString title_;
    QString fileName_;
    TransferJob job_;
    Clock clock_;
    QElapsedTimer ownClock_;
    qint64 startedAt_ = 0;
    std::shared_ptr<TransferContext> context_;
    qint64 bytes_ = 0;
    std::optional<qint64> total_;
    // (milliseconds, bytes) from start on, one per kRateSampleMs at most; the
    // first is the newest one at or before the recent rate's window.
    std::deque<std::pair<qint64, qint64>> samples_;
    qint64 lastArrivalMs_ = 0;
    std::optional<QString> error_;
    bool cancelled_ = false;
    bool started_ = false;
    bool running_ = false;
    bool done_ = false;
};

} // namespace nuv
