// AudioFile on FFmpeg (AAC in MPEG-4) and libsndfile (float WAV).
#include <sndfile.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "base/error.h"
#include "base/file_util.h"
#include "base/write_failure.h"
#include "platform/audio_file.h"

namespace vocalet {
namespace {

// Writes mono float samples as AAC in MPEG-4 or as float WAV, and reads audio files back as
// floats, keeping only the first channel. Encoding goes frame by frame through encoder and muxer,
// then flushes the encoder, writes the trailer and closes the file, in that order. Reading uses
// libsndfile for the .wav extension and FFmpeg's demuxer and decoder for the rest. Each call
// builds its own contexts, whose destructors release everything when an error is thrown halfway.
constexpr int64_t kAacBitRate = 32000;
// RIFF header of a float WAV as libsndfile writes it (with the fact and peak chunks),
// rounded up; the data must leave room for it below 4 GiB.
constexpr uint64_t kWavHeaderAllowance = 256;

std::string avErrorText(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

// FFmpeg's codes for system errors are the negated errno.
[[noreturn]] void fail(const std::string& what, int err) {
    // Small negative codes are errno values: AVERROR(ENOSPC) is -28 and gives 28. FFmpeg's own
    // codes are built from four characters and lie far below -4096, as AVERROR_EOF does, so they
    // give 0, meaning no system error.
    throw SystemError(what + ": " + avErrorText(err), err < 0 && err > -4096 ? -err : 0);
}

// Owns whatever has been created so far; the free functions accept members that are still null.
// avformat_free_context() does not close the file, so pb is closed before it.
struct OutputContext {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    ~OutputContext() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        if (format) {
            if (format->pb) avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }
};

// Unlike the output side, avformat_close_input() closes the file as well as freeing the context.
struct InputContext {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    ~InputContext() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
    }
};

// Moves every packet the encoder has ready into the file.
void drainEncoder(OutputContext& out, AVStream* stream) {
    for (;;) {
        int ret = avcodec_receive_packet(out.codec, out.packet);
        // EAGAIN means the encoder wants more input, EOF that it has been flushed and is empty.
        // Both are normal ends here.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
        if (ret < 0) fail("cannot encode audio", ret);
        // Writing the header may give the stream another time base than the encoder's. For
        // example, 1024 ticks of 1/16000 s become 3072 ticks of 1/48000 s.
        av_packet_rescale_ts(out.packet, out.codec->time_base, stream->time_base);
        out.packet->stream_index = stream->index;
        // Takes over the packet's data and leaves the packet blank, so it can be reused without an
        // unref.
        ret = av_interleaved_write_frame(out.format, out.packet);
        if (ret < 0) fail("cannot write audio", ret);
    }
}

// Appends channel 0 of a decoded frame as floats.
void appendChannel0(const AVFrame* frame, std::vector<float>& out) {
    const int n = frame->nb_samples;
    const int channels = std::max(1, frame->ch_layout.nb_channels);
    const auto format = static_cast<AVSampleFormat>(frame->format);
    const bool planar = av_sample_fmt_is_planar(format);
    // Planar formats keep channel 0 alone in the first plane. Packed ones interleave: with stereo
    // the order is L0 R0 L1 R1, so step 2 reads items 0, 2, 4.
    const int step = planar ? 1 : channels;
    const uint8_t* data = frame->extended_data[0];
    size_t start = out.size();
    out.resize(start + static_cast<size_t>(n));
    float* dst = out.data() + start;
    // Mapping to the packed format lets one case serve both layouts, FLT and FLTP alike; step
    // already holds the difference.
    switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_FLT: {
        auto src = reinterpret_cast<const float*>(data);
        for (int i = 0; i < n; ++i) dst[i] = src[static_cast<size_t>(i) * step];
        break;
    }
    case AV_SAMPLE_FMT_DBL: {
        auto src = reinterpret_cast<const double*>(data);
        for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[static_cast<size_t>(i) * step]);
        break;
    }
    case AV_SAMPLE_FMT_S16: {
        auto src = reinterpret_cast<const int16_t*>(data);
        // Dividing by the magnitude of the lowest value keeps results from -1 to just below 1:
        // -32768 gives -1.0 and 16384 gives 0.5. The other integer formats follow the same rule.
        for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[static_cast<size_t>(i) * step] / 32768.0);
        break;
    }
    case AV_SAMPLE_FMT_S32: {
        auto src = reinterpret_cast<const int32_t*>(data);
        for (int i = 0; i < n; ++i) dst[i] = static_cast<float>(src[static_cast<size_t>(i) * step] / 2147483648.0);
        break;
    }
    case AV_SAMPLE_FMT_S64: {
        auto src = reinterpret_cast<const int64_t*>(data);
        for (int i = 0; i < n; ++i)
            dst[i] = static_cast<float>(static_cast<double>(src[static_cast<size_t>(i) * step]) / 9223372036854775808.0);
        break;
    }
    case AV_SAMPLE_FMT_U8: {
        auto src = data;
        // Unsigned samples are centred on 128: 0 gives -1.0, 128 gives 0 and 192 gives 0.5.
        for (int i = 0; i < n; ++i) dst[i] = static_cast<float>((src[static_cast<size_t>(i) * step] - 128) / 128.0);
        break;
    }
    default:
        // Takes back the growth made above, so the caller's samples hold no silence that was never
        // decoded.
        out.resize(start);
        throw Error("unsupported sample format");
    }
}

// Has no fields, so one object can be shared.
class FfmpegAudioFile final : public AudioFile {
public:
    void writeAac(const std::filesystem::path& file, std::span<const float> samples, int sampleRate) override {
        OutputContext out;
        // The container is named outright, so the file's extension does not choose it. Nothing is
        // created on disk yet.
        int ret = avformat_alloc_output_context2(&out.format, nullptr, "ipod", file.c_str());
        if (ret < 0 || !out.format) fail("cannot create an MPEG-4 file", ret < 0 ? ret : AVERROR(ENOMEM));
        const AVCodec* codec = avcodec_find_encoder_by_name("aac");
        if (!codec) throw Error("no AAC encoder available");
        AVStream* stream = avformat_new_stream(out.format, nullptr);
        if (!stream) throw Error("cannot add an audio stream");
        out.codec = avcodec_alloc_context3(codec);
        if (!out.codec) throw Error("cannot create the AAC encoder");
        // Planar floats with one channel have the same layout as the input, which is why a plain
        // memcpy fills a frame below.
        out.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
        out.codec->sample_rate = sampleRate;
        av_channel_layout_default(&out.codec->ch_layout, 1);
        out.codec->bit_rate = kAacBitRate;
        out.codec->time_base = AVRational{1, sampleRate};
        // MPEG-4 keeps the codec configuration in the file header instead of the packets. The
        // encoder must know this before it is opened.
        if (out.format->oformat->flags & AVFMT_GLOBALHEADER) out.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // The fast coder: the default search costs about five times as much for little gain at this rate.
        av_opt_set(out.codec->priv_data, "aac_coder", "fast", 0);
        ret = avcodec_open2(out.codec, codec, nullptr);
        if (ret < 0) fail("cannot open the AAC encoder", ret);
        // Must follow avcodec_open2(), which produces the configuration data copied here.
        ret = avcodec_parameters_from_context(stream->codecpar, out.codec);
        if (ret < 0) fail("cannot set up the audio stream", ret);
        stream->time_base = out.codec->time_base;

        // Opened only once the encoder is ready, so a failure in the set-up leaves an existing
        // file untouched.
        ret = avio_open(&out.format->pb, file.c_str(), AVIO_FLAG_WRITE);
        if (ret < 0) fail("cannot open " + file.string(), ret);
        ret = avformat_write_header(out.format, nullptr);
        if (ret < 0) fail("cannot write the MPEG-4 header", ret);

        out.frame = av_frame_alloc();
        out.packet = av_packet_alloc();
        if (!out.frame || !out.packet) throw Error("out of memory");
        // The encoder sets its frame size when opened; 1024 stands in if it reports none.
        const int frameSize = out.codec->frame_size > 0 ? out.codec->frame_size : 1024;
        int64_t pts = 0;
        for (size_t offset = 0; offset < samples.size();) {
            // Only the last frame may be shorter: 2500 samples go out as 1024, 1024 and 452.
            const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(frameSize), samples.size() - offset));
            // The encoder may still hold the previous buffer, so each round drops its own
            // reference and gets a new one. The unref also clears the fields, which is why they
            // are all set again.
            av_frame_unref(out.frame);
            out.frame->nb_samples = n;
            out.frame->format = out.codec->sample_fmt;
            out.frame->sample_rate = sampleRate;
            ret = av_channel_layout_copy(&out.frame->ch_layout, &out.codec->ch_layout);
            if (ret < 0) fail("cannot set up an audio frame", ret);
            ret = av_frame_get_buffer(out.frame, 0);
            if (ret < 0) fail("cannot set up an audio frame", ret);
            std::memcpy(out.frame->data[0], samples.data() + offset, static_cast<size_t>(n) * sizeof(float));
            // Counted in samples, because the encoder's time base is 1/sampleRate; the second full
            // frame of 1024 starts at 1024.
            out.frame->pts = pts;
            pts += n;
            offset += static_cast<size_t>(n);
            ret = avcodec_send_frame(out.codec, out.frame);
            // The encoder refuses input while its output is full. The frame was not taken, so it
            // is sent again after draining.
            if (ret == AVERROR(EAGAIN)) {
                drainEncoder(out, stream);
                ret = avcodec_send_frame(out.codec, out.frame);
            }
            if (ret < 0) fail("cannot encode audio", ret);
            drainEncoder(out, stream);
        }
        // A null frame ends the input and makes the encoder give up what it has been holding back.
        // Without it the end of the audio would be lost.
        ret = avcodec_send_frame(out.codec, nullptr);
        if (ret < 0) fail("cannot finish encoding", ret);
        drainEncoder(out, stream);
        // Writes the index that players need, so it must come after the last packet.
        ret = av_write_trailer(out.format);
        if (ret < 0) fail("cannot finish the MPEG-4 file", ret);
        // Closed here and not left to the destructor, which would drop an error from the final
        // buffered write. pb becomes null, so the destructor does not close it again.
        ret = avio_closep(&out.format->pb);
        if (ret < 0) fail("cannot close " + file.string(), ret);
    }

    void writeWav(const std::filesystem::path& file, std::span<const float> samples, int sampleRate) override {
        // Checked before opening, since opening for writing would empty an existing file.
        if (!fitsFloatWav(samples.size())) throw Error("the audio is too long for a WAV file");
        SF_INFO info{};
        info.samplerate = sampleRate;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        // Successful calls need not reset errno, so it is cleared before each step to keep an old
        // code from being reported.
        errno = 0;
        SNDFILE* sf = sf_open(file.c_str(), SFM_WRITE, &info);
        if (!sf) {
            const int err = errno;
            throw SystemError(sf_strerror(nullptr), err);
        }
        errno = 0;
        // With one channel, a frame is one sample, so the counts can be compared directly.
        const sf_count_t written = sf_writef_float(sf, samples.data(), static_cast<sf_count_t>(samples.size()));
        // libsndfile reports a failed write(2) as a short count; errno tells why.
        int code = written == static_cast<sf_count_t>(samples.size()) ? 0 : errno;
        std::string error = written == static_cast<sf_count_t>(samples.size()) ? std::string() : sf_strerror(sf);
        if (error.empty() && written != static_cast<sf_count_t>(samples.size())) error = "short write";
        // Adds the system's reason unless libsndfile's message already contains it.
        if (code != 0 && error.find(errnoText(code)) == std::string::npos) error += ": " + errnoText(code);
        errno = 0;
        // Runs even after a failed write, to release the handle. A close error is recorded only if
        // there is no earlier one, which is closer to the cause.
        if (sf_close(sf) != 0 && error.empty()) {
            code = errno;
            error = "cannot close " + file.string();
        }
        if (!error.empty()) throw SystemError(error, code);
    }

    AudioData read(const std::filesystem::path& file) override {
        // The comparison is exact, so a name ending in ".WAV" takes the FFmpeg path.
        if (file.extension() == ".wav") return readWav(file);
        return readWithFfmpeg(file);
    }

private:
    static AudioData readWav(const std::filesystem::path& file) {
        SF_INFO info{};
        SNDFILE* sf = sf_open(file.c_str(), SFM_READ, &info);
        if (!sf) throw Error(sf_strerror(nullptr));
        AudioData data;
        data.sampleRate = info.samplerate;
        const int channels = std::max(1, info.channels);
        // Room for 4096 frames, not samples: a stereo file needs 8192 floats.
        std::vector<float> block(static_cast<size_t>(4096) * static_cast<size_t>(channels));
        data.samples.reserve(static_cast<size_t>(std::max<sf_count_t>(0, info.frames)));
        for (;;) {
            sf_count_t n = sf_readf_float(sf, block.data(), 4096);
            if (n <= 0) break;
            // The first item of each interleaved frame is channel 0.
            for (sf_count_t i = 0; i < n; ++i) data.samples.push_back(block[static_cast<size_t>(i * channels)]);
        }
        // A read returns 0 both at the end and on an error, so the handle is asked which it was,
        // before it is closed.
        std::string error = sf_error(sf) != SF_ERR_NO_ERROR ? sf_strerror(sf) : "";
        sf_close(sf);
        if (!error.empty()) throw Error(error);
        return data;
    }

    static AudioData readWithFfmpeg(const std::filesystem::path& file) {
        InputContext in;
        int ret = avformat_open_input(&in.format, file.c_str(), nullptr, nullptr);
        if (ret < 0) fail("cannot open " + file.string(), ret);
        ret = avformat_find_stream_info(in.format, nullptr);
        if (ret < 0) fail("cannot read " + file.string(), ret);
        const AVCodec* codec = nullptr;
        const int streamIndex = av_find_best_stream(in.format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        // No stream and a stream without a decoder both end here, each with its own code.
        if (streamIndex < 0 || !codec) fail("no audio stream in " + file.string(), streamIndex < 0 ? streamIndex : AVERROR_DECODER_NOT_FOUND);
        in.codec = avcodec_alloc_context3(codec);
        if (!in.codec) throw Error("out of memory");
        ret = avcodec_parameters_to_context(in.codec, in.format->streams[streamIndex]->codecpar);
        if (ret < 0) fail("cannot set up the decoder", ret);
        ret = avcodec_open2(in.codec, codec, nullptr);
        if (ret < 0) fail("cannot open the decoder", ret);
        in.frame = av_frame_alloc();
        in.packet = av_packet_alloc();
        if (!in.frame || !in.packet) throw Error("out of memory");

        AudioData data;
        data.sampleRate = in.codec->sample_rate;
        // Empties the decoder after each packet, since one packet may yield no frame or several.
        auto receive = [&] {
            for (;;) {
                int r = avcodec_receive_frame(in.codec, in.frame);
                if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return;
                if (r < 0) fail("cannot decode " + file.string(), r);
                // The frame's own rate wins over the one known at opening, as some AAC streams
                // reveal their real output rate only when decoded.
                if (in.frame->sample_rate > 0) data.sampleRate = in.frame->sample_rate;
                appendChannel0(in.frame, data.samples);
                av_frame_unref(in.frame);
            }
        };
        for (;;) {
            ret = av_read_frame(in.format, in.packet);
            if (ret == AVERROR_EOF) break;
            if (ret < 0) fail("cannot read " + file.string(), ret);
            if (in.packet->stream_index == streamIndex) {
                ret = avcodec_send_packet(in.codec, in.packet);
                // The decoder has frames waiting and did not take the packet; it is sent again
                // once they are fetched.
                if (ret == AVERROR(EAGAIN)) {
                    receive();
                    ret = avcodec_send_packet(in.codec, in.packet);
                }
                // ret already holds the result, so the packet can be released before the check.
                av_packet_unref(in.packet);
                if (ret < 0) fail("cannot decode " + file.string(), ret);
                receive();
            } else {
                av_packet_unref(in.packet);
            }
        }
        // A null packet makes the decoder hand out its delayed frames; EOF just says that it was
        // flushed already.
        ret = avcodec_send_packet(in.codec, nullptr);
        if (ret < 0 && ret != AVERROR_EOF) fail("cannot decode " + file.string(), ret);
        receive();
        return data;
    }
};

}  // namespace

bool fitsFloatWav(uint64_t count) {
    constexpr uint64_t limit = std::numeric_limits<uint32_t>::max();
    // Divides the limit instead of multiplying count, which could overflow. (4294967295 - 256) / 4
    // gives at most 1073741759 samples, about 18.6 hours at 16 kHz.
    return count <= (limit - kWavHeaderAllowance) / sizeof(float);
}

std::shared_ptr<AudioFile> makeAudioFile() {
    // Failures reach the caller as errors; FFmpeg's own chatter would bypass the log format.
    static const bool quiet = [] {
        // The level applies to the whole process; the static initializer sets it once, even if
        // several threads call this together.
        av_log_set_level(AV_LOG_QUIET);
        return true;
    }();
    (void)quiet;
    return std::make_shared<FfmpegAudioFile>();
}

}  // namespace vocalet
