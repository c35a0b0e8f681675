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

    TransferContext(ProgressHandler onProgress, std::function<bool()> isCancelled);

    void progress(qint64 bytes, std::optional<qint64> total) const;
    bool isCancelled() const;
    // Throws ModelTransferCancelled after a cancel.
    void throwIfCancelled() const;

    // The client of a running download, so that a cancel closes it at once;
    // none for a copy.
    void setClient(ModelDownloadClient *client) { client_ = client; }
    ModelDownloadClient *client() const { return client_; }

private:
    ProgressHandler onProgress_;
    std::function<bool()> isCancelled_;
    ModelDownloadClient *client_ = nullptr;
};

using TransferJob = std::function<QCoro::Task<>(std::shared_ptr<TransferContext>)>;

// Bytes one copy step reads and writes.
inline constexpr qint64 kCopyChunkSize = 4 << 20;

// Copies source to target through "<target>.part". The reads and writes of
// each chunk run on a pool thread, so a slow disk does not hold up the event
// loop. Fails when the source changes size while it is copied.
QCoro::Task<> copyModelTransfer(std::shared_ptr<TransferContext> context, QString source, QString target);

// Downloads the link to target through "<target>.part". Fails with "Сервер
// вернул код <status>." for any status but 200, for a body in a content
// coding, and with "Загрузка прервана: получено N байт …" when the body ends
// before its announced length or its chunks are cut off; only a complete
// body becomes the target.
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
    // "Осталось: 3 мин 05 с"; none without a total or a speed.
    std::optional<QString> timeLeftText() const;
    // Bytes per second since the dialog opened, 0 during its first half second.
    qint64 speed() const;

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

    QString title_;
    QString fileName_;
    TransferJob job_;
    Clock clock_;
    QElapsedTimer ownClock_;
    qint64 startedAt_ = 0;
    std::shared_ptr<TransferContext> context_;
    qint64 bytes_ = 0;
    std::optional<qint64> total_;
    std::optional<QString> error_;
    bool cancelled_ = false;
    bool started_ = false;
    bool running_ = false;
    bool done_ = false;
};

} // namespace nuv
