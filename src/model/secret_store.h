#pragma once

#include "base/errors.h"

#include <QCoro/QCoroTask>
#include <QHash>
#include <QString>

#include <optional>

namespace nuv {

// The per-user secure key-value store cannot be read or written. The
// message says why, in Russian.
class SecretStoreException : public Exception {
public:
    using Exception::Exception;
};

// The message of a store that cannot be reached at all.
inline constexpr char16_t kSecretStoreUnavailable[] = u"Системное хранилище ключей недоступно.";

// Per-user secure key-value store (the system credential store). Holds the
// external provider's API key and the cloud device credentials.
class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The value under key; none when there is no entry. Throws
    // SecretStoreException when the store cannot be read.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;

    // Stores value under key (an empty value included). Throws
    // SecretStoreException when the store cannot be written.
    virtual QCoro::Task<> write(QString key, QString value) = 0;

    // Removes the entry; a missing entry is no error. Throws
    // SecretStoreException when the store cannot be written.
    virtual QCoro::Task<> remove(QString key) = 0;
};

// A store kept in memory, for tests; reads and writes can be made to fail.
class InMemorySecretStore : public SecretStore {
public:
    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

    void setFailReads(bool fail) { failReads_ = fail; }
    void setFailWrites(bool fail) { failWrites_ = fail; }
    // How often the store was asked, failures included.
    int reads() const { return reads_; }
    int writes() const { return writes_; }
    const QHash<QString, QString> &entries() const { return entries_; }
    QHash<QString, QString> &entries() { return entries_; }

private:
    QHash<QString, QString> entries_;
    bool failReads_ = false;
    bool failWrites_ = false;
    int reads_ = 0;
    int writes_ = 0;
};

} // namespace nuv
