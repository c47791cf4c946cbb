/*
 * Plays a decoded file held in memory, resampled to the host rate by linear interpolation. Seeks,
 * loop changes and swaps only leave values behind for process(), which takes them up in the next
 * block, so the play position moves there alone. Each block is first rendered without gains; the
 * loop-wrap ramps, then the seek and swap fades, are applied over it, and the tail of a seek is
 * mixed in last. predictedWrap and recoveryIndex carry an unfinished ramp from one block to the
 * next. prepare() sets the fade lengths and the host rate that all of this is counted in.
 */
#include "InMemoryPlaybackSource.h"

#include "SourceFades.h"

#include <cmath>
#include <cstring>

namespace Quillotron
{

namespace
{
    using fades::applyGain;
    using fades::fadeOutGainAt;

    // Stores a counter that process() consumed locally, unless another thread
    // rewrote it meanwhile (a seek or a swap starting a new fade wins).
    inline void storeCounter (std::atomic<int>& counter, int seen, int now) noexcept
    {
        // With seen 176 and now 112, a counter that a seek has put back to 240 no longer matches,
        // so the 240 stays.
        counter.compare_exchange_strong (seen, now);
    }
} // namespace

// durationSec reads decodedAudio and so must be initialised before the move into audio,
// numFileSamples after it. Members initialise in the order the class declares them, not in the
// order written here. A buffer without channels counts as 0 samples, which makes process() return
// silence.
InMemoryPlaybackSource::InMemoryPlaybackSource (juce::AudioBuffer<float>&& decodedAudio, double rate)
    : fileSampleRate (rate),
      durationSec (rate > 0.0 ? (double) decodedAudio.getNumSamples() / rate : 0.0),
      audio (std::move (decodedAudio)),
      numFileSamples (audio.getNumChannels() > 0 ? audio.getNumSamples() : 0)
{
}

InMemoryPlaybackSource::~InMemoryPlaybackSource() = default;

void InMemoryPlaybackSource::prepare (double sampleRate, int blockSize)
{
    juce::ignoreUnused (blockSize);
    hostSampleRate = sampleRate;
    // At 48000 Hz this gives 240 samples, and 480 for the loop ramp below; the lower bound of 1
    // keeps both usable at any rate.
    seekFadeLength.store ((int) juce::jmax (0.005 * sampleRate, 1.0));
    loopCrossfadeLength = (int) juce::jmax (0.01 * sampleRate, 1.0);
    fadeInRemaining.store (0);
    fadeOutRemaining.store (0);
    loopFadeInActive.store (false);
    loopFadeInPosition.store (0);
    seekPastLoopEnd.store (false);
    // Both count samples at the old rate, so a ramp begun before this call cannot be continued.
    predictedWrap = -1;
    recoveryIndex = -1;
    seekTail.prepare (seekFadeLength.load());
}

void InMemoryPlaybackSource::release()
{
    loopFadeInActive.store (false);
    loopFadeInPosition.store (0);
    seekPastLoopEnd.store (false);
}

void InMemoryPlaybackSource::seek (double seconds)
{
    if (! std::isfinite (seconds) || seconds < 0.0)
        return;

    // Only the target is left here; until the next process() getCurrentPositionSec() still reports
    // the old position. Of several seeks between two blocks the last one counts.
    pendingSeek.exchange (seconds);
    fadeInRemaining.store (seekFadeLength.load());
    // The seek's own fade-in replaces a loop fade-in still running; otherwise the two gains would
    // multiply.
    loopFadeInActive.store (false);
    loopFadeInPosition.store (0);
}

void InMemoryPlaybackSource::setLoop (double a, double b, bool enabled)
{
    if (! std::isfinite (a) || ! std::isfinite (b))
    {
        a = b = 0.0;
        enabled = false;
    }

    // Loop points outside the file would wrap to a position before the buffer.
    a = juce::jlimit (0.0, durationSec, a);
    b = juce::jlimit (0.0, durationSec, b);

    // Enabled with both ends equal, process() finds no valid region and loops the whole file.
    loopEnabled.store (enabled);
    loopStartSec.store (juce::jmin (a, b));
    loopEndSec.store (juce::jmax (a, b));
    played.loopSet();

    if (! enabled)
    {
        loopFadeInActive.store (false);
        loopFadeInPosition.store (0);
        seekPastLoopEnd.store (false);
    }
}

double InMemoryPlaybackSource::getDurationSec() const { return durationSec; }
double InMemoryPlaybackSource::getFileSampleRate() const { return fileSampleRate; }

// Relies on process() leaving the position at or past the last sample when a file ends, which
// makes this reach getDurationSec().
double InMemoryPlaybackSource::getCurrentPositionSec() const
{
    return fileSampleRate > 0.0 ? readPosition.load() / fileSampleRate : 0.0;
}

void InMemoryPlaybackSource::beginSwap() { fadeOutRemaining.store (seekFadeLength.load()); }
// A counter at 0 means full gain, so storing 0 cancels the fade-out at once.
void InMemoryPlaybackSource::endSwap() { fadeOutRemaining.store (0); }

// Samples from the start of the next block to its first wrap, or -1 if none falls within limit. 0
// means that the next block's very first sample wraps. Reads the stored position, so process()
// must store its own first.
int InMemoryPlaybackSource::samplesUntilWrap (bool loop, bool valid, double loopStart, double loopEnd, int limit) const noexcept
{
    juce::ignoreUnused (loopStart);
    if (! loop || limit <= 0)
        return -1;

    double rp = readPosition.load();
    const auto n = (double) numFileSamples;

    // Past the loop end after a seek: no wrap until the position is before the end.
    if (seekPastLoopEnd.load() && ! (valid && rp < loopEnd))
        return -1;

    const double threshold = valid ? juce::jmin (loopEnd, n) : n;
    const double step = fileSampleRate / juce::jmax (hostSampleRate, 1.0);
    // Spares the stepping below while the wrap is far off; the two extra steps are a margin for
    // rounding.
    if (threshold - rp > (double) (limit + 2) * step)
        return -1;

    // Adds step by step, as process() does, instead of dividing: process() compares the result for
    // equality with the sample where the wrap really happens, and a different rounding could miss
    // it by one.
    for (int k = 0; k < limit; ++k)
    {
        if (rp >= threshold)
            return k;
        rp += step;
    }
    return -1;
}

void InMemoryPlaybackSource::process (juce::AudioBuffer<float>& out, int numSamples)
{
    out.clear();
    const int N = numFileSamples;
    const int n = juce::jlimit (0, out.getNumSamples(), numSamples);
    if (N <= 0)
        return;

    const bool loop = loopEnabled.load();
    const double S = loopStartSec.load() * fileSampleRate;
    const double E = loopEndSec.load() * fileSampleRate;
    // A region of one file sample or less is not used as a loop; the wrap then goes from the end
    // of the file to 0.
    const bool valid = E > S + 1.0;

    double rp = readPosition.load();
    bool pastLoopEnd = seekPastLoopEnd.load();

    // Takes the request exactly once. -1 can mark "none" because seek() refuses negative times,
    // while 0 is a real target.
    const double p = pendingSeek.exchange (-1.0);
    const bool previousPlayed = played.previousBlockPlayed();
    played.played();
    if (p >= 0.0)
    {
        // Playing on: the old position fades out under the new one's fade-in.
        seekTail.stop();
        if (previousPlayed && numFileSamples > 0)
        {
            auto& tail = seekTail.buffer();
            const double step = fileSampleRate / juce::jmax (hostSampleRate, 1.0);
            const float* t0 = audio.getReadPointer (0);
            const float* t1 = audio.getReadPointer (juce::jmin (1, audio.getNumChannels() - 1));
            const int count = juce::jmin (tail.getNumSamples(), seekFadeLength.load());
            double q = rp;
            // Renders on from the old position without wrapping; whatever lies outside the file
            // becomes silence.
            for (int i = 0; i < count; ++i, q += step)
            {
                const int k = (int) q;
                const bool inside = q >= 0.0 && k < N;
                const int k1 = juce::jmin (k + 1, N - 1);
                const float frac = (float) (q - (double) k);
                tail.setSample (0, i, inside ? t0[k] + (t0[k1] - t0[k]) * frac : 0.0f);
                tail.setSample (1, i, inside ? t1[k] + (t1[k1] - t1[k]) * frac : 0.0f);
            }
            seekTail.start (count);
        }
        rp = p * fileSampleRate;
        // With a loop from 2 to 4 s, a seek to 5 s plays on to the end of the file instead of
        // jumping back to 2 s.
        pastLoopEnd = loop && valid && rp >= E;
        // The prediction belonged to the old position. Kept, it would look broken further down and
        // start a recovery ramp on top of the seek's fade-in.
        predictedWrap = -1;
        recoveryIndex = -1;
    }
    const int previousPrediction = predictedWrap;

    // File samples per output sample: a 44100 Hz file on a 48000 Hz host advances 0.91875 per
    // sample.
    const double step = fileSampleRate / juce::jmax (hostSampleRate, 1.0);
    const double wrapTarget = valid ? S : 0.0;
    int firstWrap = -1;
    int lastWrap = -1;

    const int outChannels = out.getNumChannels();
    float* out0 = outChannels > 0 ? out.getWritePointer (0) : nullptr;
    float* out1 = outChannels > 1 ? out.getWritePointer (1) : nullptr;
    const float* a0 = audio.getReadPointer (0);
    const float* a1 = audio.getReadPointer (juce::jmin (1, audio.getNumChannels() - 1));
    const double fileEnd = (double) N;

    // Fast path: no wrap and no end of file can fall inside this block.
    bool renderedFast = false;
    {
        const bool wrapArmed = loop && ! (pastLoopEnd && ! (valid && rp < E));
        const double threshold = wrapArmed && valid ? juce::jmin (E, fileEnd) : fileEnd;
        // The margin also keeps k + 1 inside the buffer, so the fast loops need no clamp. A
        // pastLoopEnd flag that is due to be cleared goes through the slow loop, the only place
        // that clears it.
        if (rp + (double) (n + 1) * step < threshold - 1.0 && ! (pastLoopEnd && valid && rp < E))
        {
            if (out0 != nullptr && out1 != nullptr && step == 1.0 && rp == std::floor (rp) && rp >= 0.0)
            {
                // At the item's own rate on whole positions every sample is the file's own (the
                // interpolation below gives the same: its fraction is 0).
                const auto k = (std::size_t) rp;
                std::memcpy (out0, a0 + k, (std::size_t) n * sizeof (float));
                std::memcpy (out1, a1 + k, (std::size_t) n * sizeof (float));
                rp += (double) n;
            }
            else if (out0 != nullptr && out1 != nullptr)
            {
                for (int i = 0; i < n; ++i)
                {
                    const int k = (int) rp;
                    const float frac = (float) (rp - (double) k);
                    out0[i] = a0[k] + (a0[k + 1] - a0[k]) * frac;
                    out1[i] = a1[k] + (a1[k + 1] - a1[k]) * frac;
                    rp += step;
                }
            }
            else
            {
                for (int i = 0; i < n; ++i)
                {
                    const int k = (int) rp;
                    const float frac = (float) (rp - (double) k);
                    if (out0 != nullptr)
                        out0[i] = a0[k] + (a0[k + 1] - a0[k]) * frac;
                    rp += step;
                }
            }
            renderedFast = true;
        }
    }

    for (int i = 0; i < n && ! renderedFast; ++i)
    {
        if (loop)
        {
            bool wrapTest = true;
            // The flag falls once the position lies before the loop end again, for instance after
            // the end was moved further back in the file; from that sample on wraps count.
            if (pastLoopEnd)
            {
                if (valid && rp < E)
                    pastLoopEnd = false;
                else
                    wrapTest = false;
            }

            if (wrapTest)
            {
                bool wrapped = false;
                if (valid && rp >= E)
                {
                    rp = S;
                    wrapped = true;
                }
                else if (rp >= fileEnd)
                {
                    rp = wrapTarget;
                    wrapped = true;
                }

                if (wrapped)
                {
                    // A short loop can wrap several times in one block. With wraps at 100, 300 and
                    // 500, firstWrap is 100 and lastWrap 500.
                    if (firstWrap < 0)
                        firstWrap = i;
                    lastWrap = i;
                }
            }
        }

        // The rest of the block stays silent from the clear() above, and rp stays at or past the
        // end.
        if (rp >= fileEnd)
            break;

        const int k = (int) rp;
        const float frac = (float) (rp - (double) k);
        const int k1 = juce::jmin (k + 1, N - 1);
        if (out0 != nullptr)
            out0[i] = a0[k] + (a0[k1] - a0[k]) * frac;
        if (out1 != nullptr)
            out1[i] = a1[k] + (a1[k1] - a1[k]) * frac;

        rp += step;
    }

    // Both must be stored before samplesUntilWrap() is called below, since it starts from them.
    readPosition.store (rp);
    seekPastLoopEnd.store (pastLoopEnd);

    // Loop-wrap crossfade: 10 ms fade-out before the wrap, 10 ms fade-in after it.
    const int L = loopCrossfadeLength;
    if (L > 0 && outChannels > 0)
    {
        const float dIn = (float) juce::jmax (L - 1, 1);

        if (firstWrap >= 0)
        {
            const int w = firstWrap;
            // predictedWrap still holds the previous block's value here. With L 480 and w 100,
            // that block has covered the distances 479 to 101 and this one covers 100 to 1.
            if (predictedWrap == w)
            {
                // The previous block began this fade-out: finish it at full length.
                for (int j = juce::jmax (0, w - L); j < w; ++j)
                    applyGain (out, j, fadeOutGainAt (w - j, L));
            }
            else if (w > 0)
            {
                // Unforeseen wrap, as after a loop change: the fade-out is squeezed into the
                // samples there are, 50 of them for w 50.
                const int m = juce::jmin (L, w);
                for (int j = 0; j < m; ++j)
                {
                    const float t = m > 1 ? (float) j / (float) (m - 1) : 1.0f;
                    applyGain (out, w - m + j, 1.0f - t);
                }
            }

            loopFadeInActive.store (true);
            // With n 512, w 400 and L 480, 112 samples fade in now and the following blocks do the
            // other 368.
            const int c = juce::jmax (0, juce::jmin (n - w, L));
            if (L != 1)
                for (int j = 0; j < c; ++j)
                    applyGain (out, w + j, juce::jlimit (0.0f, 1.0f, (float) j / dIn));
            loopFadeInPosition.store (c);
            if (c >= L)
                loopFadeInActive.store (false);
        }
        else if (loopFadeInActive.load())
        {
            const int q = loopFadeInPosition.load();
            if (q >= L)
            {
                loopFadeInActive.store (false);
            }
            else
            {
                const int c = juce::jmin (n, L - q);
                if (L != 1)
                    for (int j = 0; j < c; ++j)
                        applyGain (out, j, juce::jlimit (0.0f, 1.0f, (float) (q + j) / dIn));
                loopFadeInPosition.store (q + c);
                if (q + c >= L)
                    loopFadeInActive.store (false);
            }
        }

        // A wrap due within the next L samples: begin its fade-out now, so that it
        // runs its full length whatever block boundary falls inside it.
        predictedWrap = samplesUntilWrap (loop, valid, S, E, L);
        if (predictedWrap >= 0)
        {
            // Samples before the last wrap belong to an earlier pass of the loop and must not be
            // faded for the coming one.
            const int first = juce::jmax (lastWrap, 0);
            for (int t = 0; n - 1 - t >= first; ++t)
            {
                // Distance to the wrap: with predictedWrap 20 the block's last sample is 21 away,
                // the one before it 22.
                const int d = predictedWrap + 1 + t;
                if (d >= L)
                    break;
                applyGain (out, n - 1 - t, fadeOutGainAt (d, L));
            }
        }

        // The loop changed while the fade-out before a predicted wrap was under way:
        // come back up from where the previous block left off, not with a step.
        const bool predictionHeld = previousPrediction < 0
                                    || (previousPrediction < n ? firstWrap == previousPrediction
                                                               : predictedWrap == previousPrediction - n);
        // With L 480 and a broken prediction of 99, the ramp starts at 100/479 and climbs to full
        // gain, over several blocks if need be.
        if (! predictionHeld && L > 1)
            recoveryIndex = previousPrediction + 1;
        if (recoveryIndex >= 0)
        {
            int i = 0;
            for (; i < n && recoveryIndex + i < L - 1; ++i)
                applyGain (out, i, (float) (recoveryIndex + i) / (float) (L - 1));
            recoveryIndex = i < n ? -1 : recoveryIndex + n;
        }
    }
    else
    {
        predictedWrap = -1;
    }

    // Seek fade-in and swap fade-out.
    const int fadeInSeen = fadeInRemaining.load();
    const int fadeOutSeen = fadeOutRemaining.load();
    if (fadeInSeen > 0 || fadeOutSeen > 0)
    {
        const int F = seekFadeLength.load();
        const float D = F < 2 ? 1.0f : (float) F;
        int fadeIn = fadeInSeen;
        int fadeOut = fadeOutSeen;
        for (int i = 0; i < n; ++i)
        {
            float g = 1.0f;
            if (fadeIn > 0)
            {
                // For F 240 the fade-in runs from 0 to 239/240 and the fade-out below from 1 to
                // 1/240; when both run, their gains multiply.
                g = (float) juce::jmax (F - fadeIn, 0) / D;
                --fadeIn;
            }
            if (fadeOut > 0)
            {
                g *= (float) fadeOut / D;
                --fadeOut;
            }
            if (g != 1.0f)
                applyGain (out, i, g);
            if (fadeIn == 0 && fadeOut == 0)
                break;
        }
        storeCounter (fadeInRemaining, fadeInSeen, fadeIn);
        storeCounter (fadeOutRemaining, fadeOutSeen, fadeOut);
    }

    // Comes after every gain, so that the new position's fade-in does not also scale the old
    // position's tail.
    seekTail.mixInto (out, n);
}

} // namespace Quillotron
