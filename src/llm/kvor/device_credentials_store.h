#pragma once

#include "kvor_types.h"

#include <QCoro/QCoroTask>

#include <optional>

namespace nuv {

class SecretStore;

// The cloud device credentials in the per-user secure store, under
// "kvor.device_id" and "kvor.device_token".
class DeviceCredentialsStore {
public:
    explicit DeviceCredentialsStore(SecretStore &secrets);

    // The stored credentials; none unless both entries are present and not
    // empty. Throws KvorException (storage) when the store cannot be read.
    QCoro::Task<std::optional<KvorCredentials>> read();

    // Writes the id, then the token. Throws KvorException (storage) when the
    // store cannot be written.
    QCoro::Task<> save(KvorCredentials credentials);

private:
    SecretStore &secrets_;
};

} // namespace nuv
