/*
 * Gives each channel of a multichannel file a left and a right gain once, at construction, then
 * folds blocks as weighted sums. Files of one or two channels leave the gains empty and scratch
 * unsized, so isNeeded() has to be asked before read(). read() fetches the file's channels into
 * scratch and passes them to mix(), which overwrites the destination instead of adding to it.
 */
#include "StereoDownmix.h"

#include <cmath>

namespace Quillotron
{
namespace
{
constexpr float minus3dB = 0.70710678f;
}

std::vector<StereoDownmix::Gains> StereoDownmix::gainsFor (const juce::AudioChannelSet& layout, int numChannels)
{
    using T = juce::AudioChannelSet::ChannelType;
    std::vector<Gains> result ((size_t) numChannels);
    // A layout of another size can't be matched to the channels by index, so they are then all
    // treated as discrete and placed by position in the default case.
    const bool known = layout.size() == numChannels;
    for (int i = 0; i < numChannels; ++i)
    {
        auto& g = result[(size_t) i];
        const auto type = known ? layout.getTypeOfChannel (i) : T::discreteChannel0;
        switch (type)
        {
            case T::left:           g = { 1.0f, 0.0f }; break;
            case T::right:          g = { 0.0f, 1.0f }; break;
            case T::centre:         g = { minus3dB, minus3dB }; break;
            case T::LFE:
            case T::LFE2:           g = { 0.0f, 0.0f }; break;
            case T::leftSurround:
            case T::leftSurroundSide:
            case T::leftSurroundRear:
            case T::leftCentre:     g = { minus3dB, 0.0f }; break;
            case T::rightSurround:
            case T::rightSurroundSide:
            case T::rightSurroundRear:
            case T::rightCentre:    g = { 0.0f, minus3dB }; break;
            case T::centreSurround: g = { 0.5f, 0.5f }; break;
            default:
                // Channels of no known place: the first two as left and right, the rest to both sides.
                g = i == 0 ? Gains { 1.0f, 0.0f } : i == 1 ? Gains { 0.0f, 1.0f } : Gains { 0.5f, 0.5f };
                break;
        }
    }
    return result;
}

StereoDownmix::StereoDownmix (juce::AudioFormatReader& reader, int maxBlock)
{
    const int channels = (int) reader.numChannels;
    if (channels <= 2)
        return;
    gains = gainsFor (reader.getChannelLayout(), channels);
    scratch.setSize (channels, maxBlock);
}

void StereoDownmix::read (juce::AudioFormatReader& reader, juce::AudioBuffer<float>& dest, int destStart, int count,
                          juce::int64 readerStart)
{
    // Samples beyond scratch's length are neither read nor written to dest, so longer spans have
    // to be asked for in pieces.
    count = juce::jmin (count, scratch.getNumSamples());
    scratch.clear (0, count);
    reader.read (&scratch, 0, count, readerStart, true, true);
    mix (scratch, 0, dest, destStart, count);
}

void StereoDownmix::mix (const juce::AudioBuffer<float>& source, int sourceStart, juce::AudioBuffer<float>& dest,
                         int destStart, int count) const
{
    auto* left = dest.getWritePointer (0, destStart);
    // With a one-channel dest both pointers are equal; the comparisons below then leave out the
    // right gains, and dest holds the left fold alone.
    auto* right = dest.getWritePointer (juce::jmin (1, dest.getNumChannels() - 1), destStart);
    juce::FloatVectorOperations::clear (left, count);
    if (right != left)
        juce::FloatVectorOperations::clear (right, count);
    // The sums aren't limited: left, centre and left surround all at 1.0 give 1 + 0.7071 + 0.7071
    // = 2.414.
    for (int c = 0; c < juce::jmin ((int) gains.size(), source.getNumChannels()); ++c)
    {
        const auto* in = source.getReadPointer (c, sourceStart);
        if (gains[(size_t) c].left != 0.0f)
            juce::FloatVectorOperations::addWithMultiply (left, in, gains[(size_t) c].left, count);
        if (gains[(size_t) c].right != 0.0f && right != left)
            juce::FloatVectorOperations::addWithMultiply (right, in, gains[(size_t) c].right, count);
    }
}
} // namespace Quillotron
