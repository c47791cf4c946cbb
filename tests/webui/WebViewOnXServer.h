#pragma once

#include "XvfbSession.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace ql3::test
{
// Web views on the test process's own X server, with the built child process.
class WebViewOnXServer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The server outlives JUCE's connection to it: it goes when the process ends.
        xvfb = std::make_unique<XvfbSession>();
        setenv ("QUILLOTRON_WEBVIEW_CHILD", QL3_WEBVIEW_CHILD_PATH, 1);
    }

    void SetUp() override { ASSERT_TRUE (xvfb->isRunning()) << xvfb->error(); }

    static inline std::unique_ptr<XvfbSession> xvfb;
};
} // namespace ql3::test
