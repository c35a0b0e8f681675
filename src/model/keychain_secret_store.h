#pragma once

#include "secret_store.h"

namespace nuv {

// Service name under which the application keeps its entries in the system
// credential store.
inline constexpr char kSecretStoreService[] = "NUV_vudozorad";

// The per-user system credential store (the Windows credential store, or the
// Secret Service through libsecret on Linux), reached with QtKeychain. Never
// falls back to plain-text storage. Needs a running event loop.
class KeychainSecretStore : public SecretStore {
public:
    explicit KeychainSecretStore(QString service = QString::fromLatin1(kSecretStoreService));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    QString service_;
};

} // namespace nuv
