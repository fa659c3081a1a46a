#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/collections/NGeometry.h"
#include "ZuShared/object/NMutex.h"
#include "platform/machine/CallbackRegistry.h"
#include "platform/machine/Machine.h"

namespace vmac {

// The window server's notifications about the cursor.
enum : int32_t {
    kCursorHiddenNotification = 1507,
    kCursorShownNotification = 1508,
};

using CursorNotifyProc = void (*)(int32_t type, void* data, uint32_t dataLength, void* userData);

// The global cursor: the image the window server shows at the pointer (BGRA,
// rows of `rowBytes`, a hot spot in pixels from the top-left corner), the
// seed that changes with every new image (process-wide, never 0 and never
// repeated), and whether the cursor is shown. Showing and hiding it runs the
// procedures registered for kCursorShownNotification and
// kCursorHiddenNotification on the main thread.
//
// Section "cursor": { "shown": bool (true) }. The image starts as a built-in
// 16x16 arrow with its hot spot at (1, 1).
//
// Fault points: "cursor.dataSize", "cursor.data" (reading the image fails
// with the armed code), "cursor.register", "cursor.remove" (a notify
// procedure is refused).
//
// Any thread may call it; one mutex guards the state.
class CursorServer : public Service {
    N_CLASS_NAMED(CursorServer, "vmac::CursorServer", Service)
public:
    static constexpr char kSectionName[] = "cursor";
    static constexpr int32_t kErrorFailure = 1000;
    static constexpr int32_t kErrorIllegalArgument = 1001;
    static constexpr int32_t kErrorRangeCheck = 1007;

    CursorServer();
    ~CursorServer() override;

    static void current(NSmartPtr<CursorServer>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;

    int32_t currentSeed();
    // The byte count of the image's data.
    int32_t globalCursorDataSize(int32_t* size);
    // Copies the data into `buffer` of *size bytes (kErrorRangeCheck when it
    // does not fit) and answers its size, row bytes, rectangle (the image's
    // size at the origin), hot spot, depth (32), components (4) and bits per
    // component (8).
    int32_t globalCursorData(void* buffer, int32_t* size, int32_t* rowBytes, NRect* rect, NPoint* hotSpot,
        int32_t* depth, int32_t* components, int32_t* bitsPerComponent);

    // An application sets a new image: width x height BGRA pixels in rows of
    // `rowBytes`. False (nothing changes) for sizes that do not add up.
    bool setCursorImage(int64_t width, int64_t height, int64_t rowBytes, const std::vector<uint8_t>& pixels,
        NPoint hotSpot);
    // For tests: a new image as the window server would report it, taken as
    // given even when its size, row bytes and rectangle disagree.
    void setRawCursorDataForTesting(const std::vector<uint8_t>& data, int32_t rowBytes, NRect rect, NPoint hotSpot);

    bool isCursorShown();
    // An application hides or shows the cursor; a change runs the notify
    // procedures of its notification on the main thread.
    void hideCursor();
    void showCursor();

    int32_t registerNotifyProc(CursorNotifyProc proc, int32_t type, void* userData);
    // Waits for a call of that procedure under way on another thread.
    int32_t removeNotifyProc(CursorNotifyProc proc, int32_t type, void* userData);
    size_t notifyProcCount(int32_t type);

private:
    struct Registration {
        CursorNotifyProc proc;
        int32_t type;
        void* userData;
        bool operator==(const Registration&) const = default;
    };

    void setShown(bool shown);
    void deliver(int32_t type);
    void newSeedLocked();

    NMutexInlineRec m_mutex;
    std::vector<uint8_t> m_data;
    int32_t m_rowBytes = 0;
    NRect m_rect {};
    NPoint m_hotSpot {};
    int32_t m_seed = 0;
    bool m_shown = true;
    CallbackRegistry<Registration> m_procs;
};

} // namespace vmac
