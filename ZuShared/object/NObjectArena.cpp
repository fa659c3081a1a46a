#include "ZuShared/object/NObjectArena.h"

#include <cstdlib>
#include <mutex>

#include "ZuShared/object/NMemory.h"

// Under AddressSanitizer every object keeps a poisoned header (its size)
// and a poisoned gap after it, and its memory is poisoned again once it is
// given back, so that reads past an object or after its release are caught
// as they are for objects of their own allocation.
#if defined(__SANITIZE_ADDRESS__)
#define N_ARENA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define N_ARENA_ASAN 1
#endif
#endif

#if defined(N_ARENA_ASAN)
extern "C" void __asan_poison_memory_region(void const volatile* address, size_t size);
extern "C" void __asan_unpoison_memory_region(void const volatile* address, size_t size);
#endif

namespace {

// The count a chunk starts with: the arena's hold, far above any number of
// objects a chunk can take, so that objects given back before the arena has
// counted them into the chunk never bring it to zero.
constexpr int64_t kArenaHold = int64_t(1) << 40;

constexpr size_t kArenaAlignment = 16;
#if defined(N_ARENA_ASAN)
constexpr size_t kArenaHeader = 16;
constexpr size_t kArenaGap = 16;
#else
constexpr size_t kArenaHeader = 0;
constexpr size_t kArenaGap = 0;
#endif

size_t arenaRoundUp(size_t size)
{
    return (size + kArenaAlignment - 1) & ~(kArenaAlignment - 1);
}

// Chunks whose objects have all gone wait here for the next arena, up to
// a few megabytes: a reader that builds and drops trees one after another
// then reuses memory already in place instead of having the system map and
// clear fresh pages each time.
constexpr size_t kArenaSpareChunks = 32;

struct ArenaSpares {
    std::mutex mutex;
    void* chunks[kArenaSpareChunks];
    size_t count = 0;
};

ArenaSpares& arenaSpares()
{
    // Never destroyed: objects may go after static destruction has begun.
    static ArenaSpares* spares = new ArenaSpares;
    return *spares;
}

void* arenaTakeChunk()
{
    ArenaSpares& spares = arenaSpares();
    {
        std::lock_guard<std::mutex> lock(spares.mutex);
        if (spares.count)
            return spares.chunks[--spares.count];
    }
    return std::aligned_alloc(NObjectArena::kChunkSize, NObjectArena::kChunkSize);
}

void arenaGiveBackChunk(void* chunk)
{
    ArenaSpares& spares = arenaSpares();
    {
        std::lock_guard<std::mutex> lock(spares.mutex);
        if (spares.count < kArenaSpareChunks) {
            spares.chunks[spares.count++] = chunk;
            return;
        }
    }
    std::free(chunk);
}

} // namespace

// Its objects follow the header, aligned as the header's size keeps them.
struct NObjectArena::Chunk {
    std::atomic<int64_t> live;
    uint64_t padding;
};

NObjectArena::~NObjectArena()
{
    letGoOfChunk();
}

void* NObjectArena::allocate(size_t size)
{
    if (size > kLargestObject)
        return nullptr;
    size_t step = kArenaHeader + arenaRoundUp(size) + kArenaGap;
    if (size_t(m_end - m_next) < step)
        return allocateInNewChunk(size);
    uint8_t* memory = m_next + kArenaHeader;
    m_next += step;
    ++m_made;
#if defined(N_ARENA_ASAN)
    __asan_unpoison_memory_region(memory - kArenaHeader, kArenaHeader);
    *reinterpret_cast<size_t*>(memory - kArenaHeader) = size;
    __asan_poison_memory_region(memory - kArenaHeader, kArenaHeader);
    __asan_unpoison_memory_region(memory, size);
#endif
    return memory;
}

void* NObjectArena::allocateInNewChunk(size_t size)
{
    static_assert(sizeof(Chunk) % kArenaAlignment == 0, "objects after the header stay aligned");
    letGoOfChunk();
    void* block = arenaTakeChunk();
    if (!block)
        throw std::bad_alloc();
    m_chunk = static_cast<Chunk*>(block);
    new (&m_chunk->live) std::atomic<int64_t>(kArenaHold);
    m_next = static_cast<uint8_t*>(block) + sizeof(Chunk);
    m_end = static_cast<uint8_t*>(block) + kChunkSize;
#if defined(N_ARENA_ASAN)
    __asan_poison_memory_region(m_next, size_t(m_end - m_next));
#endif
    return allocate(size);
}

void NObjectArena::letGoOfChunk()
{
    Chunk* chunk = m_chunk;
    if (!chunk)
        return;
    int64_t change = int64_t(m_made) - kArenaHold;
    m_chunk = nullptr;
    m_next = m_end = nullptr;
    m_made = 0;
    if (chunk->live.fetch_add(change, std::memory_order_acq_rel) + change == 0)
        arenaGiveBackChunk(chunk);
}

// The releases of one thread into one chunk, counted here and handed to
// the chunk in one step when the thread moves on to another chunk or ends:
// a tree is mostly released in the order it was made, chunk after chunk,
// so that most releases cost no locked instruction. A chunk thus waits for
// the last thread that released into it to move on before it is reused.
struct NObjectArena::PendingReleases {
    Chunk* chunk = nullptr;
    int64_t count = 0;

    ~PendingReleases() { flush(); }
    void flush()
    {
        Chunk* done = chunk;
        int64_t n = count;
        chunk = nullptr;
        count = 0;
        if (done && done->live.fetch_sub(n, std::memory_order_acq_rel) == n)
            arenaGiveBackChunk(done);
    }
};

void NObjectArena::release(void* memory)
{
    uintptr_t address = reinterpret_cast<uintptr_t>(memory);
    Chunk* chunk = reinterpret_cast<Chunk*>(address & ~uintptr_t(kChunkSize - 1));
#if defined(N_ARENA_ASAN)
    uint8_t* header = static_cast<uint8_t*>(memory) - kArenaHeader;
    __asan_unpoison_memory_region(header, kArenaHeader);
    size_t size = *reinterpret_cast<size_t*>(header);
    __asan_poison_memory_region(header, kArenaHeader + size);
#endif
    static thread_local PendingReleases pending;
    if (pending.chunk != chunk) {
        pending.flush();
        pending.chunk = chunk;
    }
    ++pending.count;
}
