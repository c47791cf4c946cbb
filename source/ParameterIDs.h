#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

// Host parameter identifiers. The identifier text is a parameter's lasting identity: the saved
// state stores it, the page's relays are named after it, and the VST3 client derives the
// host-visible parameter numbers from it.
namespace ql3::id
{
inline const juce::ParameterID HOST_GAIN { "HOST_GAIN", 1 };
inline const juce::ParameterID PLAYLIST_GAIN { "PLAYLIST_GAIN", 1 };
inline const juce::ParameterID LPF_FREQ { "LPF_FREQ", 1 };
inline const juce::ParameterID LPF_ENABLED { "LPF_ENABLED", 1 };
inline const juce::ParameterID HOST_SYNC_ENABLED { "HOST_SYNC_ENABLED", 1 };
inline const juce::ParameterID HOST_SYNC_CAPABLE { "HOST_SYNC_CAPABLE", 1 };
inline const juce::ParameterID SOURCE_SELECT { "SOURCE_SELECT", 1 };
inline const juce::ParameterID METERING_MODE { "METERING_MODE", 1 };
inline const juce::ParameterID TRANSPORT_PLAYING { "TRANSPORT_PLAYING", 1 };
inline const juce::ParameterID TRANSPORT_LOOP_ENABLED { "TRANSPORT_LOOP_ENABLED", 1 };
inline const juce::ParameterID TRANSPORT_SEEK_NORM { "TRANSPORT_SEEK_NORM", 1 };
inline const juce::ParameterID LOOP_START_NORM { "LOOP_START_NORM", 1 };
inline const juce::ParameterID LOOP_END_NORM { "LOOP_END_NORM", 1 };
inline const juce::ParameterID PLAYLIST_CURRENT_INDEX_NORM { "PLAYLIST_CURRENT_INDEX_NORM", 1 };
} // namespace ql3::id
