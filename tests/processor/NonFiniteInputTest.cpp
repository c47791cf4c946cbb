// One non-finite input sample (NaN, +Inf, -Inf) may spoil its own block, never a later one:
// the filters, ramps and meters recover by the next block, in every mode.
#include "ProcessorFixture.h"

#include <limits>

using ql3::test::ProcessorTest;
namespace id = ql3::id;

// Fifteen combinations, five modes by three values, each run for eight blocks: 0 and 1 give the
// filters and meters a normal history, 2 carries the bad sample, 3 to 7 must come out finite.
TEST_F (ProcessorTest, NonFiniteInputNeverOutlivesItsBlock)
{
    using Source = Quillotron::MeteringService::MeterSource;
    const float bad[] { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                        -std::numeric_limits<float>::infinity() };
    struct Mode
    {
        const char* name;
        // Plain parameter values, as set takes them. No item is loaded in any mode; the bad sample
        // arrives on the host input even where source is 1.
        float lpf, source, metering;
    };
    const Mode modes[] {
        { "host, peak", 0, 0, 0 }, { "host, low-pass, RMS", 1, 0, 1 }, { "host, low-pass, momentary", 1, 0, 2 },
        { "playlist, low-pass, momentary", 1, 1, 2 }, { "playlist, peak", 0, 1, 0 },
    };
    for (const auto& mode : modes)
        for (const float sample : bad)
        {
            // A new processor each time, since state spoilt by one value would otherwise carry
            // over and fail the next combination too.
            p = std::make_unique<Quillotron3AudioProcessor>();
            prepare (48000.0, 512);
            set (id::LPF_ENABLED, mode.lpf);
            set (id::LPF_FREQ, 5000.0f);
            set (id::SOURCE_SELECT, mode.source);
            set (id::METERING_MODE, mode.metering);
            const auto trace = juce::String (mode.name) + ", " + juce::String (sample);

            juce::AudioBuffer<float> b (2, 512);
            for (int block = 0; block < 8; ++block)
            {
                // The phase runs on across blocks: block 1 starts at index 512, 35.84 rad, one
                // step after the last sample of block 0, so no jump at a block edge excites the
                // filters.
                for (int i = 0; i < 512; ++i)
                    for (int ch = 0; ch < 2; ++ch)
                        b.setSample (ch, i, 0.25f * std::sin ((float) (block * 512 + i) * 0.07f));
                if (block == 2)
                    b.setSample (0, 100, sample);
                process (b);
                if (block <= 2)
                    continue;
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < 512; ++i)
                        ASSERT_TRUE (std::isfinite (b.getSample (ch, i))) << trace << ", block " << block;
                for (auto source : { Source::Host, Source::Output })
                {
                    const auto& m = p->meteringService->getMeters (source);
                    ASSERT_TRUE (std::isfinite (m.rmsLevelLeft.load()) && std::isfinite (m.peakHold[0].load())) << trace;
                    ASSERT_TRUE (std::isfinite (m.momentaryProcessor->momentaryLoudness.load())) << trace;
                    // A peak hold could latch a huge yet finite value, which isfinite lets
                    // through. The sine peaks at 0.25, so 1.0 leaves room.
                    EXPECT_LE (m.peakHold[0].load(), 1.0f) << trace;
                }
            }
            // The host meter reads the sine again: about -12 dB of momentary loudness, not the floor.
            if (mode.metering == 2)
                EXPECT_GT (p->meteringService->getMeters (Source::Host).momentaryProcessor->momentaryLoudness.load(), -20.0f) << trace;
        }
}
