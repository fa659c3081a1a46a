#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

// The system's one growable vector: a plain record (not an object) over
// trivially copyable elements. A zero-filled record is a valid, empty,
// non-growable array. The owner guards it.
//
// Growable arrays keep a power-of-two capacity of at least 8 and never free
// their storage on resize; arrays with the never-shrink flag keep their peak
// capacity. Elements are not initialised and are dropped without any action.
template<typename T>
struct NGrowableArray {
    static_assert(std::is_trivially_copyable_v<T>, "elements are moved with memmove");

    enum : uint8_t {
        kGrowable = 1,
        kNeverShrink = 2,
    };

    T* items;
    uint64_t capacity;
    uint64_t count;
    uint8_t flags;

    static NGrowableArray make(uint8_t flags)
    {
        NGrowableArray array {};
        array.flags = flags;
        return array;
    }

    // The capacity a growable array takes for n elements: the smallest power
    // of two that is at least n and at least 8.
    static uint64_t growableCapacity(uint64_t n)
    {
        if (n <= 8)
            return 8;
        if (n > (uint64_t(1) << 63))
            throw std::bad_alloc();
        return uint64_t(1) << (64 - __builtin_clzll(n - 1));
    }

    // Whether resize(n) leaves the storage where it is (the hot paths of the
    // owners test it to append in place).
    bool resizeKeepsStorage(uint64_t n) const
    {
        if (!(flags & kGrowable))
            return n == capacity;
        return n <= capacity && ((flags & kNeverShrink) || growableCapacity(n) >= capacity / 2);
    }

    void resize(uint64_t n)
    {
        if (flags & kGrowable) {
            uint64_t c = growableCapacity(n);
            if (capacity < n || (!(flags & kNeverShrink) && c < capacity / 2))
                reallocate(c);
        } else if (n == 0) {
            std::free(items);
            items = nullptr;
            capacity = 0;
        } else if (n != capacity) {
            reallocate(n);
        }
        count = n;
    }

    void append(const T& value)
    {
        resize(count + 1);
        items[count - 1] = value;
    }

    // Replaces `length` elements at `location` with `sourceCount` elements
    // copied from `source` (which may be null when sourceCount is 0).
    void replace(uint64_t location, uint64_t length, const T* source, uint64_t sourceCount)
    {
        uint64_t oldCount = count;
        uint64_t tail = oldCount - location - length;
        if (sourceCount < length) {
            copyIn(location, source, sourceCount);
            std::memmove(items + location + sourceCount, items + location + length, tail * sizeof(T));
            resize(oldCount - length + sourceCount);
            return;
        }
        if (sourceCount > length) {
            resize(oldCount - length + sourceCount);
            std::memmove(items + location + sourceCount, items + location + length, tail * sizeof(T));
        }
        copyIn(location, source, sourceCount);
    }

    void insertAt(uint64_t index, const T& value)
    {
        resize(count + 1);
        std::memmove(items + index + 1, items + index, (count - 1 - index) * sizeof(T));
        items[index] = value;
    }

    void removeAt(uint64_t index)
    {
        std::memmove(items + index, items + index + 1, (count - index - 1) * sizeof(T));
        resize(count - 1);
    }

    // Frees the storage whatever the flags; for owners' destructors.
    void freeStorage()
    {
        std::free(items);
        items = nullptr;
        capacity = 0;
        count = 0;
    }

    // A copy keeps the flags; a non-empty source gives storage of exactly its
    // count.
    NGrowableArray copy() const
    {
        NGrowableArray result {};
        result.flags = flags;
        if (count) {
            result.reallocate(count);
            std::memcpy(result.items, items, count * sizeof(T));
            result.count = count;
        }
        return result;
    }

private:
    void copyIn(uint64_t location, const T* source, uint64_t n)
    {
        if (source && n)
            std::memcpy(items + location, source, n * sizeof(T));
    }

    void reallocate(uint64_t n)
    {
        // The byte size is checked before it is computed: a product that
        // wrapped would hand out a small block for a large capacity.
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        T* grown = static_cast<T*>(std::realloc(items, n * sizeof(T)));
        if (!grown)
            throw std::bad_alloc();
        items = grown;
        capacity = n;
    }
};
