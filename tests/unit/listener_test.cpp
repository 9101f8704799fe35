#include "http/listener.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(AcceptErrors, OnlyAnUnusableListeningSocketIsFatal) {
    for (int err :
         {EINTR, EAGAIN, ECONNABORTED, EPROTO, EPERM, ENOBUFS, ENOMEM, EMFILE, ENFILE, ENETDOWN,
          ENOPROTOOPT, EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH})
        EXPECT_TRUE(acceptErrorIsTransient(err)) << err;
    for (int err : {EBADF, EINVAL, ENOTSOCK, EFAULT})
        EXPECT_FALSE(acceptErrorIsTransient(err)) << err;
    for (int err : {EMFILE, ENFILE, ENOBUFS, ENOMEM})
        EXPECT_TRUE(acceptErrorNeedsPause(err)) << err;
    for (int err : {EINTR, ECONNABORTED, EPROTO}) EXPECT_FALSE(acceptErrorNeedsPause(err)) << err;
}
