#pragma once

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <juce_core/juce_core.h>

namespace Quillotron
{
// The functions of FFmpeg's libraries that the reader calls, as (library, function).
#define QL3_FFMPEG_FUNCTIONS(X)                                                                              \
    X (avutil, av_log_set_level) X (avutil, av_malloc) X (avutil, av_free) X (avutil, av_freep)                  \
    X (avutil, av_frame_alloc) X (avutil, av_frame_free) X (avutil, av_frame_unref) X (avutil, av_rescale_q)     \
    X (avutil, av_dict_set) X (avutil, av_dict_free)                                                             \
    X (swresample, swr_alloc_set_opts2) X (swresample, swr_convert) X (swresample, swr_free)                     \
    X (swresample, swr_init) X (swresample, swr_is_initialized)                                                  \
    X (avcodec, av_packet_alloc) X (avcodec, av_packet_free) X (avcodec, av_packet_unref)                        \
    X (avcodec, av_packet_get_side_data)                                                                         \
    X (avcodec, avcodec_alloc_context3) X (avcodec, avcodec_flush_buffers) X (avcodec, avcodec_free_context)     \
    X (avcodec, avcodec_open2) X (avcodec, avcodec_parameters_to_context) X (avcodec, avcodec_receive_frame)     \
    X (avcodec, avcodec_send_packet)                                                                             \
    X (avformat, av_find_best_stream) X (avformat, av_find_input_format) X (avformat, av_read_frame)             \
    X (avformat, av_seek_frame) X (avformat, avformat_alloc_context) X (avformat, avformat_close_input)          \
    X (avformat, avformat_find_stream_info) X (avformat, avformat_index_get_entries_count)                       \
    X (avformat, avformat_index_get_entry) X (avformat, avformat_open_input) X (avformat, avio_alloc_context)    \
    X (avformat, avio_context_free) X (avformat, avio_size)

// FFmpeg's libraries, opened by their sonames on first use (not when the plug-in loads, which
// would map every codec library FFmpeg depends on into the host) and kept for the rest of the
// process. Any thread.
struct FFmpegLibraries
{
#define QL3_FFMPEG_MEMBER(library, name) decltype (&::name) name = nullptr;
    QL3_FFMPEG_FUNCTIONS (QL3_FFMPEG_MEMBER)
#undef QL3_FFMPEG_MEMBER

    // The libraries with every function resolved; null when they cannot be loaded, with the
    // reason in loadError().
    static const FFmpegLibraries* get();
    static juce::String loadError();
};
} // namespace Quillotron
