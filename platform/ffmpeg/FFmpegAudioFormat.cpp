/*
 * Reads AAC, ALAC, MP3 and PCM files through FFmpeg libraries fetched at run time and offers them
 * as JUCE audio formats. createReaderFor wraps the caller's stream in a reader, whose open() picks
 * one demuxer, checks the codec, and settles the length and the seek method. After that,
 * readSamples serves requests from the last decoded frame, and seeks or decodes when the wanted
 * sample is not in it. Positions are kept on one output timeline in samples, with the encoder's
 * priming before zero, and stretches that do not decode read as silence so that later audio keeps
 * its place.
 */
#include "FFmpegAudioFormat.h"

#include "FFmpegLibraries.h"

#include <algorithm>
#include <vector>

namespace Quillotron
{
namespace
{
const char* const mpeg4FormatName = "MPEG-4 / AAC (FFmpeg)";
const char* const mp3FormatName = "MP3 (FFmpeg)";
const char* const pcmFormatName = "WAV / AIFF / CAF (FFmpeg)";

// The name is also the identity by which registerPlatformAudioFormats recognises a format, so the
// names must differ. A new family needs a case here and in extensionsOf, or it falls through to
// the MPEG-4 answer.
const char* formatNameOf (FFmpegAudioFormat::Family family)
{
    switch (family)
    {
        case FFmpegAudioFormat::Family::mp3: return mp3FormatName;
        case FFmpegAudioFormat::Family::wavAiffCaf: return pcmFormatName;
        case FFmpegAudioFormat::Family::mpeg4Aac: break;
    }
    return mpeg4FormatName;
}

const char* extensionsOf (FFmpegAudioFormat::Family family)
{
    switch (family)
    {
        case FFmpegAudioFormat::Family::mp3: return ".mp3";
        case FFmpegAudioFormat::Family::wavAiffCaf: return ".wav .aif .aiff .caf";
        case FFmpegAudioFormat::Family::mpeg4Aac: break;
    }
    return ".m4a .aac";
}

// The sample formats of WAV, AIFF and CAF that FFmpeg decodes, and ALAC (in CAF).
constexpr AVCodecID pcmCodecs[] { AV_CODEC_ID_PCM_U8,    AV_CODEC_ID_PCM_S8,    AV_CODEC_ID_PCM_S16LE,
                                  AV_CODEC_ID_PCM_S16BE, AV_CODEC_ID_PCM_S24LE, AV_CODEC_ID_PCM_S24BE,
                                  AV_CODEC_ID_PCM_S32LE, AV_CODEC_ID_PCM_S32BE, AV_CODEC_ID_PCM_F32LE,
                                  AV_CODEC_ID_PCM_F32BE, AV_CODEC_ID_PCM_F64LE, AV_CODEC_ID_PCM_F64BE,
                                  AV_CODEC_ID_PCM_ALAW,  AV_CODEC_ID_PCM_MULAW, AV_CODEC_ID_ALAC };
// The same set as pcmCodecs, by decoder name, as FFmpeg's codec_whitelist option takes it. Keep
// the two in step: a codec missing from either list is refused.
const char* const pcmDecoders = "pcm_u8,pcm_s8,pcm_s16le,pcm_s16be,pcm_s24le,pcm_s24be,pcm_s32le,pcm_s32be,"
                                "pcm_f32le,pcm_f32be,pcm_f64le,pcm_f64be,pcm_alaw,pcm_mulaw,alac";

// libav* speak on stderr unless told otherwise; the plug-in's stderr belongs to the crash log.
void silenceFFmpegLog (const FFmpegLibraries& ff)
{
    // The log level belongs to the whole process. A function-local static sets it once, even when
    // several threads open readers at the same time.
    static const bool once = [&ff] {
        ff.av_log_set_level (AV_LOG_QUIET);
        return true;
    }();
    juce::ignoreUnused (once);
}

// FFmpeg expects AVERROR_EOF at the end of the data, not 0. The stream's end and a failed read
// both come out as the end here.
int readFromStream (void* opaque, uint8_t* buffer, int size)
{
    auto* stream = static_cast<juce::InputStream*> (opaque);
    const auto n = stream->read (buffer, size);
    return n > 0 ? n : AVERROR_EOF;
}

// Answers FFmpeg's seek callback with the new absolute position, or -1 when the move is not
// possible.
int64_t seekInStream (void* opaque, int64_t offset, int whence)
{
    auto* stream = static_cast<juce::InputStream*> (opaque);
    const auto total = stream->getTotalLength();
    int64_t target = 0;

    // AVSEEK_FORCE is a flag added to the mode and has to be masked off before the comparison.
    // AVSEEK_SIZE asks for the length and must not move the stream.
    switch (whence & ~AVSEEK_FORCE)
    {
        case AVSEEK_SIZE: return total >= 0 ? total : -1;
        case SEEK_SET: target = offset; break;
        case SEEK_CUR: target = stream->getPosition() + offset; break;
        case SEEK_END:
            if (total < 0)
                return -1;
            // The offset is normally negative here: a length of 1000 and an offset of -128 give
            // 872.
            target = total + offset;
            break;
        default: return -1;
    }
    if (target < 0)
        return -1;
    return stream->setPosition (target) ? target : -1;
}

// True when the packet is exactly one whole ADTS frame with its 7-byte header; a last frame that
// was cut short fails the length test.
bool isAdtsHeaderOf (const AVPacket& packet)
{
    if (packet.size < 7)
        return false;
    const auto* d = packet.data;
    // The mask checks the rest of the sync word and the two layer bits, which must be zero, and
    // ignores the MPEG version and checksum bits: 0xf0, 0xf1, 0xf8 and 0xf9 pass.
    if (d[0] != 0xff || (d[1] & 0xf6) != 0xf0)
        return false;
    // The length is 13 bits spread over three bytes. For 371 the fields are 0, 46 and 3: 0 << 11 |
    // 46 << 3 | 3 = 368 + 3.
    const int frameLength = ((d[3] & 0x03) << 11) | (d[4] << 3) | (d[5] >> 5);
    return frameLength == packet.size;
}

// Checks the header's form only; unlike the ADTS test it does not compare the length. A second
// byte of 0xfb passes: (0xfb >> 1) & 3 is 1.
bool isMp3HeaderOf (const AVPacket& packet)
{
    // Frame sync, then layer III.
    return packet.size >= 4 && packet.data[0] == 0xff && (packet.data[1] & 0xe0) == 0xe0
           && ((packet.data[1] >> 1) & 3) == 1;
}

// One compressed frame of the stream: where it starts on the output timeline (samples,
// sample 0 = first sample after the encoder's priming) and how to seek to it.
struct PacketInfo
{
    // Negative for frames that lie in the priming: with 1024 samples of it, the first frame starts
    // at -1024 and the second at 0.
    juce::int64 start = 0;
    juce::int64 timestamp = 0; // stream time base (MPEG-4) or byte position (ADTS, MP3)
};

// Decides how the length is found and how seekTo works. The first three fill `packets` and seek
// through it; the last three leave it empty and rely on the demuxer.
enum class Container
{
    mpeg4, // a sample table
    adts,  // frames walked once
    mp3,   // frames walked once
    wav,   // the demuxer seeks by time stamp
    aiff,
    caf
};

// Holds one decoded frame, which covers frameStart to frameStart + frameLength on the timeline,
// while decodePosition says where the next one is expected. open() must have returned true before
// samples are read. Reads change this state without a lock, so a reader serves one thread at a
// time.
class FFmpegReader final : public juce::AudioFormatReader
{
public:
    // The libraries are kept by reference and must outlive the reader. Nothing is opened yet, so a
    // failure can be reported by open().
    FFmpegReader (juce::InputStream* in, const FFmpegLibraries& libraries, FFmpegAudioFormat::Family family)
        : juce::AudioFormatReader (in, formatNameOf (family)), family (family), ff (libraries)
    {
    }

    ~FFmpegReader() override
    {
        // With custom I/O, closing the container leaves `io` alone, so it is freed afterwards by
        // hand. Its buffer is freed through io->buffer, because FFmpeg may have replaced the one
        // first handed over. The base class deletes the input stream after this body, so the
        // stream outlasts everything that reads from it. A partly opened reader gets here too,
        // with some pointers still null.
        ff.av_frame_free (&frame);
        ff.av_packet_free (&packet);
        ff.swr_free (&resampler);
        ff.avcodec_free_context (&decoder);
        ff.avformat_close_input (&container);
        if (io != nullptr)
            ff.av_freep (&io->buffer);
        ff.avio_context_free (&io);
    }

    // A false return leaves what was allocated to the destructor. The steps depend on each other:
    // the container gives the stream, the stream gives the decoder, and the decoder gives the rate
    // that the index needs.
    bool open()
    {
        silenceFFmpegLog (ff);

        // Only the demuxers of our formats ever see the file (no probing by the others),
        // through our own I/O only.
        if (family == FFmpegAudioFormat::Family::mp3)
        {
            // `kind` is set before openContainer, which picks its whitelists by it.
            kind = Container::mp3;
            if (! openContainer ("mp3"))
                return false;
        }
        else if (family == FFmpegAudioFormat::Family::wavAiffCaf)
        {
            // The file's magic names its one demuxer.
            const auto start = input->getPosition();
            char magic[4] {};
            const bool read = input->read (magic, 4) == 4;
            // Goes back to the start, because the demuxer has to see the same four bytes again.
            input->setPosition (start);
            // With fewer than four bytes the tag is empty, matches none of the names below and the
            // file is refused.
            const juce::String tag (magic, read ? 4 : 0);
            if (tag == "RIFF" || tag == "RF64" || tag == "BW64")
                kind = Container::wav;
            else if (tag == "FORM")
                kind = Container::aiff;
            else if (tag == "caff")
                kind = Container::caf;
            else
                return false;
            if (! openContainer (kind == Container::wav ? "wav" : kind == Container::aiff ? "aiff" : "caf"))
                return false;
        }
        else
        {
            const auto start = input->getPosition();
            kind = Container::mpeg4;
            if (! openContainer ("mov"))
            {
                // The failed attempt has consumed part of the stream, so the ADTS demuxer needs it
                // rewound.
                input->setPosition (start);
                kind = Container::adts;
                if (! openContainer ("aac"))
                    return false;
            }
        }

        if (ff.avformat_find_stream_info (container, nullptr) < 0)
            return false;

        const AVCodec* codec = nullptr;
        streamIndex = ff.av_find_best_stream (container, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        // The codec must suit the container, not just be known: MP3 data inside a WAV is refused
        // here, since it is not among pcmCodecs.
        const bool ours = codec != nullptr
                          && (kind == Container::mp3 ? codec->id == AV_CODEC_ID_MP3
                              : isTimestamped()      ? std::find (std::begin (pcmCodecs), std::end (pcmCodecs), codec->id)
                                                      != std::end (pcmCodecs)
                                                     : codec->id == AV_CODEC_ID_AAC || codec->id == AV_CODEC_ID_ALAC);
        if (streamIndex < 0 || ! ours)
            return false; // only the decoders of our formats
        stream = container->streams[streamIndex];
        // Other streams, such as cover art, are of no use, and the demuxer may drop their packets.
        // decodeNextFrame still checks the stream index.
        for (unsigned i = 0; i < container->nb_streams; ++i)
            if ((int) i != streamIndex)
                container->streams[i]->discard = AVDISCARD_ALL;

        // Kept because seekTo opens the decoder afresh when it goes back to the first frame.
        this->codec = codec;
        if (! openDecoder())
            return false;

        packet = ff.av_packet_alloc();
        frame = ff.av_frame_alloc();
        if (packet == nullptr || frame == nullptr)
            return false;

        sampleRate = decoder->sample_rate > 0 ? decoder->sample_rate : stream->codecpar->sample_rate;
        numChannels = (unsigned int) decoder->ch_layout.nb_channels;
        if (sampleRate <= 0 || numChannels == 0 || numChannels > 64)
            return false;

        const bool lossless = codec->id == AV_CODEC_ID_ALAC || isTimestamped();
        const int storedBits = stream->codecpar->bits_per_raw_sample > 0 ? stream->codecpar->bits_per_raw_sample
                                                                          : stream->codecpar->bits_per_coded_sample;
        // Lossless files report the width they store, so a 24-bit ALAC file gives 24; AAC and MP3
        // have no such width and report 32. This is information for the caller: the samples handed
        // out are floats in either case.
        bitsPerSample = lossless && storedBits > 0 ? (unsigned int) storedBits : 32;
        usesFloatingPointData = true;

        if (isTimestamped())
        {
            if (stream->duration <= 0 || stream->duration == AV_NOPTS_VALUE)
                return false;
            lengthInSamples = ff.av_rescale_q (stream->duration, stream->time_base, AVRational { 1, (int) sampleRate });
            // CAF counts whole ALAC packets; the last one decodes to what it holds.
            if (codec->id == AV_CODEC_ID_ALAC && lengthInSamples > 0 && seekTo (lengthInSamples - 1))
            {
                // Decodes from the packet with the last counted sample to the end of the stream.
                // With packets of 4096, a count of 12288 and a last packet that starts at 8192 and
                // yields 1808 samples, the length becomes 10000. If nothing decodes, `end` stays 0
                // and the count stands.
                juce::int64 end = 0;
                while (decodeNextFrame())
                    end = frameStart + frameLength;
                if (end > 0)
                    lengthInSamples = juce::jmin (lengthInSamples, end);
            }
        }
        else
        {
            if (! (kind == Container::mpeg4 ? indexMpeg4Samples() : indexWalkedFrames()))
                return false;
            if (packets.empty())
                return false;
        }
        if (lengthInSamples <= 0)
            return false;

        // The first frame must decode.
        return seekTo (0) && decodeNextFrame();
    }

    // Each pass of the loop either fills part of the request (silence outside the file, the held
    // frame, a known hole) or brings the decoder closer to `start`. The int pointers really hold
    // floats, as usesFloatingPointData announces. The result is true even when decoding fails,
    // with silence in place of what is missing.
    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override
    {
        auto start = startSampleInFile;
        auto offset = startOffsetInDestBuffer;
        auto remaining = numSamples;

        // Moves start, offset and remaining itself, so callers must not advance them again.
        // Channels the caller left null are skipped.
        const auto writeZeros = [&] (int count) {
            for (int c = 0; c < numDestChannels; ++c)
                if (destChannels[c] != nullptr)
                    juce::FloatVectorOperations::clear (reinterpret_cast<float*> (destChannels[c]) + offset, count);
            start += count;
            offset += count;
            remaining -= count;
        };

        while (remaining > 0)
        {
            if (start < 0)
            {
                // A request for 512 samples from -100 gets 100 zeros and then goes on at sample 0.
                writeZeros ((int) juce::jmin<juce::int64> (remaining, -start));
                continue;
            }
            if (start >= lengthInSamples)
            {
                writeZeros (remaining);
                break;
            }
            // Cuts the request at the length, so padding in the last decoded frame is not handed
            // out.
            const auto toEnd = (int) juce::jmin<juce::int64> (remaining, lengthInSamples - start);

            if (frameLength > 0 && start >= frameStart && start < frameStart + frameLength)
            {
                // With a frame of 1024 samples at 1024, a start of 1500 and 1000 samples wanted, n
                // is 548 and `from` is 476; the next pass continues at 2048.
                const auto n = (int) juce::jmin<juce::int64> (toEnd, frameStart + frameLength - start);
                const auto from = (int) (start - frameStart);
                for (int c = 0; c < numDestChannels; ++c)
                {
                    if (destChannels[c] == nullptr)
                        continue;
                    auto* dest = reinterpret_cast<float*> (destChannels[c]) + offset;
                    // Channels the caller wants beyond those of the file are cleared.
                    if (c < (int) numChannels)
                        juce::FloatVectorOperations::copy (dest, frameBuffer.getReadPointer (c, from), n);
                    else
                        juce::FloatVectorOperations::clear (dest, n);
                }
                start += n;
                offset += n;
                remaining -= n;
                continue;
            }

            // Must come before the seek test: a hole lies behind decodePosition, so without this
            // check the reader would seek back, decode the same frames and arrive here again
            // without end.
            if (start >= holeStart && start < holeEnd)
            {
                writeZeros ((int) juce::jmin<juce::int64> (toEnd, holeEnd - start));
                continue;
            }

            // A short way forward is decoded through, a longer one is a seek. The reach must
            // exceed seekSpan, because a seek starts decoding that far before its target and would
            // otherwise be repeated at once. For a span of 3556 the limit is 5860 rather than 4 *
            // 1152 = 4608.
            const auto reach = juce::jmax<juce::int64> (4 * (juce::int64) juce::jmax (1152, frameLength), seekSpan + 2304);
            const bool ahead = positionValid && start >= decodePosition && start < decodePosition + reach;
            if (! ahead && ! seekTo (start))
            {
                writeZeros (remaining);
                break;
            }
            if (! decodeNextFrame())
            {
                // The stream ended early or broke: the rest reads as silence.
                writeZeros (remaining);
                // The decoder is drained or failing, so the next read outside the held frame has
                // to seek first.
                positionValid = false;
                break;
            }
        }
        return true;
    }

private:
    bool isTimestamped() const { return kind == Container::wav || kind == Container::aiff || kind == Container::caf; }

    // The container through the named demuxer; false (everything freed) when it does not take the file.
    bool openContainer (const char* demuxer)
    {
        const auto* format = ff.av_find_input_format (demuxer);
        // Null when the loaded library was built without this demuxer.
        if (format == nullptr)
            return false;

        constexpr int ioBufferSize = 32768;
        // Allocated with FFmpeg's own allocator, because FFmpeg may free or replace the buffer. It
        // belongs to the I/O context once that exists; until then it is freed here.
        auto* ioBuffer = static_cast<unsigned char*> (ff.av_malloc (ioBufferSize));
        if (ioBuffer == nullptr)
            return false;
        // The 0 makes the context read-only, and `input` comes back to the two callbacks as their
        // opaque pointer.
        io = ff.avio_alloc_context (ioBuffer, ioBufferSize, 0, input, readFromStream, nullptr, seekInStream);
        if (io == nullptr)
        {
            ff.av_free (ioBuffer);
            return false;
        }

        container = ff.avformat_alloc_context();
        bool opened = false;
        if (container != nullptr)
        {
            container->pb = io;
            // Tells FFmpeg that `pb` belongs to the caller, so closing the container does not
            // close it.
            container->flags |= AVFMT_FLAG_CUSTOM_IO;
            AVDictionary* options = nullptr;
            const bool mp3 = kind == Container::mp3;
            // The whitelists also bind what FFmpeg opens by itself, such as the decoders it tries
            // in avformat_find_stream_info. "none" names no protocol, which leaves our callbacks
            // as the way to the data.
            ff.av_dict_set (&options, "format_whitelist", mp3 ? "mp3" : isTimestamped() ? "wav,aiff,caf" : "mov,aac", 0);
            ff.av_dict_set (&options, "codec_whitelist", mp3 ? "mp3float,mp3" : isTimestamped() ? pcmDecoders : "aac,alac", 0);
            ff.av_dict_set (&options, "protocol_whitelist", "none", 0);
            opened = ff.avformat_open_input (&container, nullptr, format, &options) >= 0; // frees the context on failure
            // The open call leaves the entries it did not use in the dictionary, so it is freed on
            // success as well as on failure.
            ff.av_dict_free (&options);
        }
        if (! opened)
        {
            // Lets open() call this again with another demuxer: `container` is null after a failed
            // open, and `io` is null after this.
            ff.av_freep (&io->buffer);
            ff.avio_context_free (&io);
        }
        return opened;
    }

    // Frees the old decoder first, so it serves both for the first open and as a full reset in
    // seekTo.
    bool openDecoder()
    {
        ff.avcodec_free_context (&decoder);
        decoder = ff.avcodec_alloc_context3 (codec);
        if (decoder == nullptr || ff.avcodec_parameters_to_context (decoder, stream->codecpar) < 0)
            return false;
        // Without the flag the decoder would drop the priming itself, and the timeline would take
        // it off a second time.
        decoder->flags2 |= AV_CODEC_FLAG2_SKIP_MANUAL; // priming is removed by our timeline
        decoder->thread_count = 1;
        return ff.avcodec_open2 (decoder, codec, nullptr) >= 0;
    }

    bool indexMpeg4Samples()
    {
        // The demuxer holds the sample table; priming frames sit at negative times and the
        // edit list's duration ends the stream, so the last frame's padding is cut.
        const int count = ff.avformat_index_get_entries_count (stream);
        if (count <= 0)
            return false;

        const AVRational samples { 1, (int) sampleRate };
        // Asks seekInStream for the length. It is negative when the stream does not know it, and
        // the check below is then skipped.
        const auto fileSize = ff.avio_size (io);
        packets.reserve ((size_t) count);
        for (int i = 0; i < count; ++i)
        {
            const auto* entry = ff.avformat_index_get_entry (stream, i);
            if (entry == nullptr)
                return false;
            // An entry at 5000 with 400 bytes in a file of 5200 bytes fails the whole open, so a
            // truncated file is refused instead of playing up to the cut.
            if (fileSize > 0 && entry->pos + entry->size > fileSize)
                return false; // the index promises more than the file holds
            // Keeps both forms of the time: samples for the timeline and the search, stream units
            // for the demuxer's seek.
            packets.push_back ({ ff.av_rescale_q (entry->timestamp, stream->time_base, samples), entry->timestamp });
        }

        // The stream's duration is preferred; otherwise the end of the last frame is used. With
        // neither, the length stays 0 and open() refuses the file.
        if (stream->duration > 0 && stream->duration != AV_NOPTS_VALUE)
            lengthInSamples = ff.av_rescale_q (stream->duration, stream->time_base, samples);
        else if (stream->nb_frames > 0 && decoder->frame_size > 0)
            lengthInSamples = packets.back().start + decoder->frame_size;
        return true;
    }

    bool indexWalkedFrames()
    {
        // No index in the stream: walk its frames once. Every frame must be whole (ADTS).
        const AVRational samples { 1, (int) sampleRate };
        juce::int64 position = 0;
        juce::int64 skipped = 0, discarded = 0; // MP3: the encoder's delay and padding, the decoder's delay
        for (;;)
        {
            const int r = ff.av_read_frame (container, packet);
            if (r == AVERROR_EOF)
                break;
            if (r < 0)
                return false;
            if (packet->stream_index == streamIndex)
            {
                const bool whole = kind == Container::adts ? isAdtsHeaderOf (*packet) : isMp3HeaderOf (*packet);
                // Byte positions must be present and rise strictly, because seekTo hands them to
                // the demuxer and walkedFrameAt searches them by halving.
                if (! whole || packet->pos < 0 || (! packets.empty() && packet->pos <= packets.back().timestamp))
                {
                    ff.av_packet_unref (packet);
                    return false;
                }
                // The packet's own duration is used if it has one, then the decoder's frame size,
                // then the usual size of the format.
                auto duration = packet->duration > 0 ? ff.av_rescale_q (packet->duration, stream->time_base, samples)
                                                     : (juce::int64) decoder->frame_size;
                if (duration <= 0)
                    duration = kind == Container::mp3 ? 1152 : 1024;
                // The side data starts with two little-endian 32-bit counts: samples to drop at
                // the front, then samples to drop at the end.
                size_t size = 0;
                if (const auto* side = ff.av_packet_get_side_data (packet, AV_PKT_DATA_SKIP_SAMPLES, &size);
                    side != nullptr && size >= 8 && kind == Container::mp3)
                {
                    skipped += (juce::int64) AV_RL32 (side);
                    discarded += (juce::int64) AV_RL32 (side + 4);
                }
                packets.push_back ({ position, packet->pos });
                position += duration;
            }
            ff.av_packet_unref (packet);
        }
        // Refuses a file whose trimming leaves nothing, and also one without any frames, since
        // then 0 >= 0.
        if (skipped + discarded >= position)
            return false;
        // Moves the timeline so that the first sample after the delay is 0. For 100 frames of
        // 1152, 1105 skipped and 1007 discarded, the first frame starts at -1105 and the length is
        // 115200 - 2112 = 113088.
        for (auto& p : packets)
            p.start -= skipped;
        lengthInSamples = position - skipped - discarded;
        return true;
    }

    // The frame that starts at a byte position, or -1.
    int walkedFrameAt (juce::int64 bytePosition) const
    {
        // Works because indexWalkedFrames accepts only rising positions. A position that falls
        // between two frames counts as unknown.
        const auto it = std::lower_bound (packets.begin(), packets.end(), bytePosition,
                                          [] (const PacketInfo& p, juce::int64 pos) { return p.timestamp < pos; });
        return it != packets.end() && it->timestamp == bytePosition ? (int) (it - packets.begin()) : -1;
    }

    // Positions the demuxer one frame before the frame that holds `target`, so that the
    // decoder's overlap with the frame before is rebuilt before the first sample we keep.
    bool seekTo (juce::int64 target)
    {
        if (isTimestamped())
        {
            // Sample formats and ALAC need no frame before: the demuxer finds the packet that
            // holds the target, and a packet placed after it leaves a hole of silence.
            target = juce::jmax<juce::int64> (0, target);
            const auto timestamp = ff.av_rescale_q (target, AVRational { 1, (int) sampleRate }, stream->time_base);
            // BACKWARD lands on the packet at or before the target, so the target is not skipped.
            const int r = ff.av_seek_frame (container, streamIndex, timestamp, AVSEEK_FLAG_BACKWARD);
            ff.avcodec_flush_buffers (decoder);
            frameLength = 0;
            holeStart = holeEnd = 0;
            draining = false;
            seekSpan = 0;
            positionValid = r >= 0;
            // Assumes that decoding resumes at the target until the first frame's time stamp
            // corrects it. If that frame starts later, storeFrame sees the gap and records it as a
            // hole.
            decodePosition = target;
            return positionValid;
        }

        size_t k = 0;
        size_t lo = 0, hi = packets.size();
        // Finds the last packet that starts at or before the target; k stays 0 when there is none.
        // With starts -1024, 0, 1024 and 2048 and a target of 1500, k becomes 2, and the step back
        // below makes it 1.
        while (lo < hi)
        {
            const auto mid = (lo + hi) / 2;
            if (packets[mid].start <= target)
            {
                k = mid;
                lo = mid + 1;
            }
            else
                hi = mid;
        }
        const auto holding = k;
        if (k > 0)
            --k;
        // An MP3 frame's data may begin in the frames before it (the bit reservoir, up to 511
        // bytes back): those frames decode first as well.
        if (kind == Container::mp3)
            while (k > 0 && (holding - k < 3 || packets[holding].timestamp - packets[k].timestamp < 2048))
                --k;
        seekSpan = target - packets[k].start;

        // For walked files `timestamp` is a byte position; for MPEG-4 it is a time, and ANY
        // accepts a packet that is not marked as a key frame.
        const int r = kind != Container::mpeg4
                          ? ff.av_seek_frame (container, streamIndex, packets[k].timestamp, AVSEEK_FLAG_BYTE)
                          : ff.av_seek_frame (container, streamIndex, packets[k].timestamp,
                                              AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY);
        // Without a frame before it, the first frame decodes as from a fresh decoder.
        bool decoderReady = true;
        if (k == 0)
            decoderReady = openDecoder();
        else
            ff.avcodec_flush_buffers (decoder);
        // The held frame and the hole belong to the old position, and a drained decoder may be fed
        // again after the reset above.
        frameLength = 0;
        holeStart = holeEnd = 0;
        draining = false;
        positionValid = r >= 0 && decoderReady;
        decodePosition = packets[k].start;
        return positionValid;
    }

    // Asks the decoder for a frame first and feeds it one packet when it wants more. True means
    // that frameBuffer and the frame fields describe a new frame, which may still lie before the
    // sample the caller wants.
    bool decodeNextFrame()
    {
        // Each pass handles one answer of the decoder and at most one packet, so a long damaged
        // stretch ends in false after 64 passes instead of holding the caller.
        for (int guard = 0; guard < 64; ++guard)
        {
            const int r = ff.avcodec_receive_frame (decoder, frame);
            if (r == 0)
            {
                const bool stored = storeFrame();
                ff.av_frame_unref (frame);
                if (stored)
                    return true;
                continue;
            }
            if (r == AVERROR_EOF || draining)
                return false;

            if (r != AVERROR (EAGAIN))
                continue; // a frame that does not decode is skipped

            const int read = ff.av_read_frame (container, packet);
            if (read < 0)
            {
                // A null packet tells the decoder that no more input follows, so that it gives out
                // the frames it still holds. `draining` stops further reading until the next seek.
                ff.avcodec_send_packet (decoder, nullptr);
                draining = true;
                continue;
            }
            if (packet->stream_index == streamIndex)
            {
                // Walked frames carry their place on the timeline through the decoder, so a
                // frame that does not decode leaves a hole rather than shifting the rest.
                if (kind == Container::adts || kind == Container::mp3)
                {
                    const int index = walkedFrameAt (packet->pos);
                    // A packet at an unknown position carries no time stamp, and storeFrame then
                    // places its frame right after the previous one.
                    packet->pts = packet->dts = index >= 0 ? packets[(size_t) index].start : AV_NOPTS_VALUE;
                }
                ff.avcodec_send_packet (decoder, packet);
            }
            ff.av_packet_unref (packet);
        }
        return false;
    }

    // Copies the decoded frame to frameBuffer as planar floats and moves the timeline past it. A
    // false return leaves decodePosition where it was, so the next frame with a time stamp shows
    // the gap.
    bool storeFrame()
    {
        const int n = frame->nb_samples;
        if (n <= 0)
            return false;

        auto placed = decodePosition;
        // Walked frames carry sample positions set in decodeNextFrame; the other kinds carry the
        // stream's time units.
        if (frame->pts != AV_NOPTS_VALUE)
            placed = kind == Container::adts || kind == Container::mp3
                         ? frame->pts
                         : ff.av_rescale_q (frame->pts, stream->time_base, AVRational { 1, (int) sampleRate });

        const int channels = (int) numChannels;
        // The last argument keeps the existing memory when it is large enough, so frames of
        // similar size do not allocate again.
        frameBuffer.setSize (channels, n, false, false, true);

        if (frame->format == AV_SAMPLE_FMT_FLTP && frame->ch_layout.nb_channels == channels)
        {
            for (int c = 0; c < channels; ++c)
                frameBuffer.copyFrom (c, 0, reinterpret_cast<const float*> (frame->extended_data[c]), n);
        }
        else
        {
            // Made at the first frame that needs it and then reused. Rate and layout are the same
            // on both sides, so it changes the sample format alone, and n samples in give up to n
            // out.
            if (resampler == nullptr
                && ff.swr_alloc_set_opts2 (&resampler, &frame->ch_layout, AV_SAMPLE_FMT_FLTP, frame->sample_rate,
                                        &frame->ch_layout, (AVSampleFormat) frame->format, frame->sample_rate, 0,
                                        nullptr) < 0)
                return false;
            if (! ff.swr_is_initialized (resampler) && ff.swr_init (resampler) < 0)
                return false;
            // Must precede the conversion, since frameBuffer has room for numChannels channels.
            if (frame->ch_layout.nb_channels != channels)
                return false;
            auto** out = const_cast<uint8_t**> (reinterpret_cast<uint8_t* const*> (frameBuffer.getArrayOfWritePointers()));
            const int converted = ff.swr_convert (resampler, out, n, (const uint8_t**) frame->extended_data, n);
            if (converted <= 0)
                return false;
        }

        // With decodePosition at 2048 and a frame placed at 3072, samples 2048 to 3071 become the
        // hole. One hole is remembered, the one just before the held frame.
        if (placed > decodePosition && positionValid)
        {
            holeStart = decodePosition;
            holeEnd = placed;
        }
        frameStart = placed;
        frameLength = n;
        decodePosition = placed + n;
        return true;
    }

    AVIOContext* io = nullptr;
    AVFormatContext* container = nullptr;
    AVStream* stream = nullptr;
    const AVCodec* codec = nullptr;
    AVCodecContext* decoder = nullptr;
    SwrContext* resampler = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    const FFmpegAudioFormat::Family family;
    Container kind = Container::mpeg4;
    bool draining = false;
    const FFmpegLibraries& ff;
    bool positionValid = false;

    // In rising order of start, which the search in seekTo needs. Empty for WAV, AIFF and CAF.
    std::vector<PacketInfo> packets;
    juce::AudioBuffer<float> frameBuffer;
    juce::int64 frameStart = 0;
    // 0 means that no frame is held, which sends readSamples on to decode.
    int frameLength = 0;
    juce::int64 decodePosition = 0; // timeline position of the next decoded sample
    juce::int64 seekSpan = 0;       // how far before its target the last seek started decoding
    juce::int64 holeStart = 0, holeEnd = 0; // frames that did not decode read as silence

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FFmpegReader)
};
} // namespace

FFmpegAudioFormat::FFmpegAudioFormat (Family f)
    : juce::AudioFormat (formatNameOf (f), extensionsOf (f)), family (f)
{
}
FFmpegAudioFormat::~FFmpegAudioFormat() = default;

juce::Array<int> FFmpegAudioFormat::getPossibleSampleRates()
{
    // Answers a query of the JUCE interface; the reader does not check a file's rate against this
    // list.
    return { 8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000, 64000, 88200, 96000 };
}

juce::Array<int> FFmpegAudioFormat::getPossibleBitDepths() { return { 16, 24, 32 }; }

juce::String& FFmpegAudioFormat::lastFailure()
{
    // One message per thread, so openings on different threads do not overwrite each other's. It
    // is cleared at the start of createReaderFor and set when the libraries do not load, not when
    // a file is refused.
    thread_local juce::String failure;
    return failure;
}

// On success the reader owns the stream. On failure the stream is deleted or stays with the
// caller, as the flag says.
juce::AudioFormatReader* FFmpegAudioFormat::createReaderFor (juce::InputStream* sourceStream,
                                                             bool deleteStreamIfOpeningFails)
{
    lastFailure() = {};
    if (sourceStream == nullptr)
        return nullptr;

    const auto* libraries = FFmpegLibraries::get();
    if (libraries == nullptr)
    {
        lastFailure() = FFmpegLibraries::loadError();
        if (deleteStreamIfOpeningFails)
            delete sourceStream;
        return nullptr;
    }

    const auto startPosition = sourceStream->getPosition();
    auto reader = std::make_unique<FFmpegReader> (sourceStream, *libraries, family);
    if (reader->open())
        return reader.release();

    if (! deleteStreamIfOpeningFails)
    {
        // Detaches the stream, because the reader's destructor would delete it, and rewinds it so
        // that the caller can offer it to another format.
        reader->input = nullptr;
        sourceStream->setPosition (startPosition);
    }
    return nullptr;
}

void registerPlatformAudioFormats (juce::AudioFormatManager& manager)
{
    for (const auto family : { FFmpegAudioFormat::Family::mpeg4Aac, FFmpegAudioFormat::Family::mp3,
                               FFmpegAudioFormat::Family::wavAiffCaf })
    {
        // Formats are recognised by name, so a second call for the same manager adds nothing. The
        // manager owns what is registered, and `false` means that it does not become the default
        // format.
        bool known = false;
        for (int i = 0; i < manager.getNumKnownFormats(); ++i)
            known = known || manager.getKnownFormat (i)->getFormatName() == formatNameOf (family);
        if (! known)
            manager.registerFormat (new FFmpegAudioFormat (family), false);
    }
}
} // namespace Quillotron
