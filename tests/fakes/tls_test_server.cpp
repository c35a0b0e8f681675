/*
 * Serves one fixed HTTPS answer on the loopback address, with certificate and key read from
 * fixture files. The Windows build starts the server as a separate process and learns its port
 * from a log file; the other build runs it inside the test program, so it answers only while that
 * program's event loop turns. Either way the state sits in Peer, and port 0 means that no server
 * is there, which is what available() tests.
 */
#include "fakes/tls_test_server.h"

#include "fakes/http_test_server.h"

#include <QFile>
#include <QSslKey>
#include <QSslServer>
#include <QTcpSocket>

#ifdef Q_OS_WIN
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#endif

#include <gtest/gtest.h>

namespace nuv::test {
namespace {

using namespace std::chrono_literals;

const QString kCertificateFile = QStringLiteral(NUV_TLS_FIXTURES "/tls_test_certificate.pem");
const QString kKeyFile = QStringLiteral(NUV_TLS_FIXTURES "/tls_test_key.pem");

// A file that does not open records a test failure without stopping the caller, which then gets
// empty bytes.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
    return file.readAll();
}

} // namespace

QSslCertificate tlsTestCertificate()
{
    QSslCertificate certificate(fileBytes(kCertificateFile));
    EXPECT_FALSE(certificate.isNull());
    return certificate;
}

#ifdef Q_OS_WIN
// The folder is the working directory of the server process. A port left at 0 goes with a reason,
// set on both failing paths of the constructor.
struct TlsTestServer::Peer {
    QTemporaryDir folder;
    quint16 port = 0;
    QString reason;
};

TlsTestServer::TlsTestServer(int connections)
    : peer_(std::make_unique<Peer>())
{
    // Wine shows the host's root folder as drive Z: by default, so these paths exist only where
    // the host's programs can be started.
    const QString shell = QStringLiteral("Z:/bin/sh");
    if (!QFileInfo::exists(shell) || !QFileInfo::exists(QStringLiteral("Z:/usr/bin/openssl"))) {
        peer_->reason =
            QStringLiteral("no TLS server: Schannel under wine cannot serve, and the host's openssl "
                           "program that serves in its place is not there");
        return;
    }
    // -HTTP answers with the whole reply kept in the requested file of the
    // working folder: a body of known length, so the exchange does not wait
    // for the close. The program picks its port and writes it into a file.
    QFile answer(peer_->folder.filePath(QStringLiteral("ok")));
    EXPECT_TRUE(answer.open(QIODevice::WriteOnly));
    answer.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    answer.close();
    // Port 0 lets the system choose a free port. Both paths go in through one arg() call, so a
    // percent sign in the first is not taken for the marker of the second.
    const QString command =
        QStringLiteral("exec /usr/bin/timeout 60 /usr/bin/openssl s_server -accept 127.0.0.1:0 -cert '%1' "
                       "-key '%2' -HTTP -naccept %3 >accept.log 2>&1")
            .arg(kCertificateFile, kKeyFile)
            .arg(connections);
    EXPECT_TRUE(QProcess::startDetached(shell, {QStringLiteral("-c"), command}, peer_->folder.path()));
    static const QRegularExpression accept(QStringLiteral("ACCEPT 127\\.0\\.0\\.1:(\\d+)"));
    QByteArray log;
    HttpTestServer::waitUntil(
        [&] {
            QFile file(peer_->folder.filePath(QStringLiteral("accept.log")));
            log = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            const QRegularExpressionMatch match = accept.match(QString::fromLatin1(log));
            if (match.hasMatch())
                peer_->port = match.captured(1).toUShort();
            return peer_->port != 0;
        },
        30s);
    EXPECT_NE(peer_->port, 0) << "openssl s_server did not listen: " << log.toStdString();
    if (peer_->port == 0)
        peer_->reason = QStringLiteral("openssl s_server did not listen");
}

quint16 TlsTestServer::port() const
{
    return peer_->port;
}
#else
struct TlsTestServer::Peer {
    QSslServer server;
};

// The number of connections is not needed here: the server ends with this object.
TlsTestServer::TlsTestServer(int)
    : peer_(std::make_unique<Peer>())
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(tlsTestCertificate());
    config.setPrivateKey(QSslKey(fileBytes(kKeyFile), QSsl::Rsa));
    peer_->server.setSslConfiguration(config);
    QSslServer &server = peer_->server;
    // The captured reference stays valid because the server lives in Peer on the heap and is
    // itself the sender. One signal may stand for several waiting sockets, hence the loop.
    QObject::connect(&server, &QTcpServer::pendingConnectionAvailable, [&server] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                if (socket->readAll().contains("\r\n\r\n"))
                    socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
            });
        }
    });
    EXPECT_TRUE(server.listen(QHostAddress::LocalHost));
}

quint16 TlsTestServer::port() const
{
    return peer_->server.isListening() ? peer_->server.serverPort() : 0;
}
#endif

// Defined here because unique_ptr can delete a Peer only where that type is complete.
TlsTestServer::~TlsTestServer() = default;

bool TlsTestServer::available() const
{
    return port() != 0;
}

QString TlsTestServer::unavailableReason() const
{
#ifdef Q_OS_WIN
    return peer_->reason;
#else
    return available() ? QString() : QStringLiteral("the TLS server does not listen");
#endif
}

QUrl TlsTestServer::url(const QString &host) const
{
    return QUrl(QStringLiteral("https://%1:%2/ok").arg(host).arg(port()));
}

} // namespace nuv::test
