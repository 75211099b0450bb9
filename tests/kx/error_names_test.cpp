// The short names of the kernel's error numbers (kx_error_name): every
// number of kxkernel.h has one.
#include <gtest/gtest.h>

#include "kxkernel.h"

namespace {

TEST(ErrorNames, EveryErrorNumberHasItsName) {
    const int numbers[] = {KX_EUNREGISTERED, KX_ENOROOM,  KX_EBADTAG,      KX_ESTOP,   KX_ENOMSG,
                           KX_ENOTASK,       KX_EFULL,    KX_EUNREACHABLE, KX_EBADARG, KX_ECUT,
                           KX_ETIMEOUT,      KX_EBUSY};
    for (int n : numbers) {
        SCOPED_TRACE(n);
        EXPECT_STRNE(kx_error_name(n), "unknown error");
    }
    EXPECT_STREQ(kx_error_name(KX_EFULL), "queue full");
    EXPECT_STREQ(kx_error_name(999), "unknown error");
}

}  // namespace
