// Host sync on the library target: the 20 ms seek rule and silence outside the item.
#include "ProcessorFixture.h"

using ql3::test::ProcessorTest;
namespace id = ql3::id;

namespace
{
struct PlayHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setIsPlaying (playing);
        info.setTimeInSeconds (seconds);
        return info;
    }
    bool playing = true;
    double seconds = 0.0;
};
} // namespace

TEST_F (ProcessorTest, HostSyncSeeksOnlyBeyondTwentyMilliseconds)
{
    prepare (48000.0, 480);
    const auto f = makeFile ("long.m4a", 14.0, 441.0, 8000.0, 1);
    loadPlaylist ({ f }, 0);
    processSilence (480); // the first install completes
    PlayHead head;
    p->setPlayHead (&head);
    set (id::HOST_SYNC_ENABLED, 1.0f);
    auto source = p->audioEngine->getCurrentSource();
    ASSERT_NE (source, nullptr);

    struct Case
    {
        double sourceAt, hostAt, expectedAfter;
    };
    const Case cases[] { { 12.015, 12.0, 12.025 }, { 12.025, 12.0, 12.010 }, { 11.985, 12.0, 11.995 },
                         { 11.975, 12.0, 12.010 } };
    for (const auto& c : cases)
    {
        // Bring the source to sourceAt: one block with the host where the source is to start.
        head.seconds = c.sourceAt - 0.01;
        source->seek (c.sourceAt - 0.01);
        processSilence (480);
        ASSERT_NEAR (source->getCurrentPositionSec(), c.sourceAt, 1.0e-6);
        head.seconds = c.hostAt;
        processSilence (480); // 10 ms
        EXPECT_NEAR (source->getCurrentPositionSec(), c.expectedAfter, 1.0e-6)
            << "source " << c.sourceAt << ", host " << c.hostAt;
    }

    // Stopped, negative or past the end: the playlist is silent and does not move.
    set (id::SOURCE_SELECT, 1.0f);
    for (auto [playing, at] : { std::pair { false, 5.0 }, std::pair { true, -1.0 }, std::pair { true, 14.5 } })
    {
        head.playing = playing;
        head.seconds = at;
        processSilence (480);
        processSilence (480);
        const double before = source->getCurrentPositionSec();
        const auto out = processSilence (480);
        EXPECT_EQ (source->getCurrentPositionSec(), before) << playing << " at " << at;
        EXPECT_EQ (out.getMagnitude (0, 480), 0.0f) << playing << " at " << at;
    }
    p->setPlayHead (nullptr);
}
