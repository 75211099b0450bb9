// error_names.cpp - the short name of every kernel error number, for tools
// and language bindings that show an error to a person.
#pragma GCC visibility push(default)
#include "kxkernel.h"
#pragma GCC visibility pop

extern "C" const char* kx_error_name(int error_number) {
    switch (error_number) {
        case 0: return "no error";
        case KX_EUNREGISTERED: return "task not registered";
        case KX_ENOROOM: return "no room";
        case KX_EBADTAG: return "bad tag";
        case KX_ESTOP: return "stop requested";
        case KX_ENOMSG: return "no message";
        case KX_ENOTASK: return "no such task";
        case KX_EFULL: return "queue full";
        case KX_EUNREACHABLE: return "kernel not reachable";
        case KX_EBADARG: return "bad argument";
        case KX_ECUT: return "message cut";
        case KX_ETIMEOUT: return "timed out";
        case KX_EBUSY: return "change reader busy";
        default: return "unknown error";
    }
}
