/*
 * Runs a two-state low-pass over a stereo pair, keeping its state in doubles between calls
 * whichever path is taken. setCutoffFrequency() derives float coefficients, builds from them the
 * matrices for one and four steps, and chooses the path. process() then either calls the kernel
 * picked for the CPU or steps the recursion in float, and checks the state at the end. prepare()
 * forgets the cutoff, so setCutoffFrequency() has to follow it before the coefficients fit the new
 * rate.
 */
#include "StereoLowPass.h"

#include <cmath>

namespace Quillotron
{
namespace
{
using V4 = double __attribute__ ((vector_size (32)));
using F4 = float __attribute__ ((vector_size (16)));

template <typename T>
inline T broadcast (double v) noexcept
{
    return T {} + v;
}

// Blocks of four samples, then single steps; state[c] = { s1, s2 } of JUCE's filter.
__attribute__ ((always_inline)) inline void run (const StereoLowPass::Matrices& m, double (&state)[2][2], const float* left,
                                                 const float* right, float* outLeft, float* outRight, int n) noexcept
{
    // The matrices are regrouped by column, so that matrix times vector becomes a sum of columns,
    // each scaled by one number, without adding across a register.
    V4 cCol[2], dCol[4], aCol[2], bCol[4];
    for (int i = 0; i < 2; ++i)
        cCol[i] = V4 { m.Cb[0][i], m.Cb[1][i], m.Cb[2][i], m.Cb[3][i] };
    for (int j = 0; j < 4; ++j)
        dCol[j] = V4 { m.Db[0][j], m.Db[1][j], m.Db[2][j], m.Db[3][j] };
    // Both channels' states in one register: { s1 L, s2 L, s1 R, s2 R }.
    for (int i = 0; i < 2; ++i)
        aCol[i] = V4 { m.A4[0][i], m.A4[1][i], m.A4[0][i], m.A4[1][i] };
    for (int j = 0; j < 4; ++j)
        bCol[j] = V4 { m.Bb[j][0], m.Bb[j][1], m.Bb[j][0], m.Bb[j][1] };

    V4 s { state[0][0], state[0][1], state[1][0], state[1][1] };
    int i = 0;
    // With n = 10 this makes two blocks and leaves two samples to the single steps below.
    for (; i + 4 <= n; i += 4)
    {
        F4 l, r;
        // Copying puts no alignment demand on the pointers. Both inputs are loaded before either
        // output is stored, so filtering in place works.
        __builtin_memcpy (&l, left + i, sizeof l);
        __builtin_memcpy (&r, right + i, sizeof r);
        const V4 xl = __builtin_convertvector (l, V4);
        const V4 xr = __builtin_convertvector (r, V4);

        const V4 s1 = __builtin_shufflevector (s, s, 0, 0, 2, 2);
        const V4 s2 = __builtin_shufflevector (s, s, 1, 1, 3, 3);
        V4 yl = cCol[0] * s[0] + cCol[1] * s[1];
        V4 yr = cCol[0] * s[2] + cCol[1] * s[3];
        // The outputs and the next state all come from the state before the block, so s may be
        // replaced only after the loop over j.
        V4 next = aCol[0] * s1 + aCol[1] * s2;
        for (int j = 0; j < 4; ++j)
        {
            yl += dCol[j] * xl[j];
            yr += dCol[j] * xr[j];
            next += bCol[j] * V4 { xl[j], xl[j], xr[j], xr[j] };
        }
        s = next;

        const F4 ol = __builtin_convertvector (yl, F4);
        const F4 orr = __builtin_convertvector (yr, F4);
        __builtin_memcpy (outLeft + i, &ol, sizeof ol);
        __builtin_memcpy (outRight + i, &orr, sizeof orr);
    }

    double st[2][2] { { s[0], s[1] }, { s[2], s[3] } };
    for (; i < n; ++i)
    {
        const float* in[2] { left, right };
        float* out[2] { outLeft, outRight };
        for (int c = 0; c < 2; ++c)
        {
            const double x = in[c][i];
            // Both old states are saved first, because the second state's update still needs the
            // first one's old value.
            const double a = st[c][0], b = st[c][1];
            out[c][i] = (float) (m.C[0] * a + m.C[1] * b + m.D * x);
            st[c][0] = m.A[0][0] * a + m.A[0][1] * b + m.B[0] * x;
            st[c][1] = m.A[1][0] * a + m.A[1][1] * b + m.B[1] * x;
        }
    }
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 2; ++k)
            state[c][k] = st[c][k];
}

void runBaseline (const StereoLowPass::Matrices& m, double (&state)[2][2], const float* l, const float* r, float* ol, float* orr, int n) noexcept
{
    run (m, state, l, r, ol, orr, n);
}

// run() is forced inline so that its body is compiled here with AVX2 and FMA enabled. Calling this
// on a CPU without them would hit illegal instructions, hence the check in chooseKernel().
__attribute__ ((target ("avx2,fma"))) void runAvx2 (const StereoLowPass::Matrices& m, double (&state)[2][2], const float* l,
                                                    const float* r, float* ol, float* orr, int n) noexcept
{
    run (m, state, l, r, ol, orr, n);
}

using Kernel = void (*) (const StereoLowPass::Matrices&, double (&)[2][2], const float*, const float*, float*, float*, int) noexcept;

Kernel chooseKernel() noexcept
{
    __builtin_cpu_init();
    return __builtin_cpu_supports ("avx2") && __builtin_cpu_supports ("fma") ? runAvx2 : runBaseline;
}
} // namespace

void StereoLowPass::prepare (double rate) noexcept
{
    sampleRate = rate;
    // A cutoff of -1 makes the next setCutoffFrequency() recompute even for an unchanged
    // frequency; its early return would otherwise keep coefficients of the old rate.
    cutoff = -1.0f;
    reset();
}

void StereoLowPass::setCutoffFrequency (float hz) noexcept
{
    if (hz == cutoff)
        return;
    cutoff = hz;

    // JUCE's coefficients, in its precision.
    constexpr double pi = 3.14159265358979323846;
    const float resonance = 1.0f / std::sqrt (2.0f); // as the engine set JUCE's filter
    // The tangent grows without bound towards half the sample rate, so hz has to stay below that.
    // For 1000 Hz at 44100 Hz, g is about 0.0714 and h about 0.904.
    const auto gf = static_cast<float> (std::tan (pi * (double) hz / sampleRate));
    const auto r2f = static_cast<float> (1.0 / resonance);
    const auto hf = static_cast<float> (1.0 / (1.0 + r2f * gf + gf * gf));
    g = gf;
    R2 = r2f;
    h = hf;
    // At 48000 Hz the limit is 14400 Hz, and a cutoff of exactly that takes the float path. Both
    // paths store the same s1 and s2, so a cutoff change across the limit carries the state on.
    blockwise = hz < 0.3 * sampleRate;
    setMatrices (m, gf, r2f, hf);
}

void StereoLowPass::setMatrices (Matrices& m, float gf, float r2f, float hf) noexcept
{
    const double g = gf, h = hf;

    // Its low-pass step as a linear map of (s1, s2, x):
    //   yHP = h (x - (g + R2) s1 - s2), yBP = g yHP + s1, yLP = g yBP + s2,
    //   s1' = 2 g yHP + s1, s2' = 2 g yBP + s2.
    const double gr = (double) (gf + r2f); // g + R2 as JUCE forms it, in float
    const double hp[3] { -h * gr, -h, h };          // yHP over s1, s2, x
    // Each row is the previous one times g, plus 1 in the column of the state that its equation
    // adds.
    const double bp[3] { g * hp[0] + 1.0, g * hp[1], g * hp[2] };
    const double lp[3] { g * bp[0], g * bp[1] + 1.0, g * bp[2] };
    m.A[0][0] = 2.0 * g * hp[0] + 1.0;
    m.A[0][1] = 2.0 * g * hp[1];
    m.B[0] = 2.0 * g * hp[2];
    m.A[1][0] = 2.0 * g * bp[0];
    m.A[1][1] = 2.0 * g * bp[1] + 1.0;
    m.B[1] = 2.0 * g * bp[2];
    m.C[0] = lp[0];
    m.C[1] = lp[1];
    m.D = lp[2];

    // Powers of A: row k of Cb is C A^k; Db[k][j] = C A^(k-1-j) B below the diagonal, D on it.
    double p[5][2][2] {};
    p[0][0][0] = p[0][1][1] = 1.0;
    for (int k = 1; k <= 4; ++k)
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 2; ++c)
                p[k][r][c] = m.A[r][0] * p[k - 1][0][c] + m.A[r][1] * p[k - 1][1][c];
    const auto cTimes = [&m] (const double (&q)[2][2], int col) { return m.C[0] * q[0][col] + m.C[1] * q[1][col]; };
    for (int k = 0; k < 4; ++k)
    {
        m.Cb[k][0] = cTimes (p[k], 0);
        m.Cb[k][1] = cTimes (p[k], 1);
        for (int j = 0; j < 4; ++j)
        {
            if (j > k)
                m.Db[k][j] = 0.0;
            else if (j == k)
                m.Db[k][j] = m.D;
            else
            {
                // Input j enters the state after its own step and is carried k - 1 - j steps
                // further before output k sees it: for k = 3, j = 1 the weight is C A B.
                const auto& q = p[k - 1 - j];
                m.Db[k][j] = m.C[0] * (q[0][0] * m.B[0] + q[0][1] * m.B[1]) + m.C[1] * (q[1][0] * m.B[0] + q[1][1] * m.B[1]);
            }
        }
    }
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            m.A4[r][c] = p[4][r][c];
    for (int j = 0; j < 4; ++j)
    {
        // The earlier an input, the more steps it passes through: j = 0 gives A^3 B, j = 3 gives B
        // itself.
        const auto& q = p[3 - j];
        m.Bb[j][0] = q[0][0] * m.B[0] + q[0][1] * m.B[1];
        m.Bb[j][1] = q[1][0] * m.B[0] + q[1][1] * m.B[1];
    }
}

void StereoLowPass::reset() noexcept
{
    state[0][0] = state[0][1] = state[1][0] = state[1][1] = 0.0;
}

bool StereoLowPass::process (const float* left, const float* right, float* outLeft, float* outRight, int n) noexcept
{
    if (blockwise)
    {
        // The CPU is queried on the first blockwise call only, and the result is shared by all
        // instances.
        static const Kernel kernel = chooseKernel();
        kernel (m, state, left, right, outLeft, outRight, n);
    }
    else
    {
        // JUCE's steps, per lane as it computes them per channel.
        using FloatPair = float __attribute__ ((vector_size (8)));
        const FloatPair G { g, g }, H { h, h }, GR { g + R2, g + R2 };
        FloatPair a { (float) state[0][0], (float) state[1][0] }, b { (float) state[0][1], (float) state[1][1] };
        for (int i = 0; i < n; ++i)
        {
            const FloatPair x { left[i], right[i] };
            const FloatPair yHP = H * (x - a * GR - b);
            const FloatPair yBP = yHP * G + a;
            // Adding g yHP to yBP, which already holds g yHP + s1, gives the new s1 = 2 g yHP +
            // s1. yBP must be formed from the old a first; b follows the same pattern with yLP.
            a = yHP * G + yBP;
            const FloatPair yLP = yBP * G + b;
            b = yBP * G + yLP;
            outLeft[i] = yLP[0];
            outRight[i] = yLP[1];
        }
        state[0][0] = a[0];
        state[1][0] = a[1];
        state[0][1] = b[0];
        state[1][1] = b[1];
    }

    // A NaN or infinity in any of the four values makes the sum non-finite, so one test covers
    // both channels, and both are reset together. The output is already written by then and may
    // hold non-finite samples when false is returned.
    if (std::isfinite (state[0][0] + state[0][1] + state[1][0] + state[1][1]))
        return true;
    reset();
    return false;
}
} // namespace Quillotron
