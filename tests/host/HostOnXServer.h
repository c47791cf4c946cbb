#pragma once

#include "PluginHost.h"
#include "XvfbSession.h"

#include <gtest/gtest.h>

namespace ql3::test
{
// A host whose editors open on the test process's own X server.
class HostOnXServer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // Lives until the process exits, after the framework has closed its X connection. The
        // screen has room for the editor at its largest size (2560 x 1440) and beyond.
        static XvfbSession session ("2720x1600x24");
        xvfb = &session;
    }

    void SetUp() override
    {
        ASSERT_TRUE (xvfb->isRunning()) << xvfb->error();
        ASSERT_TRUE (host.description().fileOrIdentifier.isNotEmpty()) << host.lastError();
    }

    static inline XvfbSession* xvfb = nullptr;
    PluginHost host;
};
} // namespace ql3::test
