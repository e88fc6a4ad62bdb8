#pragma once
// The Secret Service store with a chosen bound on each call (tests shorten it).

#include <chrono>
#include <memory>

#include "platform/credential_store.h"

namespace morvik::platform {

// How long one call may wait, an unlock prompt of a locked keyring included: long enough for a
// person to answer it.
inline constexpr std::chrono::milliseconds kSecretServiceCallBound = std::chrono::minutes(3);

// A call that has not ended within `call_bound` is cancelled and fails (Unavailable) with a text
// saying that no answer came and that a locked keyring should be unlocked.
std::unique_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds call_bound);

}  // namespace morvik::platform
