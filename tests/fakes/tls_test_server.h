#pragma once

// TlsTestServer: a TLS server on 127.0.0.1 for tests of the certificate
// checks of HTTPS clients (target nuv_fake_tls_server). Its certificate is
// self-signed, for the address 127.0.0.1 only (tls/make-tls-certificate), so
// a client trusts it only when the test adds tlsTestCertificate() to the
// trusted certificates, and only for that address. It answers a request for
// /ok with status 200 and the body "ok".
//
// On Linux the server is a QSslServer of the test program. Under wine the
// Schannel back-end of Qt cannot serve (wine's CertFindChainInStore is a
// stub, so Qt refuses the local certificate), so the server is the host's
// openssl program, which wine starts like any program: the client side, the
// one under test, is still Schannel. wine gives no handle to such a process,
// so it serves the number of connections given and then ends by itself (a
// time limit ends it otherwise). Windows itself has no such program:
// available() is false there, and the test skips with unavailableReason().

#include <QSslCertificate>
#include <QString>
#include <QUrl>

#include <memory>

namespace nuv::test {

QSslCertificate tlsTestCertificate();

class TlsTestServer {
public:
    // connections: how many connections the test makes, a refused handshake
    // included.
    explicit TlsTestServer(int connections);
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer &) = delete;
    TlsTestServer &operator=(const TlsTestServer &) = delete;

    bool available() const;
    QString unavailableReason() const;
    quint16 port() const;
    // https://<host>:<port>/ok
    QUrl url(const QString &host = QStringLiteral("127.0.0.1")) const;

private:
    struct Peer;
    std::unique_ptr<Peer> peer_;
};

} // namespace nuv::test
