// Placeholder until the WinHTTP client lands: no client, so every upstream call of the
// account proxy fails as unreachable.
#include "https-client.h"

namespace qs {

std::unique_ptr<HttpsClient> newHttpsClient(const ClientOptions&) { return nullptr; }

}  // namespace qs
