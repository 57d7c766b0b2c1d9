#include "net/identity_cache.h"

namespace brivane::net::detail {

IdentityCaches& GetIdentityCaches() {
    // Constructed on first use (thread-safe) and destroyed at exit, when the cached identity
    // keys wipe their secrets.
    static IdentityCaches caches;
    return caches;
}

}  // namespace brivane::net::detail
