#include "http/listener.h"

#include <gtest/gtest.h>

#include <cerrno>

TEST(AcceptErrors, OnlyAnUnusableListeningSocketIsFatal) {
    struct Case {
        int err;
        AcceptErrorAction action;
    } cases[] = {
        {ECONNABORTED, AcceptErrorAction::Retry},  // the client gave up before the accept
        {EINTR, AcceptErrorAction::Retry},
        {EHOSTUNREACH, AcceptErrorAction::Retry},  // a network error of the new connection
        {EMFILE, AcceptErrorAction::Pause},        // out of descriptors
        {ENOMEM, AcceptErrorAction::Pause},
        {EBADF, AcceptErrorAction::Fatal},  // the listening socket is gone
        {EINVAL, AcceptErrorAction::Fatal},
        {0, AcceptErrorAction::Fatal},  // anything not known to pass
        {12345, AcceptErrorAction::Fatal},
    };
    for (const auto& c : cases) EXPECT_EQ(classifyAcceptError(c.err), c.action) << c.err;
}
