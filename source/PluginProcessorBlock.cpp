/*
 * Prepares the engine for a rate and block size, then turns each host block into a mix of the
 * host's input and the playlist source, with gains, a low-pass and meters. processBlock copies the
 * parameters into the engine once per block, settles whether the transport or the host's position
 * drives playback, and cuts the block into pieces for renderPiece. The pieces share the engine's
 * buffers and smoothers, so they run in order, one after another. Positions and levels leave
 * through atomics. Until prepareToPlay has stored a block size, processBlock gives silence.
 */
#include "PluginProcessor.h"

#include "audio/AudioEngine.h"
#include "audio/MeteringService.h"
#include "core/MessageThread.h"

#include <algorithm>
#include <cmath>
#include <utility>

using Quillotron::IPlaybackSource;
using Quillotron::MeteringService;

namespace
{
// -20 dB gives 0.1 and 0 dB gives 1. At -100 dB or below the result is exactly 0, so the bottom of
// the range is true silence; NaN fails the comparison and also gives 0.
float linearGain (float dB) noexcept
{
    return dB > -100.0f ? std::pow (10.0f, dB * 0.05f) : 0.0f;
}

// 0.5 gives about -6 dB, and 0.0005, about -66 dB, is raised to the floor of -60. Zero takes the
// floor directly, so the logarithm does not see it.
float levelDb (float x) noexcept
{
    return x > 0.0f ? juce::jmax (20.0f * std::log10 (x), -60.0f) : -60.0f;
}

// The cut-off given to the filters: whole hertz below 1 kHz, multiples of 100 Hz above,
// 0 for anything that is not a normal positive number.
float quantiseCutoff (float f) noexcept
{
    if (! std::isnormal (f) || f <= 0.0f)
        return 0.0f;
    if (f < 1000.0f)
        return std::floor (f);
    // 1234 Hz becomes 12.34 tenths of a kilohertz, rounds to 12 and returns 1200; 1250 rounds away
    // from zero to 1300.
    return (float) (std::round ((double) f / 1000.0 * 10.0) / 10.0 * 1000.0);
}

// The state-variable filter is only stable below half the sample rate.
float cutoffForRate (float quantised, double sampleRate) noexcept
{
    // At 44.1 kHz the limit is 21609 Hz, so a requested 22000 is lowered to that.
    return juce::jmin (quantised, (float) (sampleRate * 0.49));
}

// Calls body (i, value) for the n samples of a block with the smoother's value at each.
// Without a ramp running that value is the target at every sample; the loop then runs
// with the constant, which vectorises, and gives the same samples.
template <typename Smoothed, typename Body>
inline void forEachRampedValue (Smoothed& smoothed, int n, Body&& body) noexcept
{
    if (! smoothed.isSmoothing())
    {
        const auto value = smoothed.getTargetValue();
        for (int i = 0; i < n; ++i)
            body (i, value);
    }
    else
    {
        for (int i = 0; i < n; ++i)
            body (i, smoothed.getNextValue());
    }
}
} // namespace

//==============================================================================
void Quillotron3AudioProcessor::HostPosition::publish (double t, bool p) noexcept
{
    // A sequence lock for one writer: the counter is loaded and stored in separate steps, so two
    // threads publishing at once would break it. It is odd while the pair is being written and
    // even again afterwards; the release fence keeps the new values from being seen without the
    // odd count before them.
    const auto s = sequence.load (std::memory_order_relaxed);
    sequence.store (s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence (std::memory_order_release);
    time.store (t, std::memory_order_relaxed);
    playing.store (p, std::memory_order_relaxed);
    sequence.store (s + 2, std::memory_order_release);
}

// Returns a time and a playing flag that belong to the same publish. An odd count, or one that
// changed during the copy, means a write overlapped and the attempt is repeated. After 16 attempts
// it gives up instead of blocking; t and p may then hold a mixed pair, so a caller must not use
// them on false.
bool Quillotron3AudioProcessor::HostPosition::read (double& t, bool& p) const noexcept
{
    for (int attempt = 0; attempt < 16; ++attempt)
    {
        const auto before = sequence.load (std::memory_order_acquire);
        if ((before & 1u) != 0)
            continue;
        t = time.load (std::memory_order_relaxed);
        p = playing.load (std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_acquire);
        if (sequence.load (std::memory_order_relaxed) == before)
            return true;
    }
    return false;
}

//==============================================================================
void Quillotron3AudioProcessor::prepareToPlay (double sampleRate, int blockSize)
{
    if (sampleRate <= 0.0 || blockSize <= 0)
        return;

    {
        const Quillotron::messageThread::ModelAccess access; // installs on the message thread read the engine's rate
        auto& e = *audioEngine;
        e.prepareSlotsAndBuffers (sampleRate, blockSize);

        e.lowPass.prepare (sampleRate);
        e.lowPass.setCutoffFrequency (cutoffForRate (quantiseCutoff (e.lpfFrequency), sampleRate));

        // Ramp lengths are whole samples: 2 ms at 48 kHz is 96, and 3 ms at 44.1 kHz is 132.
        e.hostGainSmoothed.reset ((int) std::floor (0.002 * sampleRate));
        e.playlistGainSmoothed.reset ((int) std::floor (0.002 * sampleRate));
        e.sourceMixSmoothed.reset ((int) std::floor (0.003 * sampleRate));
        e.lpfWetSmoothed.reset ((int) std::floor (0.003 * sampleRate));
        e.hostGainSmoothed.setCurrentAndTargetValue (linearGain (e.hostGainDb));
        e.playlistGainSmoothed.setCurrentAndTargetValue (linearGain (e.playlistGainDb));
        e.sourceMixSmoothed.setCurrentAndTargetValue (e.playlistSelected != 0 ? 1.0f : 0.0f);
        e.lpfWetSmoothed.setCurrentAndTargetValue (e.lpfOn ? 1.0f : 0.0f);
        e.lpfWasOn = e.lpfOn;

        // The values set above come from the engine's last snapshot. This flag makes the first
        // piece jump to the parameters read by then, so playback does not start with an audible
        // ramp.
        e.rampsStartAtTarget = true;
        meteringService->prepareToPlay (sampleRate, blockSize);
        // The new rate and block size are both stored before reconvertForNewRate, because the load
        // it starts reads them. Going from 44.1 to 48 kHz reconverts; preparing again at the same
        // rate does not.
        const double previousRate = preparedSampleRate.exchange (sampleRate);
        preparedBlockSize.store (blockSize);
        if (previousRate > 0.0 && previousRate != sampleRate)
            reconvertForNewRate (sampleRate); // never converted on the audio thread
    }

    if (auto* mode = parameters.getParameter (ql3::id::METERING_MODE.getParamID()))
        mode->setValueNotifyingHost (mode->getValue());

    hostSyncCapableState.store (1);
}

void Quillotron3AudioProcessor::releaseResources() {}

void Quillotron3AudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;
    const int n = buffer.getNumSamples();

    // Output channels without a matching input may hold leftover data, so they are silenced before
    // any early return.
    for (int ch = getTotalNumInputChannels(); ch < buffer.getNumChannels(); ++ch)
        buffer.clear (ch, 0, n);

    const int prepared = preparedBlockSize.load (std::memory_order_acquire);
    if (n <= 0)
        return;
    if (prepared <= 0)
    {
        buffer.clear();
        return;
    }

    auto& e = *audioEngine;
    const Quillotron::AudioEngine::AudioBlock slots (e);

    // Offline (an export, a bounce): the block is what real-time playback gives when every read
    // is in time. It waits, bounded, for a pending load and for the streamed samples it plays.
    const bool offline = isNonRealtime();
    if (offline)
        installPendingLoadOffline();
    // The flag remembers that the last block was offline. The first real-time block afterwards
    // therefore still enters here, once, to turn waiting off in both sources; later real-time
    // blocks skip the loop.
    if (offline || std::exchange (waitedForReads, false))
    {
        for (auto* source : { slots.current(), slots.incoming() })
            if (source != nullptr)
                source->setWaitsForReads (offline);
        waitedForReads = offline;
    }

    // Snapshot.
    e.hostGainDb = raw[rawHostGain]->load();
    e.playlistGainDb = raw[rawPlaylistGain]->load();
    e.lpfOn = raw[rawLpfEnabled]->load() >= 0.5f;
    e.lpfFrequency = raw[rawLpfFreq]->load();
    e.meteringMode.store (juce::jlimit (0, 2, (int) std::lround (raw[rawMeteringMode]->load())));
    e.playlistSelected = std::lround (raw[rawSourceSelect]->load()) > 0 ? 1 : 0;
    const bool syncRequested = raw[rawHostSyncEnabled]->load() >= 0.5f;
    // A request for host sync overrides the plugin's own transport, even when the host then
    // supplies no position.
    e.playing = ! syncRequested
                && (raw[rawTransportPlaying]->load() >= 0.5f || transportManager->isPlaying());

    const auto* current = slots.current();
    // Loop points are kept in samples of the file, not of the host: 2 s in a 48 kHz file is 96000.
    // renderPiece divides by the file's rate to get seconds again.
    const double fileRate = current != nullptr ? current->getFileSampleRate() : e.sampleRate;
    e.loopEnabled = transportManager->isLoopEnabled();
    e.loopStartSamples = transportManager->getLoopStart() * fileRate;
    e.loopEndSamples = transportManager->getLoopEnd() * fileRate;

    const auto cutoff = cutoffForRate (quantiseCutoff (e.lpfFrequency), e.sampleRate);
    e.lowPass.setCutoffFrequency (cutoff);

    if (syncRequested)
    {
        juce::Optional<juce::AudioPlayHead::PositionInfo> position;
        if (auto* head = getPlayHead())
            position = head->getPosition();

        if (position.hasValue())
        {
            e.hostSyncActive = true;
            e.hostPlaying = position->getIsPlaying();
            e.hostTimeSec = position->getTimeInSeconds().orFallback (0.0);
            pendingHost.publish (e.hostTimeSec, e.hostPlaying);
            // Raised after publish, with release order, so a thread that sees the flag through an
            // acquire also sees the position.
            hostPositionPending.store (true, std::memory_order_release);
        }
        else
        {
            // With sync requested but no position, playing is already false, so renderPiece takes
            // the transport branch and the playlist stays silent.
            e.hostSyncActive = false;
            e.hostPlaying = false;
            e.hostTimeSec = 0.0;
            hostSyncNoPosition.store (true);
        }
    }
    else
    {
        e.hostSyncActive = false;
        e.hostPlaying = false;
        e.hostTimeSec = 0.0;
    }

    if (buffer.getNumChannels() < 2)
    {
        buffer.clear();
        return;
    }

    // A host may send more than it announced: render in pieces of the prepared size.
    const int pieceSize = juce::jmin (prepared, e.blockSize);
    // With a prepared size of 512, a block of 1200 is rendered as 512, 512 and 176. Each piece
    // refers to the host's own memory, so the output lands in place.
    for (int offset = 0; offset < n; offset += pieceSize)
    {
        const int len = juce::jmin (pieceSize, n - offset);
        juce::AudioBuffer<float> piece (buffer.getArrayOfWritePointers(), 2, offset, len);
        renderPiece (piece, len);
        // The host gives one position per block; later pieces need it moved on, or they would look
        // out of step with the source and cause a seek.
        if (e.hostSyncActive && e.hostPlaying)
            e.hostTimeSec += len / e.sampleRate;
    }

    for (int ch = 2; ch < buffer.getNumChannels(); ++ch)
        buffer.clear (ch, 0, n);

    const auto& out = meteringService->getMeters (MeteringService::MeterSource::Output);
    outputLevelDb[0].store (levelDb (out.rmsLevelLeft.load()));
    outputLevelDb[1].store (levelDb (out.rmsLevelRight.load()));
}

void Quillotron3AudioProcessor::renderCurrentSource (IPlaybackSource* cur, int n, bool loopOn)
{
    auto& e = *audioEngine;
    const double duration = cur->getDurationSec();
    const double before = cur->getCurrentPositionSec();
    cur->process (e.playlistBuffer, n);
    if (! loopOn && duration > 0.0)
    {
        const double after = cur->getCurrentPositionSec();
        // Fires on the crossing alone: the next call starts at or past the end, so the end is
        // reported once until the source moves back. A duration of zero or less reports nothing.
        if (before < duration && after >= duration && e.onEndReached)
            e.onEndReached();
    }
}

void Quillotron3AudioProcessor::renderPiece (juce::AudioBuffer<float>& buffer, int n)
{
    auto& e = *audioEngine;

    e.hostBuffer.clear();
    e.playlistBuffer.clear();
    // The output is written over the same buffer, so the input has to be copied out first.
    for (int ch = 0; ch < 2; ++ch)
        e.hostBuffer.copyFrom (ch, 0, buffer, ch, 0, n);

    const Quillotron::AudioEngine::AudioBlock slots (e); // part of processBlock's
    auto* const cur = slots.current();
    bool rendered = false;
    if (cur != nullptr)
    {
        if (e.hostSyncActive)
        {
            cur->setLoop (0.0, 0.0, false);
            const double duration = cur->getDurationSec();
            // Negative host time, as in a pre-roll, is silent. A source without a positive
            // duration has no upper limit.
            const bool inRange = e.hostTimeSec >= 0.0 && (duration <= 0.0 || e.hostTimeSec < duration);
            if (inRange && e.hostPlaying)
            {
                // Differences up to 20 ms are left alone: 10.015 s against 10 s plays on, 10.05 s
                // seeks.
                if (std::abs (e.hostTimeSec - cur->getCurrentPositionSec()) > 0.02)
                    cur->seek (e.hostTimeSec);
                renderCurrentSource (cur, n, false);
                rendered = true;
            }
        }
        else
        {
            const double fr = cur->getFileSampleRate();
            const double startSec = fr > 0.0 ? e.loopStartSamples / fr : 0.0;
            const double endSec = fr > 0.0 ? e.loopEndSamples / fr : 0.0;
            cur->setLoop (startSec, endSec, e.loopEnabled);
            if (e.playing)
            {
                renderCurrentSource (cur, n, e.loopEnabled);
                rendered = true;
            }
        }
    }

    e.processCrossfade (cur, n, rendered);
    // A swap completes while the transport stands still, but the incoming item stays unheard.
    if (! rendered)
        e.playlistBuffer.clear();

    e.hostGainSmoothed.setTargetValue (linearGain (e.hostGainDb));
    e.playlistGainSmoothed.setTargetValue (linearGain (e.playlistGainDb));
    e.sourceMixSmoothed.setTargetValue (e.playlistSelected != 0 ? 1.0f : 0.0f);
    e.lpfWetSmoothed.setTargetValue (e.lpfOn ? 1.0f : 0.0f);
    if (std::exchange (e.rampsStartAtTarget, false))
    {
        for (auto* ramp : { &e.hostGainSmoothed, &e.playlistGainSmoothed, &e.sourceMixSmoothed, &e.lpfWetSmoothed })
            ramp->setCurrentAndTargetValue (ramp->getTargetValue());
        e.lpfWasOn = e.lpfOn;
    }
    // Clears what the filter kept from its last use, which would otherwise sound when it is
    // switched on again.
    if (e.lpfOn && ! e.lpfWasOn)
        e.lowPass.reset();
    e.lpfWasOn = e.lpfOn;

    auto* h0 = e.hostBuffer.getWritePointer (0);
    auto* h1 = e.hostBuffer.getWritePointer (1);
    auto* p0 = e.playlistBuffer.getWritePointer (0);
    auto* p1 = e.playlistBuffer.getWritePointer (1);
    forEachRampedValue (e.hostGainSmoothed, n, [=] (int i, float g) {
        h0[i] *= g;
        h1[i] *= g;
    });
    forEachRampedValue (e.playlistGainSmoothed, n, [=] (int i, float g) {
        p0[i] *= g;
        p1[i] *= g;
    });

    // Metered after the gains but before the source mix, so both inputs show a level whichever one
    // is heard.
    for (int ch = 0; ch < 2; ++ch)
    {
        e.meterHostBuffer.copyFrom (ch, 0, e.hostBuffer, ch, 0, n);
        e.meterPlaylistBuffer.copyFrom (ch, 0, e.playlistBuffer, ch, 0, n);
    }

    auto* o0 = buffer.getWritePointer (0);
    auto* o1 = buffer.getWritePointer (1);
    // Exact comparison works here because the targets are set to the literals 0 and 1.
    if (! e.sourceMixSmoothed.isSmoothing() && (e.sourceMixSmoothed.getTargetValue() == 0.0f || e.sourceMixSmoothed.getTargetValue() == 1.0f))
    {
        // One source alone: the other's samples (non-finite ones too) do not reach the output.
        const bool playlistOnly = e.sourceMixSmoothed.getTargetValue() == 1.0f;
        std::copy (playlistOnly ? p0 : h0, (playlistOnly ? p0 : h0) + n, o0);
        std::copy (playlistOnly ? p1 : h1, (playlistOnly ? p1 : h1) + n, o1);
    }
    else
    {
        forEachRampedValue (e.sourceMixSmoothed, n, [=] (int i, float m) {
            o0[i] = h0[i] * (1.0f - m) + p0[i] * m;
            o1[i] = h1[i] * (1.0f - m) + p1[i] * m;
        });
    }

    // After switching off, the filter keeps running until the wet ramp has reached zero, so the
    // change fades instead of clicking.
    if (e.lpfOn || e.lpfWetSmoothed.isSmoothing())
    {
        auto* w0 = e.lpfWetBuffer.getWritePointer (0);
        auto* w1 = e.lpfWetBuffer.getWritePointer (1);
        // A non-finite input leaves the filter's state non-finite: it resets itself, so that it
        // does not outlive this block.
        e.lowPass.process (o0, o1, w0, w1, n);
        forEachRampedValue (e.lpfWetSmoothed, n, [=] (int i, float w) {
            o0[i] = o0[i] * (1.0f - w) + w0[i] * w;
            o1[i] = o1[i] * (1.0f - w) + w1[i] * w;
        });
    }

    if (e.onPosition)
    {
        // Aims at about 20 notifications a second: pieces of 512 at 48 kHz give 4.69, rounded to
        // every 5th piece. Very long pieces would round to 0, hence the minimum of 1.
        const int due = juce::jmax (1, (int) std::lround (e.sampleRate / (n * 20.0)));
        // Taking the request clears it, so a reset is announced once, and even with no source
        // loaded.
        if (e.positionResetRequested.exchange (false))
        {
            e.lastNotifiedPosition = 0.0;
            e.onPosition (0.0);
            e.positionUpdateCounter = 0;
        }
        else if (const auto* now = slots.current())
        {
            if (e.sourceLoading.load())
                e.lastNotifiedPosition = 0.0;
            else if (++e.positionUpdateCounter >= due)
            {
                e.positionUpdateCounter = 0;
                const double p = now->getCurrentPositionSec();
                // A source standing still, or moved by 10 ms or less, sends nothing.
                if (std::abs (p - e.lastNotifiedPosition) > 0.01)
                {
                    e.lastNotifiedPosition = p;
                    e.onPosition (p);
                }
            }
        }
    }

    meteringService->processBlock (e.meterHostBuffer, e.meterPlaylistBuffer, buffer, n);
}
