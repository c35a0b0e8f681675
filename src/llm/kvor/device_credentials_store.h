#pragma once

#include "kvor_client.h"
#include "kvor_types.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

namespace nuv {

class SecretStore;

// The cloud device credentials in the per-user secure store, under
// "kvor.device_id" and "kvor.device_token". A call of the store that does
// not end within the time limit (kKvorCredentialsStoreTimeout) fails.
class DeviceCredentialsStore {
public:
    explicit DeviceCredentialsStore(SecretStore &secrets,
                                    std::chrono::milliseconds timeout = kKvorCredentialsStoreTimeout);

    // The stored credentials; none unless both entries are present and not
    // empty. Throws KvorException (storage) when the store cannot be read
    // or does not answer within the time limit.
    QCoro::Task<std::optional<KvorCredentials>> read();

    // Writes the id, then the token. Throws KvorException (storage) when the
    // store cannot be written or does not answer within the time limit; the
    // writes that were under way then may still end later.
    QCoro::Task<> save(KvorCredentials credentials);

private:
    SecretStore &secrets_;
    std::chrono::milliseconds timeout_;
};

} // namespace nuv
