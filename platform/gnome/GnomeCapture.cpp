#include "platform/gnome/GnomeCapture.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "ZuShared/system/NLog.h"
#include "platform/display/Framebuffer.h"

#define kModule "vmac.GnomeCapture"

namespace vmac {

struct GnomeCapture::Stream {
    GnomeCapture* owner = nullptr;
    uint32_t display = 0;
    uint32_t node = 0;
    NIntPoint origin {};
    pw_stream* stream = nullptr;
    spa_hook listener {};
    int64_t width = 0;
    int64_t height = 0;
    // Guarded by the owner's mutex.
    NSmartPtr<Framebuffer> framebuffer;
    bool whole = true;
    bool streaming = false;
    uint64_t frames = 0;
    // The PipeWire thread's own: the last frame as it came, for frames
    // without damage.
    std::vector<uint8_t> previous;
    // Fires kSettleWait after the last frame that changed something, or
    // that came without pixels.
    spa_source* settle = nullptr;
    // A frame was asked for and no frame with pixels has come since.
    bool asked = false;
    int64_t writtenWidth = 0;
    int64_t writtenHeight = 0;
};

namespace {

constexpr size_t cursorMetaSize(int side)
{
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + size_t(side) * size_t(side) * 4;
}

// Tiles of `width` x `height` that differ between `frame` (rows `stride`
// apart) and `previous` (packed rows), as rectangles (neighbours of one tile
// row joined); `previous` takes the new pixels. With `damaged` not empty,
// only tiles that meet one of its rectangles are compared.
std::vector<NIntRect> differingTiles(const uint8_t* frame, int64_t stride, std::vector<uint8_t>& previous,
    int64_t width, int64_t height, int tile, const std::vector<NIntRect>& damaged)
{
    std::vector<NIntRect> out;
    int64_t row = width * 4;
    for (int64_t top = 0; top < height; top += tile) {
        int64_t rows = std::min<int64_t>(tile, height - top);
        NIntRect open {};
        for (int64_t left = 0; left < width; left += tile) {
            int64_t columns = std::min<int64_t>(tile, width - left);
            bool differs = false;
            bool meets = damaged.empty();
            for (size_t i = 0; i < damaged.size() && !meets; ++i)
                meets = damaged[i].x < left + columns && left < damaged[i].x + damaged[i].width
                    && damaged[i].y < top + rows && top < damaged[i].y + damaged[i].height;
            if (!meets) {
                if (open.width > 0)
                    out.push_back(open);
                open = NIntRect {};
                continue;
            }
            for (int64_t y = top; y < top + rows && !differs; ++y)
                differs = std::memcmp(frame + y * stride + left * 4, previous.data() + y * row + left * 4,
                              size_t(columns * 4))
                    != 0;
            if (!differs) {
                if (open.width > 0)
                    out.push_back(open);
                open = NIntRect {};
                continue;
            }
            for (int64_t y = top; y < top + rows; ++y)
                std::memcpy(previous.data() + y * row + left * 4, frame + y * stride + left * 4, size_t(columns * 4));
            if (open.width > 0)
                open.width += columns;
            else
                open = NIntRect { left, top, columns, rows };
        }
        if (open.width > 0)
            out.push_back(open);
    }
    return out;
}

} // namespace

struct GnomeCaptureCallbacks {
    static void coreError(void* data, uint32_t id, int seq, int res, const char* message)
    {
        (void)seq;
        auto* capture = static_cast<GnomeCapture*>(data);
        NLog(kModule, nullptr, kNLogLevelWarn, "PipeWire error on %u: %s (%d)", id, message ? message : "",
            res);
        if (id == PW_ID_CORE && res == -EPIPE && capture->m_lost)
            capture->m_lost();
    }
    static void streamState(void* data, pw_stream_state old, pw_stream_state state, const char* error)
    {
        (void)old;
        auto* stream = static_cast<GnomeCapture::Stream*>(data);
        if (state == PW_STREAM_STATE_ERROR)
            NLog(kModule, nullptr, kNLogLevelWarn, "the screen stream of display %u failed: %s", stream->display,
                error ? error : "");
        stream->owner->stateChanged(*stream, int(state));
    }
    static void paramChanged(void* data, uint32_t id, const spa_pod* param)
    {
        auto* stream = static_cast<GnomeCapture::Stream*>(data);
        if (param && id == SPA_PARAM_Format)
            stream->owner->formatChanged(*stream, param);
    }
    static void process(void* data)
    {
        auto* stream = static_cast<GnomeCapture::Stream*>(data);
        stream->owner->takeFrame(*stream);
    }
    static void settled(void* data, uint64_t expirations)
    {
        (void)expirations;
        auto* stream = static_cast<GnomeCapture::Stream*>(data);
        stream->owner->askForFrame(*stream);
    }
};

namespace {

const pw_core_events kCoreEvents = [] {
    pw_core_events events {};
    events.version = PW_VERSION_CORE_EVENTS;
    events.error = GnomeCaptureCallbacks::coreError;
    return events;
}();

const pw_stream_events kStreamEvents = [] {
    pw_stream_events events {};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = GnomeCaptureCallbacks::streamState;
    events.param_changed = GnomeCaptureCallbacks::paramChanged;
    events.process = GnomeCaptureCallbacks::process;
    return events;
}();

} // namespace

GnomeCapture::GnomeCapture() = default;

GnomeCapture::~GnomeCapture()
{
    stop();
}

bool GnomeCapture::start(CursorImageHandler cursorImage, CursorMoveHandler cursorMove, LostHandler lost,
    std::string& reason)
{
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
    m_cursorImage = std::move(cursorImage);
    m_cursorMove = std::move(cursorMove);
    m_lost = std::move(lost);
    m_loop = pw_thread_loop_new("pipewire", nullptr);
    if (!m_loop) {
        reason = "PipeWire's loop cannot be made";
        return false;
    }
    if (pw_thread_loop_start(m_loop) < 0) {
        reason = "PipeWire's thread cannot be started";
        pw_thread_loop_destroy(m_loop);
        m_loop = nullptr;
        return false;
    }
    pw_thread_loop_lock(m_loop);
    m_context = pw_context_new(pw_thread_loop_get_loop(m_loop), nullptr, 0);
    if (m_context)
        m_core = pw_context_connect(m_context, nullptr, 0);
    if (!m_core) {
        reason = std::string("the session's PipeWire daemon cannot be reached: ") + strerror(errno);
        pw_thread_loop_unlock(m_loop);
        stop();
        return false;
    }
    m_coreListener = std::make_unique<spa_hook>();
    *m_coreListener = spa_hook {};
    pw_core_add_listener(m_core, m_coreListener.get(), &kCoreEvents, this);
    pw_thread_loop_unlock(m_loop);
    return true;
}

void GnomeCapture::stop()
{
    if (!m_loop)
        return;
    removeAll();
    pw_thread_loop_lock(m_loop);
    if (m_coreListener)
        spa_hook_remove(m_coreListener.get());
    if (m_core)
        pw_core_disconnect(m_core);
    m_core = nullptr;
    if (m_context)
        pw_context_destroy(m_context);
    m_context = nullptr;
    pw_thread_loop_unlock(m_loop);
    pw_thread_loop_stop(m_loop);
    pw_thread_loop_destroy(m_loop);
    m_loop = nullptr;
    m_coreListener.reset();
}

void GnomeCapture::addStream(uint32_t display, uint32_t node, NIntPoint origin)
{
    if (!m_loop || !m_core)
        return;
    auto stream = std::make_unique<Stream>();
    stream->owner = this;
    stream->display = display;
    stream->node = node;
    stream->origin = origin;
    bool watched = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto old = m_streams.find(display);
        if (old != m_streams.end()) {
            stream->framebuffer = old->second->framebuffer;
            watched = stream->framebuffer != nullptr;
        }
    }
    if (m_streams.count(display)) {
        pw_thread_loop_lock(m_loop);
        Stream& old = *m_streams[display];
        spa_hook_remove(&old.listener);
        pw_stream_destroy(old.stream);
        if (old.settle)
            pw_loop_destroy_source(pw_thread_loop_get_loop(m_loop), old.settle);
        pw_thread_loop_unlock(m_loop);
    }
    pw_thread_loop_lock(m_loop);
    stream->stream = pw_stream_new(m_core, "zu-host screen",
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen",
            nullptr));
    if (!stream->stream) {
        pw_thread_loop_unlock(m_loop);
        NLog(kModule, nullptr, kNLogLevelWarn, "no PipeWire stream for display %u", display);
        return;
    }
    pw_stream_add_listener(stream->stream, &stream->listener, &kStreamEvents, stream.get());
    stream->settle = pw_loop_add_timer(pw_thread_loop_get_loop(m_loop), GnomeCaptureCallbacks::settled, stream.get());
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    spa_rectangle defaultSize = SPA_RECTANGLE(1280, 720);
    spa_rectangle smallest = SPA_RECTANGLE(1, 1);
    spa_rectangle largest = SPA_RECTANGLE(uint32_t(Framebuffer::kLargestSide), uint32_t(Framebuffer::kLargestSide));
    spa_fraction anyRate = SPA_FRACTION(0, 1);
    spa_fraction rate = SPA_FRACTION(60, 1);
    spa_fraction slowest = SPA_FRACTION(1, 1);
    const spa_pod* params[1];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_Format,
        SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
        SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
        SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&defaultSize, &smallest, &largest),
        SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&anyRate), SPA_FORMAT_VIDEO_maxFramerate,
        SPA_POD_CHOICE_RANGE_Fraction(&rate, &slowest, &rate)));
    // A stream nobody watches stays paused: mutter records nothing for it.
    auto flags = pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS
        | (watched ? PW_STREAM_FLAG_NONE : PW_STREAM_FLAG_INACTIVE));
    int connected = pw_stream_connect(stream->stream, PW_DIRECTION_INPUT, node, flags, params, 1);
    if (connected < 0)
        NLog(kModule, nullptr, kNLogLevelWarn, "the screen stream of display %u (node %u) cannot connect: %s",
            display, node, strerror(-connected));
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_streams[display] = std::move(stream);
    }
    pw_thread_loop_unlock(m_loop);
    NLog(kModule, nullptr, kNLogLevelInfo, "display %u streams from PipeWire node %u", display, node);
}

void GnomeCapture::removeAll()
{
    if (!m_loop)
        return;
    pw_thread_loop_lock(m_loop);
    std::map<uint32_t, std::unique_ptr<Stream>> streams;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        streams.swap(m_streams);
    }
    for (auto& [display, stream] : streams) {
        spa_hook_remove(&stream->listener);
        pw_stream_destroy(stream->stream);
        if (stream->settle)
            pw_loop_destroy_source(pw_thread_loop_get_loop(m_loop), stream->settle);
    }
    pw_thread_loop_unlock(m_loop);
    m_framed.notify_all();
}

void GnomeCapture::setOrigin(uint32_t display, NIntPoint origin)
{
    if (!m_loop)
        return;
    pw_thread_loop_lock(m_loop);
    auto found = m_streams.find(display);
    if (found != m_streams.end())
        found->second->origin = origin;
    pw_thread_loop_unlock(m_loop);
}

void GnomeCapture::watch(uint32_t display, Framebuffer* framebuffer, bool watching)
{
    if (!m_loop)
        return;
    pw_thread_loop_lock(m_loop);
    auto found = m_streams.find(display);
    if (found == m_streams.end()) {
        pw_thread_loop_unlock(m_loop);
        return;
    }
    Stream& stream = *found->second;
    uint64_t framesBefore;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        stream.framebuffer = watching ? framebuffer : nullptr;
        stream.whole = true;
        framesBefore = stream.frames;
    }
    pw_stream_set_active(stream.stream, watching);
    pw_thread_loop_unlock(m_loop);
    if (!watching)
        return;
    // Mutter sends a whole frame once the stream runs. One it sent before
    // the stream had its buffers (the first start negotiates them) is lost,
    // and a still screen sends no other: the stream is started again.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kFirstFrameWait);
    std::unique_lock<std::mutex> lock(m_mutex);
    auto framedOrGone = [&] {
        auto again = m_streams.find(display);
        return again == m_streams.end() || again->second.get() != &stream || stream.frames > framesBefore;
    };
    bool framed = false;
    while (!(framed = m_framed.wait_for(lock, std::chrono::duration<double>(kFirstFrameRetry), framedOrGone))
        && std::chrono::steady_clock::now() < deadline) {
        lock.unlock();
        pw_thread_loop_lock(m_loop);
        {
            std::lock_guard<std::mutex> still(m_mutex);
            auto again = m_streams.find(display);
            // A frame taken while this thread waited for the loop (taking
            // one holds it) is the one waited for: starting the stream again
            // would only have mutter draw the whole screen once more.
            if (again != m_streams.end() && again->second.get() == &stream && stream.framebuffer.get() == framebuffer
                && stream.frames == framesBefore) {
                NLog(kModule, nullptr, kNLogLevelDebug, "display %u: no frame yet, its stream is started again",
                    display);
                pw_stream_set_active(stream.stream, false);
                pw_stream_set_active(stream.stream, true);
            }
        }
        pw_thread_loop_unlock(m_loop);
        lock.lock();
    }
    if (!framed)
        NLog(kModule, nullptr, kNLogLevelInfo, "display %u: no frame within %.0f s of the watch", display,
            kFirstFrameWait);
}

void GnomeCapture::stateChanged(Stream& stream, int state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    stream.streaming = state == PW_STREAM_STATE_STREAMING;
}

void GnomeCapture::formatChanged(Stream& stream, const spa_pod* param)
{
    spa_video_info_raw info {};
    if (spa_format_video_raw_parse(param, &info) < 0 || info.size.width == 0 || info.size.height == 0
        || info.size.width > uint32_t(Framebuffer::kLargestSide)
        || info.size.height > uint32_t(Framebuffer::kLargestSide)) {
        NLog(kModule, nullptr, kNLogLevelWarn, "display %u: a screen format that cannot be used", stream.display);
        return;
    }
    stream.width = int64_t(info.size.width);
    stream.height = int64_t(info.size.height);
    stream.previous.assign(size_t(stream.width * stream.height * 4), 0);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        stream.whole = true;
    }
    uint8_t buffer[1024];
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[4];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers,
        SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType, SPA_POD_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta,
        SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(sizeof(spa_meta_header))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta,
        SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_VideoDamage), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(int(sizeof(spa_meta_region) * 16), int(sizeof(spa_meta_region)),
            int(sizeof(spa_meta_region) * 16))));
    params[3] = static_cast<const spa_pod*>(spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta,
        SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(int(cursorMetaSize(64)), int(cursorMetaSize(1)), int(cursorMetaSize(kLargestCursor)))));
    pw_stream_update_params(stream.stream, params, 4);
    NLog(kModule, nullptr, kNLogLevelInfo, "display %u: frames of %ux%u", stream.display, info.size.width,
        info.size.height);
}

void GnomeCapture::takeFrame(Stream& stream)
{
    for (;;) {
        pw_buffer* taken = pw_stream_dequeue_buffer(stream.stream);
        if (!taken)
            return;
        spa_buffer* buffer = taken->buffer;

        // The pointer: its image when it changed, its position.
        if (spa_meta* meta = spa_buffer_find_meta(buffer, SPA_META_Cursor);
            meta && meta->size >= sizeof(spa_meta_cursor)) {
            auto* cursor = static_cast<spa_meta_cursor*>(meta->data);
            if (spa_meta_cursor_is_valid(cursor)) {
                if (cursor->bitmap_offset >= sizeof(spa_meta_cursor)
                    && size_t(cursor->bitmap_offset) + sizeof(spa_meta_bitmap) <= meta->size) {
                    auto* bitmap = SPA_PTROFF(cursor, cursor->bitmap_offset, spa_meta_bitmap);
                    int64_t width = bitmap->size.width;
                    int64_t height = bitmap->size.height;
                    // Empty where mutter shows no cursor (over a window that set
                    // none); mutter sends the next image when its cursor changes.
                    if (width == 0 || height == 0)
                        NLog(kModule, nullptr, kNLogLevelDebug, "display %u: no cursor shown at %d,%d",
                            stream.display, cursor->position.x, cursor->position.y);
                    bool rgba = bitmap->format == SPA_VIDEO_FORMAT_RGBA || bitmap->format == SPA_VIDEO_FORMAT_RGBx;
                    bool bgra = bitmap->format == SPA_VIDEO_FORMAT_BGRA || bitmap->format == SPA_VIDEO_FORMAT_BGRx;
                    size_t end = size_t(cursor->bitmap_offset) + size_t(bitmap->offset)
                        + size_t(std::max<int32_t>(bitmap->stride, 0)) * size_t(height);
                    if ((rgba || bgra) && width > 0 && height > 0 && width <= kLargestCursor
                        && height <= kLargestCursor && bitmap->offset >= sizeof(spa_meta_bitmap)
                        && bitmap->stride >= width * 4 && end <= meta->size) {
                        const uint8_t* source = SPA_PTROFF(bitmap, bitmap->offset, const uint8_t);
                        std::vector<uint8_t> pixels(size_t(width * height * 4));
                        for (int64_t y = 0; y < height; ++y) {
                            const uint8_t* row = source + y * bitmap->stride;
                            uint8_t* out = pixels.data() + y * width * 4;
                            for (int64_t x = 0; x < width; ++x) {
                                out[x * 4 + 0] = rgba ? row[x * 4 + 2] : row[x * 4 + 0];
                                out[x * 4 + 1] = row[x * 4 + 1];
                                out[x * 4 + 2] = rgba ? row[x * 4 + 0] : row[x * 4 + 2];
                                out[x * 4 + 3] = row[x * 4 + 3];
                            }
                        }
                        if (m_cursorImage)
                            m_cursorImage(width, height, std::move(pixels),
                                NPoint { double(cursor->hotspot.x), double(cursor->hotspot.y) });
                    }
                }
                NIntPoint position { stream.origin.x + cursor->position.x, stream.origin.y + cursor->position.y };
                bool moved;
                {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    moved = position.x != m_cursorPosition.x || position.y != m_cursorPosition.y;
                    m_cursorPosition = position;
                }
                if (moved && m_cursorMove)
                    m_cursorMove(position);
            }
        }

        // The pixels, when the frame has any and somebody watches.
        spa_data& data = buffer->datas[0];
        NSmartPtr<Framebuffer> framebuffer;
        bool whole;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            framebuffer = stream.framebuffer;
            whole = stream.whole;
        }
        int64_t stride = data.chunk ? data.chunk->stride : 0;
        if (stride <= 0)
            stride = stream.width * 4;
        size_t offset = data.chunk ? data.chunk->offset : 0;
        bool hasPixels = buffer->n_datas > 0 && data.data && data.chunk && data.chunk->size > 0
            && !(data.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED) && stream.width > 0 && stride >= stream.width * 4
            && offset + size_t(stride) * size_t(stream.height - 1) + size_t(stream.width * 4) <= data.maxsize;
        if (framebuffer && hasPixels) {
            const uint8_t* pixels = static_cast<const uint8_t*>(data.data) + offset;
            int64_t width = std::min(stream.width, framebuffer->width());
            int64_t height = std::min(stream.height, framebuffer->height());
            if (framebuffer->width() != stream.writtenWidth || framebuffer->height() != stream.writtenHeight)
                whole = true;
            std::vector<NIntRect> rects;
            spa_meta* damage = spa_buffer_find_meta(buffer, SPA_META_VideoDamage);
            if (whole) {
                rects.push_back(NIntRect { 0, 0, width, height });
                for (int64_t y = 0; y < stream.height; ++y)
                    std::memcpy(stream.previous.data() + y * stream.width * 4, pixels + y * stride,
                        size_t(stream.width * 4));
            }
            // What mutter says it painted (it may say the whole monitor):
            // only the tiles there that differ are taken.
            std::vector<NIntRect> damaged;
            if (!whole && damage) {
                spa_meta_region* region;
                spa_meta_for_each(region, damage)
                {
                    if (!spa_meta_region_is_valid(region))
                        break;
                    NIntRect rect { region->region.position.x, region->region.position.y,
                        int64_t(region->region.size.width), int64_t(region->region.size.height) };
                    int64_t left = std::clamp<int64_t>(rect.x, 0, stream.width);
                    int64_t top = std::clamp<int64_t>(rect.y, 0, stream.height);
                    int64_t right = std::clamp<int64_t>(rect.x + rect.width, 0, stream.width);
                    int64_t bottom = std::clamp<int64_t>(rect.y + rect.height, 0, stream.height);
                    if (right <= left || bottom <= top)
                        continue;
                    damaged.push_back(NIntRect { left, top, right - left, bottom - top });
                }
            }
            // No damage told: every tile is compared.
            if (!whole)
                rects = differingTiles(pixels, stride, stream.previous, stream.width, stream.height, kTile, damaged);
            uint64_t written = 0;
            if (!rects.empty()) {
                framebuffer->beginUpdate();
                for (const NIntRect& rect : rects) {
                    NIntRect clipped { rect.x, rect.y, std::min(rect.width, width - rect.x),
                        std::min(rect.height, height - rect.y) };
                    if (clipped.width <= 0 || clipped.height <= 0)
                        continue;
                    framebuffer->putOpaquePixels(clipped, pixels + clipped.y * stride + clipped.x * 4, stride);
                    written += uint64_t(clipped.width * clipped.height);
                }
                framebuffer->endUpdate();
            }
            // Mutter may leave the last step of a change (the end of a
            // window's opening, the last of several quick draws) out of this
            // stream until something else draws: once changes stop, it is
            // asked for one more frame.
            stream.asked = false;
            if (written > 0)
                armSettle(stream);
            stream.writtenWidth = framebuffer->width();
            stream.writtenHeight = framebuffer->height();
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (stream.framebuffer == framebuffer)
                    stream.whole = false;
                ++stream.frames;
                ++m_frames;
                m_pixels += written;
            }
            m_framed.notify_all();
        }
        // A frame without pixels (the pointer alone, or one mutter did not
        // manage to draw, marked corrupted): on a busy machine mutter sent
        // only such a frame for a whole change (a window that went), and
        // nothing after it until something else drew. The screen is asked
        // for once things are still, unless this is the answer to an ask.
        if (framebuffer && !hasPixels && !stream.asked)
            armSettle(stream);
        pw_stream_queue_buffer(stream.stream, taken);
    }
}

void GnomeCapture::armSettle(Stream& stream)
{
    if (!stream.settle)
        return;
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(kSettleWait));
    timespec value { time_t(wait.count() / 1000000000), long(wait.count() % 1000000000) };
    timespec interval { 0, 0 };
    pw_loop_update_timer(pw_thread_loop_get_loop(m_loop), stream.settle, &value, &interval, false);
}

void GnomeCapture::askForFrame(Stream& stream)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!stream.framebuffer || !stream.streaming)
            return;
    }
    // Paused and started again, mutter draws the whole monitor into the
    // stream: a frame the same as the last one writes nothing.
    NLog(kModule, nullptr, kNLogLevelDebug, "display %u: still after a change, a frame is asked for", stream.display);
    stream.asked = true;
    pw_stream_set_active(stream.stream, false);
    pw_stream_set_active(stream.stream, true);
}

uint64_t GnomeCapture::framesTaken()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

uint64_t GnomeCapture::pixelsWritten()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pixels;
}

bool GnomeCapture::streaming(uint32_t display)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_streams.find(display);
    return found != m_streams.end() && found->second->streaming;
}

} // namespace vmac
