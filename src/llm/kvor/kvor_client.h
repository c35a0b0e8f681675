#pragma once

#include "kvor_types.h"

#include <QString>

namespace nuv {

// HTTP client of the cloud processing service.
class KvorClient {
public:
    explicit KvorClient(QString baseUrl);

    const QString &baseUrl() const { return baseUrl_; }

    // The text trimmed, with every trailing "/" removed; base URLs are
    // compared in this form.
    static QString normalizeBaseUrl(const QString &text);

    // A random version 4 UUID (RFC 4122 variant) from the system's
    // cryptographically secure random source, in lower-case hex groups.
    static QString newUuidV4();

private:
    QString baseUrl_;
};

} // namespace nuv
