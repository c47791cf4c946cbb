#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

namespace Quillotron
{
// Reads MPEG-4 audio (".m4a") and ADTS AAC (".aac"), MPEG audio layer III (".mp3"), or WAV,
// AIFF and CAF holding samples or ALAC, through FFmpeg's libavformat and libavcodec; one instance
// per family. The WAV/AIFF/CAF family is registered after JUCE's readers, so it reads only what
// they refuse (64-bit float, for one), and CAF. Read only: createWriterFor gives no writer.
//
// What its readers report, as JUCE's own readers do:
// - sampleRate and numChannels of the decoded stream (HE-AAC: the rate after SBR);
// - bitsPerSample: 32 for lossy codecs (AAC, MP3), whose decoder produces 32-bit float samples
//   (usesFloatingPointData is set); a lossless codec (ALAC, samples) reports its stored bit depth;
// - lengthInSamples, exact to the sample:
//   * .m4a: encoder priming (the edit list's skip at the start) and padding (its trim at
//     the end) are removed, so sample 0 is the first sample the encoder was given and the
//     length is the original's;
//   * .aac (ADTS) has no place to record priming or padding: every decoded sample counts,
//     the encoder's leading priming frame included. The length is found by walking the
//     frame headers once when the reader is opened (the stream has no index).
//   * WAV, AIFF and CAF: the demuxer's length; their samples need no priming.
//   * .mp3: the encoder delay and padding of the LAME/Xing (or VBRI) header are removed, with
//     the decoder's own delay, as FFmpeg's demuxer gives them; without such a header every
//     decoded sample counts. The frames are walked once as for ADTS.
// - read() is sample-accurate from any position: a seek restarts decoding one frame
//   earlier and drops that frame, so the decoder's overlap is rebuilt and the samples equal
//   those of a read from the start (a seek into the first frame restarts the decoder). MP3
//   restarts far enough back for its bit reservoir as well. AAC's noise substitution decodes
//   to random noise, so such bands differ after a seek.
//
// Only FFmpeg's MPEG-4 and ADTS demuxers with its AAC and ALAC decoders, its MP3 demuxer with its
// MP3 decoders, and its WAV, AIFF and CAF demuxers with its sample-format and ALAC decoders, are
// used: a file holding another container or codec gives no reader.
// FFmpeg's libraries are loaded on first use.
//
// createReaderFor gives no reader for truncated or corrupt files (no audio stream, an index
// that promises more data than the file holds, a cut-off ADTS frame, a first frame that
// does not decode).
class FFmpegAudioFormat : public juce::AudioFormat
{
public:
    enum class Family
    {
        mpeg4Aac, // ".m4a", ".aac"
        mp3,       // ".mp3"
        wavAiffCaf // ".wav", ".aif", ".aiff", ".caf": what JUCE's readers refuse (64-bit float), and CAF
    };

    explicit FFmpegAudioFormat (Family family = Family::mpeg4Aac);
    ~FFmpegAudioFormat() override;

    juce::Array<int> getPossibleSampleRates() override;
    juce::Array<int> getPossibleBitDepths() override;
    bool canDoStereo() override { return true; }
    bool canDoMono() override { return true; }
    bool isCompressed() override { return true; }

    juce::AudioFormatReader* createReaderFor (juce::InputStream* sourceStream,
                                              bool deleteStreamIfOpeningFails) override;

    // Why the last createReaderFor on this thread gave no reader, when the file was not to blame
    // (FFmpeg's libraries cannot be loaded); empty otherwise.
    static juce::String& lastFailure();

    juce::AudioFormatWriter* createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                              const juce::StringPairArray&, int) override
    {
        return nullptr;
    }
    using juce::AudioFormat::createWriterFor;

private:
    Family family;
};

// Registers what this platform decodes beyond JUCE's basic formats (.m4a, .aac, .mp3, .caf, and
// the WAV and AIFF variants JUCE's readers refuse; JUCE's own MP3 reader is left out of the build,
// as it plays the encoder delay). Every format manager that calls registerBasicFormats() calls
// this right after it, so that JUCE's WAV and AIFF readers come first.
void registerPlatformAudioFormats (juce::AudioFormatManager& manager);
} // namespace Quillotron
