/*
 * Pins down what reaches a callback registered with the single ErrorManager instance, and on which
 * thread. A report is handed to the current callback during the reportError call itself, which is
 * why the tests can check counts right after reporting without waiting. The instance is shared by
 * the whole process, and the lambdas capture locals of the test by reference. The fixture
 * therefore clears the callback after each test, so that a later report cannot reach variables
 * that no longer exist.
 */
#include <gtest/gtest.h>

#include <core/ErrorManager.h>

#include <thread>
#include <vector>

namespace
{
using Quillotron::ErrorCode;
using Quillotron::ErrorInfo;
using Quillotron::ErrorManager;
using Quillotron::ErrorSeverity;

struct ClearCallback : ::testing::Test
{
    // Runs even when an ASSERT_ macro has left the test body early.
    void TearDown() override { ErrorManager::getInstance().setErrorCallback ({}); }
};

TEST_F (ClearCallback, ReportCarriesItsFieldsStampAndSeverity)
{
    struct Case
    {
        ErrorCode code;
        const char* message;
        const char* details;
        const char* path;
    };
    const Case cases[] = {
        { ErrorCode::FileNotFound, "File not found", "", "/tmp/missing.wav" },
        { ErrorCode::PlaylistItemLoadFailed, "Failed to create audio reader", "no reader", "/tmp/x.m4a" },
        { ErrorCode::PlaylistItemLoadFailed, "Failed to load playlist item", "", "" },
    };

    std::vector<ErrorInfo> received;
    ErrorManager::getInstance().setErrorCallback ([&] (const ErrorInfo& e) { received.push_back (e); });

    // The exact stamp cannot be known, so two clock readings bracket the reports. Both bounds are
    // inclusive because everything may happen within one millisecond.
    const auto before = juce::Time::currentTimeMillis();
    for (const auto& c : cases)
        ErrorManager::getInstance().reportError (c.code, c.message, c.details, c.path);
    const auto after = juce::Time::currentTimeMillis();

    ASSERT_EQ (received.size(), std::size (cases));
    for (size_t i = 0; i < received.size(); ++i)
    {
        EXPECT_EQ (received[i].code, cases[i].code);
        // Fixes the numeric codes as well as the names: case 0 is FileNotFound, 1000, and the
        // other two are PlaylistItemLoadFailed, 3002. Renumbering the enum fails here.
        EXPECT_EQ ((int) received[i].code, i == 0 ? 1000 : 3002);
        EXPECT_EQ (received[i].severity, ErrorSeverity::Error);
        EXPECT_EQ ((int) received[i].severity, 2);
        EXPECT_EQ (received[i].message, cases[i].message);
        EXPECT_EQ (received[i].details, cases[i].details);
        EXPECT_EQ (received[i].filePath, cases[i].path);
        EXPECT_GE (received[i].timestamp, before);
        EXPECT_LE (received[i].timestamp, after);
    }
}

TEST_F (ClearCallback, WithoutCallbackReportsGoNowhereAndAreNotReplayed)
{
    ErrorManager::getInstance().setErrorCallback ({});
    ErrorManager::getInstance().reportError (ErrorCode::FileNotFound, "File not found", {}, "/a");

    int calls = 0;
    ErrorManager::getInstance().setErrorCallback ([&] (const ErrorInfo&) { ++calls; });
    EXPECT_EQ (calls, 0);

    ErrorManager::getInstance().reportError (ErrorCode::FileNotFound, "File not found", {}, "/a");
    ErrorManager::getInstance().reportError (ErrorCode::FileNotFound, "File not found", {}, "/a");
    EXPECT_EQ (calls, 2); // identical reports are not merged
}

TEST_F (ClearCallback, LastRegistrationWinsAndAnyClearRemovesIt)
{
    int first = 0, second = 0;
    auto& manager = ErrorManager::getInstance();
    manager.setErrorCallback ([&] (const ErrorInfo&) { ++first; });
    manager.setErrorCallback ([&] (const ErrorInfo&) { ++second; });
    manager.reportError (ErrorCode::FileNotFound, "File not found", {}, {});
    EXPECT_EQ (first, 0);
    EXPECT_EQ (second, 1);

    manager.setErrorCallback ({});
    manager.reportError (ErrorCode::FileNotFound, "File not found", {}, {});
    EXPECT_EQ (second, 1);
}

TEST_F (ClearCallback, CallbackMayReportAndReplaceItself)
{
    auto& manager = ErrorManager::getInstance();
    int calls = 0;
    // The "outer" report makes calls 1, and the nested "inner" report makes it 2 and clears the
    // callback while both invocations are still running. A manager that held a non-recursive lock
    // during the call would hang here. The second "outer" report then finds no callback, so the
    // count stays at 2.
    manager.setErrorCallback ([&] (const ErrorInfo& e)
    {
        ++calls;
        if (e.message == "outer")
            manager.reportError (ErrorCode::FileNotFound, "inner", {}, {});
        else
            manager.setErrorCallback ({});
    });

    manager.reportError (ErrorCode::FileNotFound, "outer", {}, {});
    EXPECT_EQ (calls, 2);
    manager.reportError (ErrorCode::FileNotFound, "outer", {}, {});
    EXPECT_EQ (calls, 2);
}

TEST_F (ClearCallback, ReportsFromManyThreadsReachTheCallbackOnTheirThreads)
{
    auto& manager = ErrorManager::getInstance();
    std::atomic<int> calls { 0 }, onReporter { 0 };
    const auto countCall = [&] (const ErrorInfo& e)
    {
        ++calls;
        // Each reporter sends its own thread id as the details, so equality shows that the
        // callback ran on the thread that reported.
        if (e.details == juce::String::toHexString ((juce::pointer_sized_int) juce::Thread::getCurrentThreadId()))
            ++onReporter;
    };
    manager.setErrorCallback (countCall);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back ([&]
        {
            const auto self = juce::String::toHexString ((juce::pointer_sized_int) juce::Thread::getCurrentThreadId());
            for (int i = 0; i < 200; ++i)
                manager.reportError (ErrorCode::PlaylistItemLoadFailed, "Failed to load playlist item", self, "/x");
        });
    // Replacing the callback while reports run must be safe.
    for (int i = 0; i < 50; ++i)
        manager.setErrorCallback (countCall);
    for (auto& t : threads)
        t.join();

    // 4 threads with 200 reports each give 800. The replacements swap in the same counting
    // function and never clear it, so no report may fall into a gap between two registrations.
    EXPECT_EQ (calls.load(), 800);
    EXPECT_EQ (onReporter.load(), 800);
}
} // namespace
