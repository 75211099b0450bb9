// client_backend.cpp - the client of the kernel daemon.
#include "client_backend.h"

namespace kx {

Backend* ClientBackendAcquire(int* error) {
    *error = KX_EUNREACHABLE;
    return nullptr;
}

}  // namespace kx
