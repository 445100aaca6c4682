/*
 * Decodes H.264 access units with libavcodec and writes each picture into the caller's buffer as a
 * luma plane followed by interleaved Cb and Cr. Creation puts a Decoder in a fixed table and
 * returns a handle, which the decode, flush, reset and delete calls resolve through Lookup. Decode
 * sends one packet, flush starts draining, and both end in ReceivePicture, which delivers at most
 * one picture per call. The draining flag links them: a decode after a flush must first restart
 * the codec. Call times gather in the Decoder and are logged on deletion.
 */
#include "orbis/internals/videodec/videodec.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "diagnostics/video_pictures.h"
#include "diagnostics/video_trace.h"
#include "orbis/common/log.h"

namespace Libraries::Videodec {

namespace {

// Owns its three libavcodec objects. Their free functions accept null pointers, so the same
// destructor also releases a decoder abandoned halfway through creation.
struct Decoder {
    AVCodecContext* context = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    // True once the end-of-stream packet was sent; the codec then takes no input until
    // avcodec_flush_buffers.
    bool draining = false;
    // Counts delivered pictures, while calls also includes decode calls that failed or gave no
    // picture.
    u64 pictures = 0;
    u64 calls = 0;
    u64 total_ns = 0;
    u64 longest_ns = 0;
    // Size of the last delivered picture, kept for the log line at deletion.
    u32 width = 0;
    u32 height = 0;
    int threads = 0;

    ~Decoder() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};

// The guest holds an index and a generation, never a host pointer: a stale or forged control
// record then finds no decoder instead of freed memory.
constexpr u32 kMaxDecoders = 16;
struct DecoderTable {
    std::mutex mutex;
    // A null entry marks a free slot.
    std::array<std::unique_ptr<Decoder>, kMaxDecoders> decoders;
    // Raised when a slot is filled, not when it is emptied. In between, an old handle still
    // matches its generation but finds a null decoder.
    std::array<u32, kMaxDecoders> generations{};
};

DecoderTable& Table() {
    static DecoderTable table;
    return table;
}

// The generation fills the high half and index + 1 the low half, so a valid handle is never 0:
// slot 0 at generation 1 gives 0x100000001.
u64 MakeHandle(u32 index, u32 generation) { return (u64{generation} << 32) | (index + 1); }

Decoder* Lookup(const OrbisVideodecCtrl* ctrl) {
    if (!ctrl || ctrl->handle == 0) {
        return nullptr;
    }
    const u64 h = ctrl->handle;
    // A low half of 0 wraps to 0xFFFFFFFF, which the range test below rejects.
    const u32 index = static_cast<u32>(h & 0xFFFFFFFF) - 1;
    if (index >= kMaxDecoders) {
        return nullptr;
    }
    DecoderTable& table = Table();
    std::scoped_lock lock{table.mutex};
    if (table.generations[index] != static_cast<u32>(h >> 32)) {
        return nullptr;
    }
    return table.decoders[index].get();
}

std::atomic<u32> g_decode_threads{0};

// A setting of 0 means the default of two threads. It is read when a decoder is created, so a
// change does not affect decoders already open.
int DecodeThreadCount() {
    const u32 configured = g_decode_threads.load(std::memory_order_relaxed);
    return configured != 0 ? static_cast<int>(configured) : 2;
}

// Rounds up to a multiple of alignment, which must not be 0: 1080 with 16 gives 1088, and 1920
// with 64 stays 1920.
u32 AlignUp(u32 value, u32 alignment) { return (value + alignment - 1) / alignment * alignment; }

// Takes one finished picture from the codec and copies it out with padding. isValid is cleared
// first and set only after the copy, so each early return leaves the record marked as holding no
// picture.
s32 ReceivePicture(Decoder& d, const OrbisVideodecFrameBuffer* fb, OrbisVideodecPictureInfo* info) {
    info->isValid = 0;
    const int received = avcodec_receive_frame(d.context, d.frame);
    // Needing more input or having drained everything is a normal result: the call succeeds and
    // isValid stays 0.
    if (received == AVERROR(EAGAIN) || received == AVERROR_EOF) {
        return 0;
    }
    const AVFrame* f = d.frame;
    if (received < 0 || (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) || f->width <= 0 ||
        f->height <= 0) {
        LOG_ERROR(Lib_Videodec, "Decoding failed ({}, format {})", received, received < 0 ? -1 : f->format);
        av_frame_unref(d.frame);
        return ORBIS_VIDEODEC_ERROR_DECODE;
    }
    const u32 width = static_cast<u32>(f->width);
    const u32 height = static_cast<u32>(f->height);
    const u32 pitch = AlignUp(width, 64);
    const u32 padded = AlignUp(height, 16);
    // One luma byte per pixel plus half as much chroma, with padding: 1920x1080 needs 1920 * 1088
    // * 3 / 2 = 3133440 bytes.
    const u64 needed = u64{pitch} * padded * 3 / 2;
    if (fb->frameBufferSize < needed || fb->frameBuffer == 0) {
        LOG_ERROR(Lib_Videodec, "{}x{} picture does not fit a {} byte slot", width, height, fb->frameBufferSize);
        // The picture has already left the codec, so it is dropped here and a retry with a larger
        // buffer will not get it back.
        av_frame_unref(d.frame);
        return ORBIS_VIDEODEC_ERROR_FRAME_BUFFER_SIZE;
    }
    auto* out = reinterpret_cast<u8*>(fb->frameBuffer);
    for (u32 y = 0; y < padded; ++y) {
        // Padding rows repeat the last real row: at height 1080, rows 1080 to 1087 copy row 1079.
        const u32 src = std::min(y, height - 1);
        // The source advances by linesize, which can be wider than the picture, and the output by
        // pitch, so rows are copied one at a time.
        std::memcpy(out + std::size_t{y} * pitch, f->data[0] + std::ptrdiff_t{src} * f->linesize[0], width);
    }
    u8* chroma = out + std::size_t{pitch} * padded;
    // Halves are rounded up, so an odd width or height keeps its last chroma sample.
    const u32 chroma_rows = (height + 1) / 2;
    const u32 chroma_width = (width + 1) / 2;
    for (u32 r = 0; r < padded / 2; ++r) {
        const u32 src = std::min(r, chroma_rows - 1);
        const u8* cb = f->data[1] + std::ptrdiff_t{src} * f->linesize[1];
        const u8* cr = f->data[2] + std::ptrdiff_t{src} * f->linesize[2];
        u8* row = chroma + std::size_t{r} * pitch;
        // The codec delivers Cb and Cr as separate planes; here they alternate byte by byte, so a
        // chroma row has the same pitch as a luma row.
        for (u32 x = 0; x < chroma_width; ++x) {
            row[2 * x] = cb[x];
            row[2 * x + 1] = cr[x];
        }
    }
    // The renderer tells the picture buffers apart from the ranges the game draws into. The trace
    // tags the picture with its time stamp, which orders the rows by the stream's own timeline.
    const u64 serial = Zeph::RegisterVideoPicture(fb->frameBuffer, fb->frameBuffer + u64{pitch} * padded);
    Zeph::VideoTrace::AddPicture(Zeph::VideoTrace::Decoder,
                                 {0, fb->frameBuffer, serial, static_cast<u64>(f->pts), 0, width, height, 0});
    ++d.pictures;
    d.width = width;
    d.height = height;
    info->isValid = 1;
    info->codecType = 0;
    info->frameWidth = AlignUp(width, 16);
    info->framePitch = pitch;
    info->frameHeight = padded;
    info->isErrorPic = 0;
    // Taken from the frame, not from the current input, because the picture may belong to an
    // earlier access unit.
    info->pts = static_cast<u64>(f->pts);
    info->attachedData = static_cast<u64>(f->reordered_opaque);
    info->colourPrimaries = static_cast<u8>(f->color_primaries);
    info->cropLeft = 0;
    // The crop values are the padding: 1920x1080 has 0 on the right and 1088 - 1080 = 8 at the
    // bottom.
    info->cropRight = pitch - width;
    info->cropTop = 0;
    info->cropBottom = padded - height;
    av_frame_unref(d.frame);
    return 0;
}

// Counts one decode call and its time, on every way out.
struct CallTimer {
    Decoder& d;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    ~CallTimer() {
        const u64 ns = static_cast<u64>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count());
        ++d.calls;
        d.total_ns += ns;
        d.longest_ns = std::max(d.longest_ns, ns);
    }
};

} // namespace

s32 sceVideodecQueryResourceInfo(const OrbisVideodecConfigInfo* config, OrbisVideodecResourceInfo* info) {
    if (!config || !info) {
        return ORBIS_VIDEODEC_ERROR_HANDLE;
    }
    // Sizes below 1920x1080, including 0 and negative ones, are raised to it. The rounding matches
    // ReceivePicture, so a slot of maxFrameBufferSize holds any picture up to the size used here:
    // 3133440 bytes at the minimum.
    const u32 w = AlignUp(static_cast<u32>(std::max(config->maxFrameWidth, 1920)), 64);
    const u32 h = AlignUp(static_cast<u32>(std::max(config->maxFrameHeight, 1080)), 16);
    const u64 pixels = u64{w} * h;
    info->thisSize = sizeof(OrbisVideodecResourceInfo);
    info->cpuMemorySize = 0;
    info->cpuMemory = 0;
    info->cpuGpuMemorySize = 0x200000;
    info->cpuGpuMemory = 0;
    info->maxFrameBufferSize = pixels + pixels / 2;
    info->frameBufferAlignment = 256;
    return 0;
}

void Configure(const VideodecConfig& config) {
    g_decode_threads.store(config.decode_threads, std::memory_order_relaxed);
}

// Neither the configuration nor the resource record is read. The codec is opened before the table
// is locked, so calls on other decoders do not wait for it.
s32 sceVideodecCreateDecoder(const OrbisVideodecConfigInfo*, const OrbisVideodecResourceInfo*, OrbisVideodecCtrl* ctrl) {
    if (!ctrl) {
        return ORBIS_VIDEODEC_ERROR_HANDLE;
    }
    auto d = std::make_unique<Decoder>();
    d->packet = av_packet_alloc();
    d->frame = av_frame_alloc();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    d->context = codec ? avcodec_alloc_context3(codec) : nullptr;
    if (!d->packet || !d->frame || !d->context) {
        LOG_ERROR(Lib_Videodec, "Could not open the H.264 decoder");
        return ORBIS_VIDEODEC_ERROR_DECODE;
    }
    d->threads = DecodeThreadCount();
    // Threading must be set before avcodec_open2. Frame threads decode several pictures at once,
    // which delays output, so the first decode calls may return no picture.
    d->context->thread_type = FF_THREAD_FRAME;
    d->context->thread_count = d->threads;
    if (avcodec_open2(d->context, codec, nullptr) < 0) {
        // Reported, not hidden: a decoder that cannot decode would fail every later call.
        LOG_ERROR(Lib_Videodec, "Could not open the H.264 decoder");
        return ORBIS_VIDEODEC_ERROR_DECODE;
    }
    Zeph::ForgetVideoPictures();
    DecoderTable& table = Table();
    std::scoped_lock lock{table.mutex};
    for (u32 i = 0; i < kMaxDecoders; ++i) {
        if (!table.decoders[i]) {
            table.decoders[i] = std::move(d);
            // A new generation makes handles from the slot's earlier decoder fail in Lookup. The
            // first one is 1, since the array starts at 0.
            ++table.generations[i];
            ctrl->thisSize = sizeof(OrbisVideodecCtrl);
            ctrl->handle = MakeHandle(i, table.generations[i]);
            ctrl->version = 1;
            return 0;
        }
    }
    // Reached when no slot is free; the new decoder is still owned by d and is freed on return.
    LOG_ERROR(Lib_Videodec, "Too many decoders open");
    return ORBIS_VIDEODEC_ERROR_DECODE;
}

s32 sceVideodecDecode(OrbisVideodecCtrl* ctrl, const OrbisVideodecInputData* input, OrbisVideodecFrameBuffer* frame,
                      OrbisVideodecPictureInfo* picture) {
    Decoder* d = Lookup(ctrl);
    if (!d) {
        return ORBIS_VIDEODEC_ERROR_HANDLE;
    }
    // Placed after the null test because it holds a reference to the decoder; the argument errors
    // below are therefore counted too.
    CallTimer timer{*d};
    if (!input || !frame || !picture || (input->auData == 0 && input->auSize != 0)) {
        return ORBIS_VIDEODEC_ERROR_DECODE;
    }
    // Lets decoding resume after a flush. Pictures not yet collected from the drain are discarded.
    if (d->draining) {
        avcodec_flush_buffers(d->context);
        d->draining = false;
    }
    d->packet->data = reinterpret_cast<u8*>(input->auData);
    d->packet->size = static_cast<int>(input->auSize);
    d->packet->pts = static_cast<s64>(input->pts);
    d->packet->dts = static_cast<s64>(input->dts);
    // The attached data travels with the frame decoded from this packet.
    d->context->reordered_opaque = static_cast<s64>(input->attachedData);
    const int sent = avcodec_send_packet(d->context, d->packet);
    // The packet carries no reference-counted buffer, so avcodec_send_packet copied the data.
    // Clearing the fields keeps no pointer into the caller's memory.
    d->packet->data = nullptr;
    d->packet->size = 0;
    if (sent < 0) {
        LOG_ERROR(Lib_Videodec, "Rejected access unit ({})", sent);
        picture->isValid = 0;
        return ORBIS_VIDEODEC_ERROR_DECODE;
    }
    return ReceivePicture(*d, frame, picture);
}

// Returns one delayed picture per call; the caller repeats it until isValid comes back 0.
s32 sceVideodecFlush(OrbisVideodecCtrl* ctrl, OrbisVideodecFrameBuffer* frame, OrbisVideodecPictureInfo* picture) {
    Decoder* d = Lookup(ctrl);
    if (!d) {
        return ORBIS_VIDEODEC_ERROR_HANDLE;
    }
    if (!frame || !picture) {
        return ORBIS_VIDEODEC_ERROR_DECODE;
    }
    // The null packet announces the end of the stream and is sent only once; later calls just
    // collect what remains.
    if (!d->draining) {
        avcodec_send_packet(d->context, nullptr);
        d->draining = true;
    }
    return ReceivePicture(*d, frame, picture);
}

s32 sceVideodecReset(OrbisVideodecCtrl* ctrl) {
    Decoder* d = Lookup(ctrl);
    if (!d) {
        return ORBIS_VIDEODEC_ERROR_HANDLE;
    }
    // Drops buffered pictures and reference frames but keeps the codec open and the handle valid.
    // The counters run on.
    avcodec_flush_buffers(d->context);
    d->draining = false;
    return 0;
}

s32 sceVideodecDeleteDecoder(OrbisVideodecCtrl* ctrl) {
    Decoder* d = Lookup(ctrl);
    if (!d) {
        return ORBIS_VIDEODEC_ERROR_HANDLE;
    }
    // Nanoseconds to milliseconds per call, with 0 when nothing was decoded: 30000000 ns over 10
    // calls gives 3.00.
    const double avg = d->calls ? static_cast<double>(d->total_ns) / 1e6 / static_cast<double>(d->calls) : 0.0;
    Common::Log::WriteLine(fmt::format("TEMP cinematic: {} pictures {}x{}, {} frame threads, {} calls, {:.2f} ms avg, "
                                       "{:.2f} ms max",
                                       d->pictures, d->width, d->height, d->threads, d->calls, avg,
                                       static_cast<double>(d->longest_ns) / 1e6));
    DecoderTable& table = Table();
    // Declared outside the locked block so that the codec is closed after the table lock is
    // released and other decoders are not held up.
    std::unique_ptr<Decoder> owned;
    {
        std::scoped_lock lock{table.mutex};
        const u32 index = static_cast<u32>(ctrl->handle & 0xFFFFFFFF) - 1;
        owned = std::move(table.decoders[index]);
    }
    // Makes later calls with this record fail at once; a copy of it finds the emptied slot
    // instead.
    ctrl->handle = 0;
    return 0;
}

} // namespace Libraries::Videodec
