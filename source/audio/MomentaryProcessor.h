#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

namespace Quillotron
{

// Momentary loudness after ITU-R BS.1770: K-weighting (high shelf, then the RLB
// high-pass) designed for the prepared sample rate, a 400 ms window of squared
// samples per channel, LUFS with a -70 floor. Read once per block.
class MomentaryProcessor
{
public:
    struct Biquad
    {
        double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
    };

    // K-weighting stages for a sample rate; at 48 kHz they equal the published table.
    static Biquad preFilterFor (double sampleRate) noexcept;
    static Biquad rlbFilterFor (double sampleRate) noexcept;

    MomentaryProcessor();

    // Sizes the windows (allocates) and resets filters and readings.
    void prepareToPlay (double sampleRate, int blockSize);

    // Audio thread: meters one block; right == nullptr for a single channel
    // (which then counts twice).
    void process (const float* left, const float* right, int numSamples) noexcept;

    // One processor's block for processTogether(): right == nullptr for a single channel.
    struct Input
    {
        MomentaryProcessor* processor = nullptr;
        const float* left = nullptr;
        const float* right = nullptr;
    };

    // Audio thread: meters one block of up to three processors, with the readings process() on
    // each would give. Where the CPU has AVX2 (and FMA) or AVX-512, the K-weightings of all their
    // channels run side by side, a channel in each lane of one register, sample by sample.
    static void processTogether (const Input* inputs, int count, int numSamples) noexcept;

    // Audio thread, instead of process(): this block's input is bit-identical to what leader
    // processed this block, and this processor's state was the leader's before it: takes the
    // leader's reading, which is what process() would give.
    void takeReadingOf (const MomentaryProcessor& leader) noexcept;
    // Audio thread: the leader's filters and windows (both prepared alike; nothing allocated).
    void copyStateFrom (const MomentaryProcessor& leader) noexcept;

    std::size_t getWindowSize() const noexcept { return windowSize; }

    // Where the CPU has AVX2 (and FMA) or AVX-512, the filters run blockwise, 4 or 8 samples at a
    // time, and processTogether() uses AVX2 or AVX-512 lanes; the readings stay within 1e-6 LU of
    // the sample-by-sample form. Tests limit the length (0: sample by sample, and one processor
    // after the other); false when the CPU cannot run it.
    static bool limitBlockLength (int length) noexcept;
    static int blockLength() noexcept;
    const Biquad& getPreFilter() const noexcept { return stage1; }
    const Biquad& getRlbFilter() const noexcept { return stage2; }

    std::atomic<float> momentaryLoudness { -70.0f };
    std::atomic<float> momentaryMax { -70.0f };

private:
    struct FilterState
    {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    };

    struct Window
    {
        std::vector<float> ring;
        std::size_t writeIndex = 0;
        // Running sum with add/subtract updates, replaced at every wrap by the
        // plain sum of the ring's contents (accumulated as they were written), so
        // rounding never builds up beyond one window.
        double sum = 0.0;
        double freshSum = 0.0;
        bool filled = false;
        // Squares of exactly 0 written last, in a row (at most the window's size): the whole ring
        // is 0 once it reaches the size.
        std::size_t zeroRun = 0;

        double mean (std::size_t windowSize) const noexcept;
        // Accounts for count values written at the write index (their sum added,
        // the sum of the values they replaced removed); count reaches at most the wrap.
        void push (double added, double removed, std::size_t count, std::size_t windowSize) noexcept;
    };


    // After the filters: recovery from a non-finite input and the reading.
    void finishBlock (bool stereo) noexcept;
    // The windows' runs of zeros after a block that was filtered.
    void countZeros (bool stereo, bool silentAtRest, int numSamples) noexcept;

    struct Blockwise;
    friend struct Blockwise;
    // False when the filters must run sample by sample here.
    bool filterBlockwise (const float* left, const float* right, int numSamples) noexcept;
    void prepareBlockwise (int blockSize);
    static int blockLengthLimit;

    void processChannel (const float* samples, int numSamples, FilterState (&state)[2], Window& window) noexcept;
    void processStereo (const float* left, const float* right, int numSamples) noexcept;
    void recoverFromNonFiniteInput() noexcept;
    // Digital silence into filters at rest gives squares of exactly 0: with a ring of zeros
    // already, the window only moves on (the sums stay as they are). False when it cannot skip.
    bool isSilentAtRest (const float* left, const float* right, int numSamples) const noexcept;
    bool skipSilence (bool stereo, int numSamples) noexcept;
    void publish (double meanL, double meanR) noexcept;

    Biquad stage1, stage2;
    FilterState leftState[2], rightState[2];
    Window leftWindow, rightWindow;
    std::size_t windowSize = 0;

    // The blockwise form's matrices (double[4][L] columns and so on) and the K-weighted samples of
    // a block (allocated by preparation).
    template <int L>
    struct BlockMatrices
    {
        double cb[4][L], db[L][L], al[4][4], bl[L][4];
        double b0, b1, b2, a1, a2, e1, e2; // the sections (the second one's numerator is 1, -2, 1)
    };
    using Blocks4 = BlockMatrices<4>;
    using Blocks8 = BlockMatrices<8>;
    Blocks4 blocks4 {};
    Blocks8 blocks8 {};
    // Two channels' K-weighted samples, chunkLength() each (the left one's first).
    std::vector<float> scratch;
    int chunkLength() const noexcept { return (int) scratch.size() / 2; }
};

} // namespace Quillotron
