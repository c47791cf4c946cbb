#pragma once

// What the processor benchmarks share: a parameter set as the host sets it, and a project whose
// playlist holds one item.
#include "PluginProcessor.h"

namespace ql3bench
{
inline void setParam (Quillotron3AudioProcessor& p, const juce::ParameterID& id, float plain)
{
    auto* rp = dynamic_cast<juce::RangedAudioParameter*> (p.parameters.getParameter (id.getParamID()));
    rp->setValueNotifyingHost (rp->convertTo0to1 (plain));
}

inline juce::MemoryBlock projectWith (const juce::File& item)
{
    juce::XmlElement root ("Quillotron3State");
    auto* playlist = root.createNewChildElement ("Playlist");
    playlist->setAttribute ("currentIndex", 0);
    playlist->createNewChildElement ("Item")->setAttribute ("path", item.getFullPathName());
    juce::MemoryBlock chunk;
    juce::AudioProcessor::copyXmlToBinary (root, chunk);
    return chunk;
}
} // namespace ql3bench
