// A viewer's clipboard of many one-byte types put on the virtual Mac's
// general pasteboard, as the clipboard channel does with a Data message:
// 4,000, 40,000 and 80,000 types. The types a second (items_per_second) is
// the figure to read: it should stay about the same at every size (a search of the flavours on
// every put made 40,000 types cost twenty times 4,000 per type).

#include <benchmark/benchmark.h>

#include <string>

#include "ZuShared/collections/NData.h"
#include "ZuShared/system/NLogger.h"
#include "ZuShared/text/NString.h"
#include "filetransfer/QVClipboard.h"
#include "filetransfer/QVPasteboardHelper.h"
#include "platform/machine/Machine.h"

namespace {

void ClipboardTypesToPasteboard(benchmark::State& state)
{
    static const bool quiet = (NLogger::shared()->removeAllOutputs(), true);
    (void)quiet;
    if (vmac::Machine::resetForTesting().failed()) {
        state.SkipWithError("no virtual Mac");
        return;
    }
    int64_t count = state.range(0);
    NSmartPtr<QVClipboard> clipboard = NMakeObject<QVClipboard>();
    NSmartPtr<NData> byte;
    NData::withBytes("x", 1, byte);
    for (int64_t i = 0; i < count; ++i) {
        NSmartPtr<NString> type;
        NString::withStdString("public.zu-bench-" + std::to_string(i), kNStringEncodingUTF8, type);
        clipboard->setDataForType(type, byte);
    }
    for (auto _ : state) {
        if (QVPasteboardHelper::fillGeneralPasteboard(clipboard, nullptr).failed()) {
            state.SkipWithError("the pasteboard was not filled");
            return;
        }
    }
    state.SetItemsProcessed(count * int64_t(state.iterations()));
}

BENCHMARK(ClipboardTypesToPasteboard)->Arg(4000)->Arg(40000)->Arg(80000)->Unit(benchmark::kMillisecond);

} // namespace
