#pragma once

// A local TCP port that was free a moment ago, for a server a test starts
// (or for a port where nothing must answer).

#include <QHostAddress>
#include <QTcpServer>

namespace nuv::test {

inline quint16 freePort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

} // namespace nuv::test
