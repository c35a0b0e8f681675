// The download and copy jobs against the scripted HTTP server and real
// files, and the transfer dialog's state.

#include "editors/model_transfer.h"

#include "base/errors.h"
#include "workspace/workspace_text.h"

#include "fakes/http_test_server.h"
#include "support/await_task.h"
#include "support/qt_printers.h"
#include "support/unprivileged_run.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>

#include <QCoro/QCoroTimer>

#ifdef Q_OS_UNIX
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#endif
#ifdef Q_OS_LINUX
#include <sched.h>
#include <sys/mount.h>
#endif

namespace nuv {
namespace {

using namespace std::chrono_literals;
using test::awaitTask;
using test::HttpTestServer;
using test::ScriptedReply;

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(42);
    for (char &b : bytes)
        b = char(generator.bounded(256));
    return bytes;
}

// One run of a job: the progress it reported, and a cancel the test can pull.
struct JobRun {
    QList<std::pair<qint64, std::optional<qint64>>> progress;
    bool cancelled = false;
    std::function<void(qint64)> onBytes; // called after each report
    std::shared_ptr<TransferContext> context;

    JobRun() { setCancelWait(TransferContext::kCancelWait); }

    // How long a cancelled job waits for its file work to let go.
    void setCancelWait(std::chrono::milliseconds wait)
    {
        context = std::make_shared<TransferContext>(
            [this](qint64 bytes, std::optional<qint64> total) {
                progress.append({bytes, total});
                if (onBytes)
                    onBytes(bytes);
            },
            [this] { return cancelled; }, wait);
    }

    // "Отмена" of the dialog.
    void cancel()
    {
        cancelled = true;
        context->interrupt();
    }
};

// The user text of the job's failure; "cancelled" for a cancellation;
// empty when it succeeded.
QString outcomeOf(QCoro::Task<> job, std::chrono::milliseconds limit = test::kTaskLimit)
{
    try {
        awaitTask(std::move(job), limit);
    } catch (const ModelTransferCancelled &) {
        return QStringLiteral("cancelled");
    } catch (const std::exception &error) {
        return cleanError(error);
    }
    return {};
}

QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

#ifdef Q_OS_UNIX
// A FIFO: a file that does not answer, as a share that went away. Opening
// one end waits until the other end is opened, and reading waits for bytes
// while a writer has it open. The test opens the other end when it lets the
// waiting side go on. A safety net (rescue) does so after the task limit,
// so that a transfer that waits on the test's own thread fails the test
// instead of hanging it; rescued() tells.
class Fifo {
public:
    Fifo(QString path, std::function<void(const QByteArray &path)> rescue)
        : path_(QFile::encodeName(path))
    {
        created_ = ::mkfifo(path_.constData(), 0600) == 0;
        safety_ = std::thread([this, rescue = std::move(rescue)] {
            std::unique_lock lock(mutex_);
            if (released_.wait_for(lock, test::kTaskLimit, [this] { return done_; }))
                return;
            rescued_ = true;
            lock.unlock();
            rescue(path_);
        });
    }
    ~Fifo()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        released_.notify_all();
        safety_.join();
        closeEnd();
    }

    bool created() const { return created_; }
    bool rescued()
    {
        std::lock_guard lock(mutex_);
        return rescued_;
    }

    // Opens the end the transfer does not use without waiting: the reading
    // end at once, the writing end only while a reader has it open (or
    // waits to open it).
    bool openEnd(int mode)
    {
        closeEnd();
        end_ = ::open(path_.constData(), mode | O_NONBLOCK);
        return end_ >= 0;
    }
    bool write(const QByteArray &bytes)
    {
        return ::write(end_, bytes.constData(), bytes.size()) == bytes.size();
    }
    // Bytes written and not yet read.
    int unread() const
    {
        int count = -1;
        return ::ioctl(end_, FIONREAD, &count) == 0 ? count : -1;
    }
    void closeEnd()
    {
        if (end_ >= 0)
            ::close(end_);
        end_ = -1;
    }

private:
    QByteArray path_;
    bool created_ = false;
    int end_ = -1;
    std::mutex mutex_;
    std::condition_variable released_;
    bool done_ = false;
    bool rescued_ = false;
    std::thread safety_;
};
#endif

class DownloadJobTest : public ::testing::Test {
protected:
    QTemporaryDir folder;
    HttpTestServer server;
    JobRun run;
    ModelDownloadOptions options{.connectTimeout = 2s};

    QString target() const { return folder.filePath(QStringLiteral("model.gguf")); }
    QString part() const { return target() + QStringLiteral(".part"); }

    QString download(const QString &path, std::chrono::milliseconds limit = test::kTaskLimit)
    {
        return downloadUrl(server.url(path), limit);
    }
    QString downloadUrl(const QUrl &url, std::chrono::milliseconds limit = test::kTaskLimit)
    {
        return outcomeOf(downloadModelTransfer(run.context, target(), url, options), limit);
    }

    // Nothing of a failed or cancelled download is left in the folder.
    void expectNothingLeft() const
    {
        EXPECT_FALSE(QFileInfo::exists(target()));
        EXPECT_FALSE(QFileInfo::exists(part()));
        EXPECT_FALSE(QFileInfo(part()).isSymLink());
        EXPECT_TRUE(
            QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    }
};

TEST_F(DownloadJobTest, WholeBodiesBecomeTheTarget)
{
    const QByteArray body = randomBytes(300000);
    struct Case {
        const char *name;
        ScriptedReply reply;
        std::optional<qint64> total;
    };
    const QList<Case> cases = {
        {"with length", ScriptedReply::text(200, body, "application/octet-stream").splitEvery(70000),
         body.size()},
        {"chunked", ScriptedReply::text(200, body, "application/octet-stream").chunked().splitEvery(70000),
         std::nullopt},
        {"delimited by close", ScriptedReply::text(200, body, "application/octet-stream").closeDelimited(),
         std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run.progress.clear();
        QFile::remove(target());
        server.enqueue("GET", "/files/model.gguf", c.reply);

        EXPECT_EQ(download(QStringLiteral("/files/model.gguf?token=1")), QString());

        EXPECT_EQ(contentOf(target()), body);
        EXPECT_FALSE(QFileInfo::exists(part()));
        ASSERT_FALSE(run.progress.isEmpty());
        EXPECT_EQ(run.progress.first(), std::pair(qint64(0), c.total));
        EXPECT_EQ(run.progress.last(), std::pair(qint64(body.size()), c.total));
        EXPECT_TRUE(std::is_sorted(run.progress.begin(), run.progress.end()));
    }
}

TEST_F(DownloadJobTest, AnyStatusButOkFailsWithItsCode)
{
    for (int status : {404, 500, 204, 403}) {
        SCOPED_TRACE(status);
        server.enqueue("GET", "/model.gguf", ScriptedReply::text(status, "nope"));
        EXPECT_EQ(download(QStringLiteral("/model.gguf")),
                  QStringLiteral("Сервер вернул код %1.").arg(status));
        expectNothingLeft();
        EXPECT_TRUE(run.progress.isEmpty());
    }
}

TEST_F(DownloadJobTest, RedirectsAreFollowedWithinHttp)
{
    HttpTestServer mirror; // another origin
    const QByteArray body = randomBytes(5000);
    server.enqueue("GET", "/model.gguf",
                   ScriptedReply::text(301, "").withHeader("Location", "/moved/model.gguf"));
    server.enqueue("GET", "/moved/model.gguf",
                   ScriptedReply::text(302, "").withHeader("Location", mirror.urlText("/m.gguf").toUtf8()));
    mirror.enqueue("GET", "/m.gguf", ScriptedReply::text(200, body, "application/octet-stream"));

    EXPECT_EQ(download(QStringLiteral("/model.gguf")), QString());

    EXPECT_EQ(contentOf(target()), body);
    EXPECT_EQ(server.requests().size(), 2);
    EXPECT_EQ(mirror.requests().size(), 1);
}

TEST_F(DownloadJobTest, RedirectsThatLeaveHttpAreRefused)
{
    HttpTestServer mirror;
    const QByteArray withPassword =
        QStringLiteral("http://user:secret@127.0.0.1:%1/m.gguf").arg(mirror.port()).toUtf8();
    const QList<QByteArray> locations = {"file:///etc/passwd",  "ftp://127.0.0.1/model.gguf", "data:,GGUF",
                                         "javascript:alert(1)", "gopher://127.0.0.1:70/1",    withPassword};
    for (const QByteArray &location : locations) {
        SCOPED_TRACE(location.toStdString());
        server.enqueue("GET", "/model.gguf", ScriptedReply::text(302, "").withHeader("Location", location));

        const QString failure = download(QStringLiteral("/model.gguf"));

        EXPECT_TRUE(failure.startsWith("Ссылка перенаправляет на адрес, с которого нельзя загрузить модель"))
            << failure.toStdString();
        EXPECT_FALSE(failure.contains("secret")) << failure.toStdString();
        expectNothingLeft();
    }
    EXPECT_TRUE(mirror.requests().isEmpty());
}

TEST(DownloadRedirectTest, OnlyHttpTargetsWithoutCredentialsAndNoDowngrade)
{
    const QString refused =
        QStringLiteral("Ссылка перенаправляет на адрес, с которого нельзя загрузить модель: ");
    const QString downgrade = QStringLiteral(
        "Сервер перенаправляет загрузку с защищённого адреса (https) на незащищённый (http): ");
    struct Case {
        const char *from;
        const char *to;
        std::optional<QString> problem;
    };
    const QList<Case> cases = {
        {"http://a.example/m.gguf", "https://b.example/m.gguf?sig=1", std::nullopt},
        {"https://a.example/m.gguf", "https://cdn.example:8443/m.gguf", std::nullopt},
        {"http://a.example/m.gguf", "http://b.example/m.gguf", std::nullopt},
        {"https://a.example/m.gguf", "http://cdn.example/m.gguf?sig=1",
         downgrade + "http://cdn.example/m.gguf"},
        {"HTTPS://a.example/m.gguf", "HTTP://cdn.example/m.gguf", downgrade + "http://cdn.example/m.gguf"},
        {"http://a.example/m.gguf", "https://user:pw@b.example/m.gguf", refused + "https://b.example/m.gguf"},
        {"http://a.example/m.gguf", "ftp://b.example/m.gguf", refused + "ftp://b.example/m.gguf"},
        {"http://a.example/m.gguf", "http:///m.gguf", refused + "http:///m.gguf"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(downloadRedirectProblem(QUrl(c.from), QUrl(c.to)), c.problem);
    }
}

TEST_F(DownloadJobTest, EndlessRedirectsFail)
{
    options.maxRedirects = 3;
    server.setDefault("GET", "/loop.gguf", ScriptedReply::text(302, "").withHeader("Location", "/loop.gguf"));

    EXPECT_EQ(download(QStringLiteral("/loop.gguf")), "Слишком много перенаправлений по ссылке.");
    expectNothingLeft();
    EXPECT_LE(server.requests().size(), 5);
}

TEST_F(DownloadJobTest, LinksOutsideHttpAreNeverRequested)
{
    const QList<std::pair<QString, QString>> cases = {
        {"ftp://127.0.0.1/model.gguf", "Загружать модели можно только по ссылкам http:// и https://."},
        {"file:///tmp/model.gguf", "Загружать модели можно только по ссылкам http:// и https://."},
        {"model.gguf", "Ссылка не распознана: укажите полный адрес файла, начиная с https://."},
        {"http:///model.gguf", "В ссылке не указан сервер."},
    };
    for (const auto &[link, message] : cases) {
        SCOPED_TRACE(link.toStdString());
        EXPECT_EQ(downloadUrl(QUrl(link)), message);
        expectNothingLeft();
    }
    EXPECT_TRUE(server.requests().isEmpty());
}

TEST_F(DownloadJobTest, BodiesCutShortLeaveNoFile)
{
    const QByteArray body = randomBytes(200000);
    auto sent = std::make_shared<qint64>(0);
    // A generated body that announces 1 MB and stops after 300 kB.
    ScriptedReply endsEarly = ScriptedReply::text(200, {}, "application/octet-stream");
    endsEarly.generated(
        [sent]() -> QByteArray {
            if (*sent >= 300000)
                return {};
            *sent += 100000;
            return QByteArray(100000, 'x');
        },
        1000000);
    struct Case {
        const char *name;
        ScriptedReply reply;
        QString received;
    };
    const QList<Case> cases = {
        {"dropped with length", ScriptedReply::text(200, body, "application/octet-stream").dropAfter(50000),
         "получено 50 000 байт из 200 000"},
        {"dropped chunked",
         ScriptedReply::text(200, body, "application/octet-stream").chunked().dropAfter(50000),
         "получено 50 000 байт"},
        // Every data chunk arrived, the last (empty) one did not.
        {"chunked without its last chunk",
         ScriptedReply::text(200, body, "application/octet-stream").chunked().dropAfter(body.size()),
         "получено 200 000 байт"},
        {"closed before the announced length", endsEarly, "получено 300 000 байт из 1 000 000"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        server.enqueue("GET", "/model.gguf", c.reply);

        const QString failure = download(QStringLiteral("/model.gguf"));

        EXPECT_TRUE(failure.startsWith(QStringLiteral("Загрузка прервана: ") + c.received + " ("))
            << failure.toStdString();
        EXPECT_TRUE(failure.endsWith(QStringLiteral("). Файл модели не сохранён."))) << failure.toStdString();
        expectNothingLeft();
    }
}

// Connecting has its own limit; a server that takes the connection and is
// slow to send the reply does not run into it.
TEST_F(DownloadJobTest, OnlyConnectingHasATimeLimit)
{
    test::RefusingPort refusing;
    // Takes the TCP connection but never answers the TLS handshake.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost));
    options.connectTimeout = 50ms;
    struct Case {
        const char *name;
        QUrl url;
        QString failure; // its start
    };
    const QList<Case> cases = {
        {"refused", QUrl(refusing.urlText("/model.gguf")), "Не удалось подключиться к серверу: "},
        {"handshake never done",
         QUrl(QStringLiteral("https://127.0.0.1:%1/model.gguf").arg(silent.serverPort())),
         "Не удалось подключиться к серверу: соединение не установлено за 50 мс."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString failure = downloadUrl(c.url);
        EXPECT_TRUE(failure.startsWith(c.failure)) << failure.toStdString();
        EXPECT_TRUE(failure.endsWith(u'.')) << failure.toStdString();
        expectNothingLeft();
    }

    const QByteArray body = randomBytes(4000);
    server.enqueue(
        "GET", "/model.gguf",
        ScriptedReply::text(200, body, "application/octet-stream").splitEvery(1000).withPieceInterval(40ms));
    EXPECT_EQ(download(QStringLiteral("/model.gguf")), QString());
    EXPECT_EQ(contentOf(target()), body);
}

// The file's own bytes are asked for; a body in a content coding is not the
// model and is not saved.
TEST_F(DownloadJobTest, ACodedBodyIsNotSaved)
{
    server.enqueue("GET", "/model.gguf",
                   ScriptedReply::text(200, "\x1f\x8b compressed", "application/octet-stream")
                       .withHeader("Content-Encoding", "gzip"));

    EXPECT_EQ(download(QStringLiteral("/model.gguf")),
              "Сервер прислал файл в сжатом виде (gzip), а не сам файл модели.");
    expectNothingLeft();
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_EQ(server.requests().first().header("accept-encoding"), "identity");
}

TEST_F(DownloadJobTest, CancelStopsAStalledBodyAndClosesTheConnection)
{
    server.enqueue(
        "GET", "/model.gguf",
        ScriptedReply::text(200, randomBytes(100000), "application/octet-stream").stallAfter(20000));
    run.onBytes = [this](qint64 bytes) {
        if (bytes >= 20000)
            run.cancel();
    };

    EXPECT_EQ(download(QStringLiteral("/model.gguf")), "cancelled");

    expectNothingLeft();
    EXPECT_TRUE(server.waitForClientDisconnect(1));
}

TEST_F(DownloadJobTest, CancelWhileWaitingForTheHead)
{
    server.enqueue("GET", "/model.gguf", ScriptedReply::text(200, "x").stallHead());
    QCoro::Task<> job = downloadModelTransfer(run.context, target(), server.url("/model.gguf"), options);
    ASSERT_TRUE(server.waitForRequests(1));
    run.cancel();

    EXPECT_EQ(outcomeOf(std::move(job)), "cancelled");
    expectNothingLeft();
    EXPECT_TRUE(server.waitForClientDisconnect(1));
}

#ifdef Q_OS_UNIX
// A models folder that does not answer (the part is a FIFO that nobody
// reads, as a share that went away): the body arrives all the same, since
// the part is opened and written off the event loop; a cancel ends the job
// at once, and the part is closed and deleted once it lets go.
TEST_F(DownloadJobTest, APartThatDoesNotAnswerHoldsNothingUp)
{
    QTemporaryDir elsewhere;
    const QString sink = elsewhere.filePath(QStringLiteral("sink"));
    Fifo fifo(sink, [](const QByteArray &path) {
        // Reads it all, so that a download that writes on the test's own
        // thread ends.
        const int end = ::open(path.constData(), O_RDONLY);
        char buffer[65536];
        while (::read(end, buffer, sizeof buffer) > 0) {
        }
        ::close(end);
    });
    ASSERT_TRUE(fifo.created());
    ASSERT_TRUE(QFile::link(sink, part()));
    const QByteArray body = randomBytes(300000);
    server.enqueue("GET", "/model.gguf",
                   ScriptedReply::text(200, body, "application/octet-stream").splitEvery(50000));
    run.setCancelWait(10ms);

    QCoro::Task<> job = downloadModelTransfer(run.context, target(), server.url("/model.gguf"), options);
    ASSERT_TRUE(HttpTestServer::waitUntil(
        [&] { return !run.progress.isEmpty() && run.progress.last().first == body.size(); }));
    run.cancel();

    EXPECT_EQ(outcomeOf(std::move(job)), "cancelled");
    EXPECT_FALSE(fifo.rescued());
    EXPECT_TRUE(server.waitForClientDisconnect(1));
    // The part lets go: the file work closes it and deletes it.
    ASSERT_TRUE(fifo.openEnd(O_RDONLY));
    EXPECT_TRUE(HttpTestServer::waitUntil([&] { return !QFileInfo(part()).isSymLink(); }));
    expectNothingLeft();
}
#endif

TEST_F(DownloadJobTest, TwoGigabytesStreamToTheFile)
{
    constexpr qint64 kSize = qint64(2) << 30;
    constexpr qint64 kPiece = 1 << 20;
    auto sent = std::make_shared<qint64>(0);
    const QByteArray piece(kPiece, '\0');
    ScriptedReply reply = ScriptedReply::text(200, {}, "application/octet-stream");
    reply.generated(
        [sent, piece]() -> QByteArray {
            if (*sent >= kSize)
                return {};
            *sent += piece.size();
            return piece;
        },
        kSize);
    server.enqueue("GET", "/big.gguf", reply);
    qint64 reports = 0;
    run.onBytes = [&reports](qint64) { ++reports; };

    EXPECT_EQ(download(QStringLiteral("/big.gguf"), 300s), QString());

    EXPECT_EQ(QFileInfo(target()).size(), kSize);
    EXPECT_FALSE(QFileInfo::exists(part()));
    EXPECT_EQ(run.progress.last(), std::pair(kSize, std::optional(kSize)));
    // Streamed in pieces, never held whole: a report at least every MiB.
    EXPECT_GE(reports, kSize / kPiece);
    QFile::remove(target());
}

#ifdef Q_OS_LINUX
// A full disk, for real: the partial file is a link to /dev/full, which
// takes no byte.
TEST_F(DownloadJobTest, AFullDiskFailsAndLeavesNothing)
{
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), part()));
    server.enqueue("GET", "/model.gguf",
                   ScriptedReply::text(200, randomBytes(10000), "application/octet-stream"));

    const QString failure = download(QStringLiteral("/model.gguf"));

    EXPECT_TRUE(failure.startsWith("Не удалось записать файл в папку моделей")) << failure.toStdString();
    EXPECT_TRUE(failure.contains(QStringLiteral("(на диске нет места)"))) << failure.toStdString();
    expectNothingLeft();
    EXPECT_TRUE(QFileInfo::exists(QStringLiteral("/dev/full")));
}

// The models folder on a 1 MB file system; needs the right to mount, which
// only root has here.
TEST_F(DownloadJobTest, ASmallFileSystemFillsUpMidwayAndLeavesNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs needs root";
    // A mount namespace of this test process only, so nothing outlives it.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace here";
    const QString small = folder.filePath(QStringLiteral("small"));
    ASSERT_TRUE(QDir().mkpath(small));
    if (mount("tmpfs", small.toUtf8().constData(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    const QString smallTarget = QDir(small).filePath(QStringLiteral("model.gguf"));
    server.enqueue(
        "GET", "/model.gguf",
        ScriptedReply::text(200, randomBytes(3 << 20), "application/octet-stream").splitEvery(256 * 1024));

    const QString failure =
        outcomeOf(downloadModelTransfer(run.context, smallTarget, server.url("/model.gguf"), options));

    EXPECT_TRUE(failure.contains(QStringLiteral("(на диске нет места)"))) << failure.toStdString();
    EXPECT_TRUE(QDir(small).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
    EXPECT_GT(run.progress.size(), 1); // it had written a part before the space ran out
    umount(small.toUtf8().constData());
}
#endif

TEST_F(DownloadJobTest, AFolderThatCannotBeWrittenFailsClearly)
{
#ifdef Q_OS_UNIX
    if (test::runsAsRoot()) { // root writes into read-only folders
        test::runThisTestUnprivileged();
        return;
    }
#else
    GTEST_SKIP() << "folder permissions are ACLs on Windows, which QFile::setPermissions does not set";
#endif
    QFile::setPermissions(folder.path(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    server.enqueue("GET", "/model.gguf", ScriptedReply::text(200, "GGUF", "application/octet-stream"));

    const QString failure = download(QStringLiteral("/model.gguf"));

    QFile::setPermissions(folder.path(),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_TRUE(failure.startsWith("Не удалось создать файл в папке моделей")) << failure.toStdString();
    expectNothingLeft();
}

// ---------------------------------------------------------------------------

class CopyJobTest : public ::testing::Test {
protected:
    QTemporaryDir folder;
    JobRun run;

    QString source() const { return folder.filePath(QStringLiteral("source/model.gguf")); }
    QString target() const { return folder.filePath(QStringLiteral("models/model.gguf")); }
    QString part() const { return target() + QStringLiteral(".part"); }

    void SetUp() override
    {
        ASSERT_TRUE(QDir().mkpath(folder.filePath(QStringLiteral("source"))));
        ASSERT_TRUE(QDir().mkpath(folder.filePath(QStringLiteral("models"))));
    }

    void writeSource(const QByteArray &content) const
    {
        QFile file(source());
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
    }

    QString copy() { return outcomeOf(copyModelTransfer(run.context, source(), target())); }

    void expectNothingLeft() const
    {
        EXPECT_FALSE(QFileInfo::exists(target()));
        EXPECT_FALSE(QFileInfo::exists(part()));
        EXPECT_FALSE(QFileInfo(part()).isSymLink());
    }
};

TEST_F(CopyJobTest, CopiesInChunksAndRenamesAtTheEnd)
{
    const QByteArray content = randomBytes(kCopyChunkSize * 2 + 12345);
    writeSource(content);

    EXPECT_EQ(copy(), QString());

    EXPECT_EQ(contentOf(target()), content);
    EXPECT_FALSE(QFileInfo::exists(part()));
    EXPECT_EQ(contentOf(source()), content);
    const qint64 size = content.size();
    const QList<std::pair<qint64, std::optional<qint64>>> expected = {
        {0, size}, {kCopyChunkSize, size}, {kCopyChunkSize * 2, size}, {size, size}};
    EXPECT_EQ(run.progress, expected);
}

TEST_F(CopyJobTest, CancellingHalfWayLeavesNeitherTargetNorPart)
{
    writeSource(randomBytes(kCopyChunkSize * 3));
    run.onBytes = [this](qint64 bytes) {
        if (bytes > 0) {
            EXPECT_TRUE(QFileInfo::exists(part()));
            run.cancel();
        }
    };

    EXPECT_EQ(copy(), "cancelled");

    expectNothingLeft();
    EXPECT_TRUE(QFileInfo::exists(source()));
}

#ifdef Q_OS_UNIX
// A source that does not answer (a FIFO that nobody writes, as a share that
// went away), whether it waits in opening or in reading: a cancel ends the
// job at once, and the part is closed and deleted once the source lets go.
TEST_F(CopyJobTest, ASourceThatDoesNotAnswerIsCancelledAtOnce)
{
    run.setCancelWait(10ms);
    const auto writeAndClose = [](const QByteArray &path) { ::close(::open(path.constData(), O_WRONLY)); };
    {
        SCOPED_TRACE("waiting in opening");
        Fifo fifo(source(), writeAndClose);
        ASSERT_TRUE(fifo.created());
        QCoro::Task<> job = copyModelTransfer(run.context, source(), target());
        run.cancel();

        EXPECT_EQ(outcomeOf(std::move(job)), "cancelled");
        EXPECT_FALSE(fifo.rescued());
        fifo.openEnd(O_WRONLY); // lets an open that waits go on, if one does
        fifo.closeEnd();
        expectNothingLeft();
        QFile::remove(source());
    }
    {
        SCOPED_TRACE("waiting in reading");
        run.cancelled = false;
        run.progress.clear();
        Fifo fifo(source(), writeAndClose);
        ASSERT_TRUE(fifo.created());
        QCoro::Task<> job = copyModelTransfer(run.context, source(), target());
        // A few bytes come, then nothing while the writer keeps it open:
        // once they are read, the copy waits in reading for the rest of its
        // chunk, with its part open.
        ASSERT_TRUE(HttpTestServer::waitUntil([&] { return fifo.openEnd(O_WRONLY); }));
        ASSERT_TRUE(fifo.write(QByteArray(4096, 'm')));
        ASSERT_TRUE(HttpTestServer::waitUntil([&] { return fifo.unread() == 0; }));
        run.cancel();

        EXPECT_EQ(outcomeOf(std::move(job)), "cancelled");
        EXPECT_FALSE(fifo.rescued());
        EXPECT_TRUE(QFileInfo::exists(part()));
        fifo.closeEnd(); // the source lets go
        EXPECT_TRUE(HttpTestServer::waitUntil([&] { return !QFileInfo::exists(part()); }));
        expectNothingLeft();
    }
}
#endif

#ifdef Q_OS_UNIX
// A copy left waiting on its source after a cancel still holds its part; a
// later copy to the same target waits until it has let go of it, instead of
// writing into the same file.
TEST_F(CopyJobTest, ALaterCopyWaitsForThePartOfOneLeftWaiting)
{
    run.setCancelWait(10ms);
    const QString stuck = folder.filePath(QStringLiteral("source/stuck.gguf"));
    Fifo fifo(stuck, [](const QByteArray &path) { ::close(::open(path.constData(), O_WRONLY)); });
    ASSERT_TRUE(fifo.created());
    QCoro::Task<> first = copyModelTransfer(run.context, stuck, target());
    ASSERT_TRUE(HttpTestServer::waitUntil([&] { return fifo.openEnd(O_WRONLY); }));
    // Bytes that the first copy reads and writes once its source lets go.
    ASSERT_TRUE(fifo.write(QByteArray(4096, 'm')));
    ASSERT_TRUE(HttpTestServer::waitUntil([&] { return fifo.unread() == 0; }));
    run.cancel();
    EXPECT_EQ(outcomeOf(std::move(first)), "cancelled");
    EXPECT_TRUE(QFileInfo::exists(part()));

    const QByteArray content = randomBytes(100000);
    writeSource(content);
    JobRun second;
    QCoro::Task<> job = copyModelTransfer(second.context, source(), target());
    fifo.closeEnd(); // the first copy's source lets go

    EXPECT_EQ(outcomeOf(std::move(job)), QString());
    EXPECT_EQ(contentOf(target()), content);
    EXPECT_FALSE(QFileInfo::exists(part()));
    EXPECT_FALSE(fifo.rescued());
}
#endif

TEST_F(CopyJobTest, ASourceThatVanishedFailsClearly)
{
    const QString failure = copy();

    EXPECT_TRUE(failure.startsWith("Не удалось открыть выбранный файл")) << failure.toStdString();
    expectNothingLeft();
}

TEST_F(CopyJobTest, ASourceThatShrinksWhileCopiedFails)
{
    writeSource(randomBytes(kCopyChunkSize * 3));
    run.onBytes = [this](qint64 bytes) {
        if (bytes > 0)
            QFile(source()).resize(kCopyChunkSize + 10);
    };

    EXPECT_EQ(copy(), "Выбранный файл изменился во время копирования. Повторите добавление.");
    expectNothingLeft();
}

#ifdef Q_OS_LINUX
TEST_F(CopyJobTest, AFullDiskFailsAndLeavesNothing)
{
    writeSource(randomBytes(100000));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), part()));

    const QString failure = copy();

    EXPECT_TRUE(failure.startsWith("Не удалось записать файл в папку моделей")) << failure.toStdString();
    EXPECT_TRUE(failure.contains(QStringLiteral("(на диске нет места)"))) << failure.toStdString();
    expectNothingLeft();
}
#endif

TEST_F(CopyJobTest, AFolderThatCannotBeWrittenFailsClearly)
{
#ifdef Q_OS_UNIX
    if (test::runsAsRoot()) { // root writes into read-only folders
        test::runThisTestUnprivileged();
        return;
    }
#else
    GTEST_SKIP() << "folder permissions are ACLs on Windows, which QFile::setPermissions does not set";
#endif
    writeSource("GGUF");
    const QString models = folder.filePath(QStringLiteral("models"));
    QFile::setPermissions(models, QFileDevice::ReadOwner | QFileDevice::ExeOwner);

    const QString failure = copy();

    QFile::setPermissions(models, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_TRUE(failure.startsWith("Не удалось создать файл в папке моделей")) << failure.toStdString();
    expectNothingLeft();
}

// ---------------------------------------------------------------------------

QCoro::Task<> completedJob()
{
    co_return;
}

QCoro::Task<> failingJob()
{
    throw Exception(QStringLiteral("Диск отключён."));
    co_return;
}

// Runs until cancelled, looking every millisecond.
QCoro::Task<> jobUntilCancelled(std::shared_ptr<TransferContext> context)
{
    while (!context->isCancelled())
        co_await QCoro::sleepFor(1ms);
    context->throwIfCancelled();
}

TEST(ModelTransferTest, ProgressTexts)
{
    const qint64 mb = 1 << 20;
    struct Case {
        qint64 elapsedMs;
        qint64 bytes;
        std::optional<qint64> total;
        QString size;
        std::optional<QString> percent;
        QString speed;
        std::optional<QString> timeLeft;
        std::optional<double> fraction;
    };
    const QList<Case> cases = {
        {0, 0, std::nullopt, "0 МБ", std::nullopt, "Подключение…", std::nullopt, std::nullopt},
        {400, 5 * mb, 100 * mb, "5 МБ из 100 МБ", "5%", "Скорость: 0 МБ/с", std::nullopt, 0.05},
        {2000, 20 * mb, 100 * mb, "20 МБ из 100 МБ", "20%", "Скорость: 10 МБ/с", "Осталось: 8 с", 0.2},
        {2000, 20 * mb, std::nullopt, "20 МБ", std::nullopt, "Скорость: 10 МБ/с", std::nullopt, std::nullopt},
        {1000, 1, 200, "0 МБ из 0 МБ", "1%", "Скорость: 0 МБ/с", "Осталось: 3 мин 19 с", 0.005},
        {1000, 0, 0, "0 МБ из 0 МБ", std::nullopt, "Подключение…", std::nullopt, std::nullopt},
        {1000, 5, -1, "0 МБ", std::nullopt, "Скорость: 0 МБ/с", std::nullopt, std::nullopt},
        {10000, 3 * (qint64(1) << 30), 3 * (qint64(1) << 30), "3,0 ГБ из 3,0 ГБ", "100%",
         "Скорость: 307 МБ/с", std::nullopt, 1.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size.toStdString());
        qint64 now = 0;
        std::shared_ptr<TransferContext> context;
        ModelTransfer transfer(
            QStringLiteral("Загрузка модели"), QStringLiteral("m.gguf"),
            [&context](std::shared_ptr<TransferContext> given) {
                context = given;
                return completedJob();
            },
            [&now] { return now; });
        transfer.start();
        now = c.elapsedMs;
        context->progress(c.bytes, c.total);

        EXPECT_EQ(transfer.sizeText(), c.size);
        EXPECT_EQ(transfer.percentText(), c.percent);
        EXPECT_EQ(transfer.speedText(), c.speed);
        EXPECT_EQ(transfer.timeLeftText(), c.timeLeft);
        EXPECT_EQ(transfer.fraction(), c.fraction);
    }
}

// The time left follows the rate of the last seconds, not the average since
// the start, and shows no figure while nothing arrives.
TEST(ModelTransferTest, TimeLeftFollowsTheRecentRate)
{
    const qint64 mb = 1 << 20;
    qint64 now = 0;
    std::shared_ptr<TransferContext> context;
    ModelTransfer transfer(
        QStringLiteral("Загрузка модели"), QStringLiteral("m.gguf"),
        [&context](std::shared_ptr<TransferContext> given) {
            context = given;
            return completedJob();
        },
        [&now] { return now; });
    transfer.start();
    // 1 MB/s for 10 s, then 10 MB/s: a second a step.
    for (qint64 second = 1; second <= 15; ++second) {
        now = second * 1000;
        context->progress(second <= 10 ? second * mb : (10 + 10 * (second - 10)) * mb, 200 * mb);
        if (second == 1) {
            EXPECT_EQ(transfer.timeLeftText(), "Осталось: 3 мин 19 с");
        }
    }
    EXPECT_EQ(transfer.speedText(), "Скорость: 4 МБ/с");
    EXPECT_EQ(transfer.timeLeftText(), "Осталось: 14 с");

    // Nothing arrives.
    now = 16900;
    EXPECT_TRUE(transfer.timeLeftText().has_value());
    now = 17000;
    EXPECT_EQ(transfer.timeLeftText(), std::nullopt);
    now = 60000;
    EXPECT_EQ(transfer.timeLeftText(), std::nullopt);

    // It moves on at 2 MB/s: shown again at once, at that rate once it is
    // the last 5 s.
    for (qint64 second = 61; second <= 66; ++second) {
        now = second * 1000;
        context->progress((60 + 2 * (second - 60)) * mb, 200 * mb);
        EXPECT_TRUE(transfer.timeLeftText().has_value());
    }
    EXPECT_EQ(transfer.timeLeftText(), "Осталось: 1 мин 04 с");
}

TEST(ModelTransferTest, ClosesWithTheOutcomeOfItsJob)
{
    auto finishedWith = [](ModelTransfer &transfer) {
        auto result = std::make_shared<std::optional<bool>>();
        QObject::connect(&transfer, &ModelTransfer::finished, [result](bool ok) { *result = ok; });
        return result;
    };

    ModelTransfer done(QString(), QString(), [](std::shared_ptr<TransferContext>) { return completedJob(); });
    auto doneResult = finishedWith(done);
    done.start();
    ASSERT_TRUE(HttpTestServer::waitUntil([&] { return doneResult->has_value(); }));
    EXPECT_EQ(*doneResult, true);

    // A failure stays on screen, cleaned, until "Закрыть".
    ModelTransfer failed(QString(), QString(), [](std::shared_ptr<TransferContext>) { return failingJob(); });
    auto failedResult = finishedWith(failed);
    failed.start();
    ASSERT_TRUE(HttpTestServer::waitUntil([&] { return failed.error().has_value(); }));
    EXPECT_EQ(failed.error(), "Диск отключён.");
    EXPECT_FALSE(failedResult->has_value());
    failed.cancel(); // no effect once an error shows
    EXPECT_FALSE(failedResult->has_value());
    failed.dismiss();
    EXPECT_EQ(*failedResult, false);

    // "Отмена" closes once the job has stopped, without an error.
    ModelTransfer cancelled(QString(), QString(), jobUntilCancelled);
    auto cancelledResult = finishedWith(cancelled);
    cancelled.start();
    cancelled.cancel();
    EXPECT_FALSE(cancelledResult->has_value());
    ASSERT_TRUE(HttpTestServer::waitUntil([&] { return cancelledResult->has_value(); }));
    EXPECT_EQ(*cancelledResult, false);
    EXPECT_FALSE(cancelled.error().has_value());
}

} // namespace
} // namespace nuv
