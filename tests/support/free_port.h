#pragma once

// A local TCP port that was free a moment ago, for a server a test starts
// (or for a port where nothing must answer).
//
// It is taken below the ranges from which the system hands out ports on its
// own (Linux from 32768, Windows from 49152): a port from there, free when
// asked, can become the local end of any connection on the machine before
// the test's server binds it, and on a busy machine now and then did.

#include <QHostAddress>
#include <QRandomGenerator>
#include <QTcpServer>

namespace nuv::test {

inline quint16 freePort()
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        const auto port = quint16(QRandomGenerator::global()->bounded(20000, 32768));
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, port))
            return port;
    }
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace nuv::test
