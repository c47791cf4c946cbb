// The FFmpeg readers for .m4a, .aac, .mp3, .caf and the WAV and AIFF variants JUCE's readers
// refuse, on files made by Debian's ffmpeg command line.
#include <gtest/gtest.h>

#include <ffmpeg/FFmpegAudioFormat.h>

#include <cmath>
#include <cstdlib>

namespace
{
constexpr int rate = 44100;
// 44877 samples make 43 full frames of 1024 and 845 samples over, so a reader that rounds to whole
// frames reports a wrong length.
constexpr int lengthSamples = 44100 + 777; // not a multiple of the AAC frame

// The value depends on nothing but channel and index, so a test can work out the expected sample
// at any position without keeping the signal. The two amplitudes add up to at most 0.6, which
// cannot clip, and the first tone differs per channel so that swapped channels show up as error.
float reference (int channel, int i)
{
    // Two tones per channel, well inside AAC's band, never subnormal.
    const auto t = (double) i / rate;
    return (float) (0.4 * std::sin (2.0 * juce::MathConstants<double>::pi * (channel == 0 ? 441.0 : 663.0) * t)
                    + 0.2 * std::sin (2.0 * juce::MathConstants<double>::pi * 1234.5 * t));
}

class FFmpegFiles : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        dir = new juce::File (juce::File::createTempFile ("ql3-ffmpeg"));
        ASSERT_TRUE (dir->createDirectory());

        // The source: 24-bit stereo WAV written by JUCE.
        auto wav = dir->getChildFile ("source.wav");
        {
            juce::WavAudioFormat format;
            auto out = wav.createOutputStream();
            ASSERT_NE (out, nullptr);
            std::unique_ptr<juce::AudioFormatWriter> writer (format.createWriterFor (out.get(), rate, 2, 24, {}, 0));
            ASSERT_NE (writer, nullptr);
            out.release();
            juce::AudioBuffer<float> b (2, lengthSamples);
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < lengthSamples; ++i)
                    b.setSample (c, i, reference (c, i));
            ASSERT_TRUE (writer->writeFromAudioSampleBuffer (b, 0, lengthSamples));
        }

        encode ("-c:a aac -b:a 256k -aac_pns 0", "stereo.m4a");
        // Noise substitution (on by default) decodes to random noise, different after every
        // seek; the files that check bit-exact seeking are encoded without it.
        encode ("-c:a aac -b:a 256k -movflags +faststart", "faststart.m4a");
        encode ("-c:a aac -b:a 256k -aac_pns 0 -f adts", "stereo.aac");
        encode ("-c:a aac -b:a 128k -aac_pns 0 -ac 1 -f adts", "mono.aac");
        encode ("-c:a alac -sample_fmt s32p", "lossless.m4a");
        encode ("-c:a aac -b:a 128k -ar 48000", "rate48k.M4A");
        // Other containers and codecs under our names.
        encode ("-c:a libvorbis -f matroska", "matroska-inside.m4a");
        encode ("-c:a libmp3lame -f mp4", "mp3-in-mp4.m4a");
        encode ("-c:a flac -f mp4 -strict experimental", "flac-in-mp4.m4a");
        encode ("-c:a libmp3lame -f mp3", "mp3-inside.aac");

        // MP3 as encoders leave it: CBR with an Info header, VBR with a Xing header and cover
        // art, a low rate whose frames borrow from many frames before them, and a file behind
        // a 1 MB ID3v2 tag (padding, as taggers leave room).
        encode ("-c:a libmp3lame -b:a 320k", "cbr320.mp3");
        {
            const auto in = dir->getChildFile ("source.wav").getFullPathName();
            const auto out = dir->getChildFile ("vbr-v0-art.mp3").getFullPathName();
            const auto command = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + in
                                 + "' -f lavfi -i color=c=red:s=64x64:d=0.1 -frames:v 1 -map 0:a -map 1:v -c:a libmp3lame -q:a 0"
                                   " -c:v png -disposition:v attached_pic -id3v2_version 3 '" + out + "'";
            ASSERT_EQ (std::system (command.toRawUTF8()), 0) << command;
        }
        encode ("-c:a libmp3lame -b:a 32k -ar 22050 -ac 1", "low-rate.mp3");
        encode ("-c:a libmp3lame -b:a 192k -id3v2_version 0", "untagged.mp3");
        {
            juce::MemoryBlock tagged;
            constexpr int tagSize = 1 << 20;
            const unsigned char header[10] { 'I', 'D', '3', 3, 0, 0, (unsigned char) ((tagSize >> 21) & 0x7f),
                                             (unsigned char) ((tagSize >> 14) & 0x7f), (unsigned char) ((tagSize >> 7) & 0x7f),
                                             (unsigned char) (tagSize & 0x7f) };
            tagged.append (header, sizeof (header));
            tagged.setSize (tagged.getSize() + tagSize, true);
            juce::MemoryBlock audio;
            dir->getChildFile ("untagged.mp3").loadFileAsData (audio);
            tagged.append (audio.getData(), audio.getSize());
            dir->getChildFile ("big-tag.mp3").replaceWithData (tagged.getData(), tagged.getSize());
        }
        // What JUCE's WAV and AIFF readers refuse, and CAF.
        encode ("-c:a pcm_f64le", "float64.wav");
        encode ("-c:a pcm_f64be -f aiff", "float64.aif");
        encode ("-c:a pcm_s24be -f caf", "samples.caf");
        encode ("-c:a alac -f caf", "lossless.caf");
        encode ("-c:a libmp3lame -f wav", "mp3-inside.wav");

        encode ("-c:a mp2 -f mp2", "mp2-inside.mp3");
        encode ("-c:a aac -f adts", "adts-inside.mp3");
    }

    static void TearDownTestSuite()
    {
        dir->deleteRecursively();
        delete dir;
        dir = nullptr;
    }

    // A failed ASSERT returns from this helper alone: the set-up carries on with the next file and
    // the failure stays recorded.
    static void encode (const juce::String& options, const juce::String& name)
    {
        const auto in = dir->getChildFile ("source.wav").getFullPathName();
        const auto out = dir->getChildFile (name).getFullPathName();
        // The paths are quoted so that spaces stay inside one argument; the options are not,
        // because the shell has to split them. With -nostdin ffmpeg cannot wait for input at the
        // terminal.
        const auto command = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + in + "' " + options + " '" + out + "'";
        ASSERT_EQ (std::system (command.toRawUTF8()), 0) << command;
    }

    static juce::File file (const juce::String& name) { return dir->getChildFile (name); }

    void SetUp() override
    {
        formats.registerBasicFormats();
        Quillotron::registerPlatformAudioFormats (formats);
    }

    // Gives null when no registered format that handles the file's extension accepts its content;
    // otherwise the caller owns the reader.
    std::unique_ptr<juce::AudioFormatReader> open (const juce::File& f)
    {
        return std::unique_ptr<juce::AudioFormatReader> (formats.createReaderFor (f));
    }

    // One sequential read from sample 0, with the buffer sized from what the reader reports. The
    // seeking test takes this result as its yardstick.
    static juce::AudioBuffer<float> readAll (juce::AudioFormatReader& reader)
    {
        juce::AudioBuffer<float> b ((int) reader.numChannels, (int) reader.lengthInSamples);
        reader.read (&b, 0, (int) reader.lengthInSamples, 0, true, true);
        return b;
    }

    // Frames in an ADTS file, counted from its headers (independent of the reader).
    static juce::int64 adtsFrames (const juce::File& f)
    {
        juce::MemoryBlock data;
        f.loadFileAsData (data);
        const auto* d = static_cast<const unsigned char*> (data.getData());
        juce::int64 frames = 0;
        size_t pos = 0;
        // A frame needs at least its 7 header bytes and the twelve set bits of the sync word; the
        // count ends at the first place where either is missing.
        while (pos + 7 <= data.getSize() && d[pos] == 0xff && (d[pos + 1] & 0xf0) == 0xf0)
        {
            // The 13-bit length is spread over three bytes: 2 bits, then 8, then 3. With 0x20 in
            // the middle byte, 0x60 in the last and the low bits of the first clear, it is 256 + 3
            // = 259. It includes the header, so adding it to pos reaches the next frame. A length
            // below 7 ends the count, since a zero would keep the loop on the same spot.
            const size_t len = (size_t) (((d[pos + 3] & 3) << 11) | (d[pos + 4] << 3) | (d[pos + 5] >> 5));
            if (len < 7)
                break;
            pos += len;
            ++frames;
        }
        return frames;
    }

    static juce::File* dir;
    juce::AudioFormatManager formats;
};

juce::File* FFmpegFiles::dir = nullptr;
} // namespace

TEST_F (FFmpegFiles, ReportsWhatJuceReadersReport)
{
    struct Case
    {
        const char* name;
        double rate;
        unsigned channels, bits;
        // A negative value selects how the length is checked below; -3 compares it with the source
        // length, give or take 64 samples.
        juce::int64 length; // -1: the ADTS frame count times 1024, -2: resampled
    };
    const Case cases[] {
        { "stereo.m4a", 44100.0, 2, 32, -3 },
        { "faststart.m4a", 44100.0, 2, 32, -3 },
        { "lossless.m4a", 44100.0, 2, 24, lengthSamples },
        { "rate48k.M4A", 48000.0, 2, 32, -2 },
        { "stereo.aac", 44100.0, 2, 32, -1 },
        { "mono.aac", 44100.0, 1, 32, -1 },
    };
    for (const auto& c : cases)
    {
        auto reader = open (file (c.name));
        ASSERT_NE (reader, nullptr) << c.name;
        EXPECT_EQ (reader->getFormatName(), "MPEG-4 / AAC (FFmpeg)") << c.name;
        EXPECT_EQ (reader->sampleRate, c.rate) << c.name;
        EXPECT_EQ (reader->numChannels, c.channels) << c.name;
        // Samples are delivered as floats even for the lossless file, whose bitsPerSample still
        // gives the 24 bits of its source.
        EXPECT_TRUE (reader->usesFloatingPointData) << c.name;
        EXPECT_EQ (reader->bitsPerSample, c.bits) << c.name;
        // The tolerance of 64 is far below a frame of 1024, so a priming frame left in would fail.
        // For the resampled file the expected length is 44877 * 48000 / 44100, about 48845.7.
        if (c.length >= 0)
            EXPECT_EQ (reader->lengthInSamples, c.length) << c.name;
        else if (c.length == -3) // FFmpeg's AAC encoder records its end trim a few samples short
            EXPECT_NEAR ((double) reader->lengthInSamples, lengthSamples, 64.0) << c.name;
        else if (c.length == -1)
            EXPECT_EQ (reader->lengthInSamples, adtsFrames (file (c.name)) * 1024) << c.name;
        else // resampled by the encoder: the length at the new rate
            EXPECT_NEAR ((double) reader->lengthInSamples, lengthSamples * 48000.0 / 44100.0, 64.0) << c.name;
    }
}

// A 24-bit sample fits a float's mantissa exactly, so comparing floats for equality is as strict
// here as comparing the integers.
TEST_F (FFmpegFiles, LosslessIsBitExactAndReportsItsDepth)
{
    auto reader = open (file ("lossless.m4a"));
    ASSERT_NE (reader, nullptr);
    auto decoded = readAll (*reader);
    auto wav = open (file ("source.wav"));
    ASSERT_NE (wav, nullptr);
    auto original = readAll (*wav);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < lengthSamples; ++i)
            ASSERT_EQ (decoded.getSample (c, i), original.getSample (c, i)) << c << ":" << i;
}

TEST_F (FFmpegFiles, AacPrimingIsRemovedInMpeg4)
{
    // Sample 0 of the .m4a is sample 0 of the source: off by a frame, the error would be
    // as loud as the signal.
    auto reader = open (file ("stereo.m4a"));
    ASSERT_NE (reader, nullptr);
    auto decoded = readAll (*reader);
    double err = 0.0, sig = 0.0;
    for (int c = 0; c < 2; ++c)
        for (int i = 2048; i < lengthSamples - 2048; ++i)
        {
            const double r = reference (c, i);
            err += std::pow (decoded.getSample (c, i) - r, 2.0);
            sig += r * r;
        }
    // 30 dB means the error carries less than a thousandth of the signal's energy. A slip of 1024
    // samples moves the 441 Hz tone by 10.24 periods, nearly a quarter period out of phase, and
    // lands far below that. The 2048 samples at either end are left out of the sums.
    EXPECT_GT (10.0 * std::log10 (sig / err), 30.0); // SNR in dB
}

TEST_F (FFmpegFiles, AdtsKeepsThePrimingFrame)
{
    // The ADTS stream counts every decoded sample: the source starts one frame late.
    auto reader = open (file ("stereo.aac"));
    ASSERT_NE (reader, nullptr);
    auto decoded = readAll (*reader);
    double err = 0.0, sig = 0.0;
    for (int i = 4096; i < lengthSamples - 2048; ++i)
    {
        // Decoded sample 4096 is compared with source sample 3072, one frame of 1024 earlier.
        const double r = reference (0, i - 1024);
        err += std::pow (decoded.getSample (0, i) - r, 2.0);
        sig += r * r;
    }
    EXPECT_GT (10.0 * std::log10 (sig / err), 30.0);
}

// MP3 plays what the encoder was given and nothing else: the encoder's delay and padding (from
// the LAME/Xing header) and the decoder's delay are gone, so the length is the source's and the
// source's sample 0 is the reader's sample 0.
TEST_F (FFmpegFiles, Mp3PlaysWithoutEncoderDelayOrPadding)
{
    for (const char* name : { "cbr320.mp3", "vbr-v0-art.mp3", "big-tag.mp3" })
    {
        auto reader = open (file (name));
        ASSERT_NE (reader, nullptr) << name;
        EXPECT_EQ (reader->getFormatName(), "MP3 (FFmpeg)") << name;
        EXPECT_EQ (reader->sampleRate, 44100.0) << name;
        EXPECT_EQ (reader->numChannels, 2u) << name;
        EXPECT_EQ (reader->bitsPerSample, 32u) << name;
        EXPECT_EQ (reader->lengthInSamples, lengthSamples) << name;

        // The lag that matches the source best, within two frames either way.
        auto decoded = readAll (*reader);
        int bestLag = 0;
        double bestError = 1.0e30, errorAtZero = 0.0, signal = 0.0;
        for (int lag = -2304; lag <= 2304; ++lag)
        {
            double err = 0.0;
            for (int i = 4096; i < lengthSamples - 4096; i += 3)
                err += std::pow (decoded.getSample (0, i) - reference (0, i - lag), 2.0);
            if (err < bestError)
                bestError = err, bestLag = lag;
            if (lag == 0)
                errorAtZero = err;
        }
        for (int i = 4096; i < lengthSamples - 4096; i += 3)
            signal += std::pow (reference (0, i), 2.0);
        EXPECT_EQ (bestLag, 0) << name;
        EXPECT_GT (10.0 * std::log10 (signal / errorAtZero), 25.0) << name; // SNR in dB
    }

    // Without such a header every decoded sample counts, as FFmpeg gives them.
    auto untagged = open (file ("untagged.mp3"));
    ASSERT_NE (untagged, nullptr);
    EXPECT_EQ (untagged->lengthInSamples, lengthSamples);
    auto low = open (file ("low-rate.mp3"));
    ASSERT_NE (low, nullptr);
    EXPECT_EQ (low->sampleRate, 22050.0);
    EXPECT_EQ (low->numChannels, 1u);
    EXPECT_NEAR ((double) low->lengthInSamples, lengthSamples / 2.0, 1.0);
}

// A WAV or AIFF file that JUCE's readers refuse (64-bit float) and CAF (samples or ALAC) play
// as they are; what JUCE's readers take stays theirs.
TEST_F (FFmpegFiles, WavAiffAndCafBeyondJucesReadersAreBitExact)
{
    auto wav = open (file ("source.wav"));
    ASSERT_NE (wav, nullptr);
    EXPECT_EQ (wav->getFormatName(), "WAV file");
    const auto original = readAll (*wav);

    struct Case
    {
        const char* name;
        unsigned bits;
    };
    for (auto [name, bits] : { Case { "float64.wav", 64 }, Case { "float64.aif", 64 }, Case { "samples.caf", 24 },
                               Case { "lossless.caf", 24 } })
    {
        auto reader = open (file (name));
        ASSERT_NE (reader, nullptr) << name;
        EXPECT_EQ (reader->getFormatName(), "WAV / AIFF / CAF (FFmpeg)") << name;
        EXPECT_EQ (reader->sampleRate, 44100.0) << name;
        EXPECT_EQ (reader->numChannels, 2u) << name;
        EXPECT_EQ (reader->bitsPerSample, bits) << name;
        EXPECT_EQ (reader->lengthInSamples, lengthSamples) << name;
        const auto decoded = readAll (*reader);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < lengthSamples; ++i)
                ASSERT_EQ (decoded.getSample (c, i), original.getSample (c, i)) << name << " " << c << ":" << i;
    }
}

TEST_F (FFmpegFiles, ReadsSampleAccuratelyFromAnyPosition)
{
    struct Case
    {
        const char* name;
        float tolerance;
    };
    for (auto [name, tolerance] : { Case { "stereo.m4a", 0.0f }, Case { "stereo.aac", 0.0f }, Case { "mono.aac", 0.0f },
                                    Case { "lossless.m4a", 0.0f }, Case { "faststart.m4a", 0.02f },
                                    Case { "cbr320.mp3", 0.0f }, Case { "vbr-v0-art.mp3", 0.0f },
                                    Case { "low-rate.mp3", 0.0f }, Case { "big-tag.mp3", 0.0f },
                                    Case { "float64.wav", 0.0f }, Case { "samples.caf", 0.0f },
                                    Case { "lossless.caf", 0.0f } })
    {
        juce::AudioBuffer<float> whole;
        {
            auto reader = open (file (name));
            ASSERT_NE (reader, nullptr) << name;
            whole = readAll (*reader);
        }
        auto reader = open (file (name));
        const auto length = (int) reader->lengthInSamples;
        // Forward, backward, across frame edges, at the very end and past it.
        const std::pair<int, int> reads[] { { 30000, 500 }, { 0, 1 },       { 1023, 3 },        { 1024, 1024 },
                                            { 5000, 7000 }, { 2047, 2 },    { length - 10, 10 }, { 17, 40000 },
                                            { 1025, 1 },    { 40000, 100 }, { 39000, 100 },     { length - 1, 1 },
                                            { length / 2, 600 } };
        for (auto [start, count] : reads)
        {
            if (start + count > length)
                continue; // the low-rate file is half as long

            juce::AudioBuffer<float> part ((int) reader->numChannels, count);
            part.clear();
            reader->read (&part, 0, count, start, true, true);
            for (int c = 0; c < part.getNumChannels(); ++c)
                for (int i = 0; i < count; ++i)
                    ASSERT_NEAR (part.getSample (c, i), whole.getSample (c, start + i), tolerance)
                        << name << " read " << start << "+" << count << " at " << i;
        }

        juce::AudioBuffer<float> past ((int) reader->numChannels, 64);
        past.clear();
        reader->read (&past, 0, 64, length - 32, true, true);
        for (int i = 32; i < 64; ++i)
            EXPECT_EQ (past.getSample (0, i), 0.0f) << name;
    }
}

TEST_F (FFmpegFiles, TruncatedOrCorruptFilesGiveNoReader)
{
    const auto cut = [] (const juce::String& from, const juce::String& to, double fraction, int extraBytes) {
        juce::MemoryBlock data;
        file (from).loadFileAsData (data);
        const auto size = (size_t) (data.getSize() * fraction) + (size_t) extraBytes;
        file (to).replaceWithData (data.getData(), size);
    };
    cut ("stereo.m4a", "cut-index-lost.m4a", 0.5, 0);     // moov at the end: gone
    cut ("faststart.m4a", "cut-data-short.m4a", 0.6, 0);  // index promises more than there is
    cut ("stereo.aac", "cut-frame.aac", 0.5, 3);          // cut inside a frame
    cut ("stereo.m4a", "header-only.m4a", 0.0, 20);
    file ("empty.m4a").replaceWithText ("");
    {
        juce::Random random (1234);
        juce::MemoryBlock noise (8192);
        for (size_t i = 0; i < noise.getSize(); ++i)
            noise[i] = (char) random.nextInt (256);
        file ("noise.m4a").replaceWithData (noise.getData(), noise.getSize());
        file ("noise.aac").replaceWithData (noise.getData(), noise.getSize());
        file ("noise.mp3").replaceWithData (noise.getData(), noise.getSize());
        file ("noise.caf").replaceWithData (noise.getData(), noise.getSize());
    }
    file ("source.wav").copyFileTo (file ("wave-inside.m4a"));
    file ("source.wav").copyFileTo (file ("wave-inside.mp3"));
    file ("empty.mp3").replaceWithText ("");

    for (const char* name : { "cut-index-lost.m4a", "cut-data-short.m4a", "cut-frame.aac", "header-only.m4a",
                              "empty.m4a", "noise.m4a", "noise.aac", "wave-inside.m4a", "noise.mp3",
                              "wave-inside.mp3", "empty.mp3", "noise.caf" })
        EXPECT_EQ (open (file (name)), nullptr) << name;

    // A reader refused on a stream it may not delete leaves the stream to its owner.
    Quillotron::FFmpegAudioFormat format;
    juce::MemoryInputStream stream ("not audio at all", 16, false);
    EXPECT_EQ (format.createReaderFor (&stream, false), nullptr);
    EXPECT_EQ (stream.getPosition(), 0);
}

TEST_F (FFmpegFiles, RegistersOnceBesideTheBasicFormats)
{
    const int before = formats.getNumKnownFormats();
    Quillotron::registerPlatformAudioFormats (formats);
    EXPECT_EQ (formats.getNumKnownFormats(), before);
    EXPECT_NE (formats.findFormatForFileExtension (".m4a"), nullptr);
    EXPECT_NE (formats.findFormatForFileExtension ("aac"), nullptr);
    ASSERT_NE (formats.findFormatForFileExtension (".mp3"), nullptr);
    EXPECT_EQ (formats.findFormatForFileExtension (".mp3")->getFormatName(), "MP3 (FFmpeg)"); // not JUCE's
    EXPECT_TRUE (formats.getWildcardForAllFormats().contains ("*.m4a"));
}

// Only the MPEG-4 and ADTS demuxers with the AAC and ALAC decoders, the MP3 demuxer with the MP3
// decoder, and the WAV, AIFF and CAF demuxers with the sample and ALAC decoders, are ever used: a
// file with our name that holds another container or codec is refused.
TEST_F (FFmpegFiles, OtherContainersAndCodecsAreRefused)
{
    for (const char* name : { "matroska-inside.m4a", "mp3-in-mp4.m4a", "flac-in-mp4.m4a", "mp3-inside.aac",
                              "mp2-inside.mp3", "adts-inside.mp3", "mp3-inside.wav" })
    {
        ASSERT_TRUE (file (name).existsAsFile()) << name;
        EXPECT_EQ (open (file (name)), nullptr) << name;
        EXPECT_TRUE (Quillotron::FFmpegAudioFormat::lastFailure().isEmpty()) << name; // the file's fault
    }
}
