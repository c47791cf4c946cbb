/*
 * Makes the inputs of the processor tests: audio files on disk and state chunks in memory. A sine
 * buffer goes through writeAudioFile, which uses a JUCE writer or, for other formats, has ffmpeg
 * convert a temporary WAV. For chunks, playlistChunkXml builds the XML and wrapChunk puts the
 * binary frame around it; the two are separate so that a test can alter the text in between. The
 * files belong to a TempFolder and vanish with it.
 */
#pragma once

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>
#include <cstdlib>

namespace ql3::test
{
// A unique temporary folder, removed with the object.
class TempFolder
{
public:
    TempFolder()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getChildFile ("ql3-test-" + juce::Uuid().toString()))
    {
        folder.createDirectory();
    }
    ~TempFolder() { folder.deleteRecursively(); }

    // Gives a path inside the folder and creates nothing there.
    juce::File file (const juce::String& name) const { return folder.getChildFile (name); }
    const juce::File& get() const { return folder; }

private:
    juce::File folder;
};

// A sine of the given frequency and amplitude on both channels (channel 1 a quarter turn later).
inline juce::AudioBuffer<float> sine (double frequency, double sampleRate, int length, float amplitude = 0.5f,
                                      int channels = 2)
{
    juce::AudioBuffer<float> b (channels, length);
    // The phase moves by c * pi / 2. At sample 0 channel 0 is 0 and channel 1 is at full
    // amplitude, so swapped or copied channels can be told apart.
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < length; ++i)
            b.setSample (c, i, amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * frequency * i / sampleRate
                                                              + c * juce::MathConstants<double>::halfPi));
    return b;
}

// Writes the buffer with one of JUCE's writers (".wav", ".aif", ".flac", ".ogg"); false on failure.
inline bool writeWithJuce (const juce::File& f, const juce::AudioBuffer<float>& b, double sampleRate, int bits = 24)
{
    std::unique_ptr<juce::AudioFormat> format;
    const auto ext = f.getFileExtension().toLowerCase();
    if (ext == ".wav")
        format = std::make_unique<juce::WavAudioFormat>();
    else if (ext == ".aif" || ext == ".aiff")
        format = std::make_unique<juce::AiffAudioFormat>();
    else if (ext == ".flac")
        format = std::make_unique<juce::FlacAudioFormat>();
    else if (ext == ".ogg")
    {
        format = std::make_unique<juce::OggVorbisAudioFormat>();
        // Ogg Vorbis gets 16 bits whatever the caller asked for.
        bits = 16;
    }
    else
        return false;

    // JUCE's file stream appends to an existing file, so old content has to go first.
    f.deleteFile();
    auto out = f.createOutputStream();
    if (out == nullptr)
        return false;
    const int quality = ext == ".ogg" ? 8 : 0;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        format->createWriterFor (out.get(), sampleRate, (unsigned) b.getNumChannels(), bits, {}, quality));
    if (writer == nullptr)
        return false;
    // The writer owns the stream once it exists. On a null writer the stream still belongs to out,
    // so the release has to come after the check.
    out.release();
    return writer->writeFromAudioSampleBuffer (b, 0, b.getNumSamples());
}

// Writes any format: JUCE's writers where they exist, otherwise Debian's ffmpeg command line
// (".mp3", ".m4a", ".aac", ".caf" with ALAC) from a WAV written first.
inline bool writeAudioFile (const juce::File& f, const juce::AudioBuffer<float>& b, double sampleRate)
{
    const auto ext = f.getFileExtension().toLowerCase();
    if (ext == ".wav" || ext == ".aif" || ext == ".aiff" || ext == ".flac" || ext == ".ogg")
        return writeWithJuce (f, b, sampleRate);

    // "x.mp3" is made from "x-source.wav" beside it; a file of that name is overwritten and then
    // deleted.
    const auto wav = f.getSiblingFile (f.getFileNameWithoutExtension() + "-source.wav");
    if (! writeWithJuce (wav, b, sampleRate))
        return false;
    juce::String codec = ext == ".mp3" ? "-c:a libmp3lame -b:a 192k" : ext == ".caf" ? "-c:a alac" : "-c:a aac -b:a 192k";
    // A bare .aac file has no container, so the ADTS framing is asked for by name.
    if (ext == ".aac")
        codec << " -f adts";
    const auto command = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + wav.getFullPathName() + "' " + codec
                         + " '" + f.getFullPathName() + "'";
    const bool ok = std::system (command.toRawUTF8()) == 0 && f.existsAsFile();
    // The WAV goes whether or not ffmpeg succeeded.
    wav.deleteFile();
    return ok;
}

// The framework's binary wrapper around an XML text: magic, length, text, zero byte.
inline juce::MemoryBlock wrapChunk (const char* text, size_t size)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.writeInt (0x21324356);
    // The length leaves out the closing zero: 5 bytes of text give a block of 4 + 4 + 5 + 1 = 14
    // bytes.
    out.writeInt ((int) size);
    out.write (text, size);
    out.writeByte (0);
    // Trims the block to the bytes written; until then it may be larger, and tests rely on its
    // exact size.
    out.flush();
    return block;
}

inline juce::MemoryBlock wrapChunk (const juce::String& xmlText)
{
    // Counts bytes, not characters, which differ once a path holds non-ASCII letters.
    return wrapChunk (xmlText.toRawUTF8(), xmlText.getNumBytesAsUTF8());
}

// The XML of a state chunk with a playlist of the given files (params: "PARAM" children).
inline juce::String playlistChunkXml (const juce::Array<juce::File>& files, int currentIndex,
                                      const juce::StringPairArray& params = {},
                                      const juce::StringPairArray& transport = {})
{
    juce::XmlElement root ("Quillotron3State");
    auto* p = root.createNewChildElement ("PARAMETERS");
    for (auto& key : params.getAllKeys())
    {
        auto* param = p->createNewChildElement ("PARAM");
        param->setAttribute ("id", key);
        param->setAttribute ("value", params[key]);
    }
    auto* playlist = root.createNewChildElement ("Playlist");
    playlist->setAttribute ("currentIndex", currentIndex);
    for (int i = 0; i < files.size(); ++i)
    {
        auto* item = playlist->createNewChildElement ("Item");
        item->setAttribute ("id", "saved" + juce::String (i));
        // Paths are written unchecked, so missing files can be saved on purpose.
        item->setAttribute ("path", files[i].getFullPathName());
        item->setAttribute ("name", files[i].getFileName());
    }
    auto* t = root.createNewChildElement ("Transport");
    for (auto& key : transport.getAllKeys())
        t->setAttribute (key, transport[key]);
    return root.toString (juce::XmlElement::TextFormat().singleLine());
}
} // namespace ql3::test
