// fuzz-link: zu_filetransfer
// Reads arbitrary bytes as the index of a receiving file contract, the way
// the other machine's offer of copied files arrives, and runs the whole
// download into a temporary destination: the destination mode the index
// gets, then every file, folder and link it describes, with a data source
// that answers each block request (a few short blocks, now and then a stale
// one first, then the file's end). Whatever the index says, nothing may
// appear beside the destination, no request may ask for more than a block,
// and a download that asks for nothing more must have ended.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "ZuShared/coding/NPropertyList.h"
#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NDictionary.h"
#include "ZuShared/object/NMutex.h"
#include "ZuShared/system/NMainRunLoop.h"
#include "ZuShared/text/NString.h"
#include "filetransfer/MQVClipboardFileContractDataSource.h"
#include "filetransfer/QVFileContractMac.h"
#include "fuzz/FuzzSupport.h"

namespace {

// Answers given per entry at most: every file ends well within them.
constexpr size_t kFuzzAnswersPerEntry = 8;
// Each file gets at most this many blocks before its end is announced.
constexpr int64_t kFuzzBlocksPerFile = 3;

struct FuzzRequest {
    int32_t file;
    int64_t offset;
    int64_t size;
};

class FuzzContractSource : public NObject, public MQVClipboardFileContractDataSource {
    N_CLASS(FuzzContractSource, NObject, MQVClipboardFileContractDataSource)
public:
    NResult requestBlock(int32_t, int32_t fileId, int32_t, int64_t offset, int64_t size) override
    {
        fuzzCheck(size > 0 && size <= kQVFileContractMaxBlockSize && offset >= 0);
        requests.push_back(FuzzRequest { fileId, offset, size });
        return NResult {};
    }
    NResult closeContract(int32_t) override { return NResult {}; }
    void addRunner(QVFileContractRunner*) override { }

    std::vector<FuzzRequest> requests;
};

void fuzzDrainMainLoop()
{
    NMainRunLoop::shared()->runUntil([] { return NMainRunLoop::shared()->pendingCount() == 0; }, 5);
}

// The folder that holds the destination and must hold nothing else; it
// goes when the process ends.
struct FuzzJail {
    FuzzJail()
    {
        const char* base = std::getenv("TMPDIR");
        path = std::string(base && *base ? base : "/tmp") + "/zu-fuzz-contract-XXXXXX";
        fuzzCheck(mkdtemp(path.data()) != nullptr);
    }
    ~FuzzJail()
    {
        std::error_code error;
        std::filesystem::remove_all(path, error);
    }
    std::string path;
};

const std::string& fuzzJail()
{
    static const FuzzJail jail;
    return jail.path;
}

NSmartPtr<NData> fuzzBlock(int64_t length, uint8_t seed)
{
    std::string bytes(size_t(length), '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char(seed + i);
    NSmartPtr<NData> data;
    NData::withBytes(bytes.data(), bytes.size(), data);
    return data;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    NSmartPtr<NObject> tree;
    NPropertyList::withBinaryBytes(data, size, tree);
    NDictionary* index = NCast<NDictionary>(tree.get());
    if (!index)
        return 0;

    const std::string jail = fuzzJail();
    const std::string destination = jail + "/dest";
    fuzzCheck(mkdir(destination.c_str(), 0755) == 0);

    NSmartPtr<FuzzContractSource> source = NMakeObject<FuzzContractSource>();
    NSmartPtr<QVFileContractMac> contract = NMakeObject<QVFileContractMac>();
    contract->setContractId(1);
    contract->setIndex(index);
    contract->setDataSource(source.get());
    // The save dialog finds nobody to answer it and is cancelled.
    fuzzCheck(contract->startDownload().m_code == 0);
    fuzzDrainMainLoop();
    fuzzCheck(contract->state() == QVFileContractMac::kStateIdle);

    std::string chosen = destination;
    if (contract->destinationMode() == QVFileContractMac::kModeSingleFile)
        chosen += "/single";
    NSmartPtr<NString> path;
    NString::withFileSystemRepresentation(chosen.c_str(), path);
    contract->setDestination(path);
    (void)contract->step();

    // Answers the requests in order: a stale block first every few
    // requests, short blocks, and the end after a few of each file.
    NSmartPtr<NArray> paths;
    index->getArray(kQVFileContractPaths, paths);
    const size_t limit = ((paths ? paths->count() : 0) + 1) * kFuzzAnswersPerEntry;
    size_t answered = 0;
    for (size_t answers = 0; answers < limit && answered < source->requests.size(); ++answers) {
        FuzzRequest request = source->requests[answered++];
        if (answers % 5 == 4)
            (void)contract->receiveBlock(0, request.file, request.offset + 1, fuzzBlock(1, 0));
        int64_t length = request.offset >= kFuzzBlocksPerFile * 7 ? 0 : std::min<int64_t>(request.size, int64_t(7 + answers % 3));
        (void)contract->receiveBlock(0, request.file, request.offset, fuzzBlock(length, uint8_t(answers)));
    }
    // Every request answered and none left: the download has ended.
    if (answered == source->requests.size())
        fuzzCheck(contract->state() == QVFileContractMac::kStateFinished);
    (void)contract->close();
    contract = nullptr;
    fuzzDrainMainLoop();

    // Nothing but the destination beside it.
    std::error_code error;
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(jail, error)) {
        fuzzCheck(entry.path().filename() == "dest");
        ++entries;
    }
    fuzzCheck(!error && entries == 1);
    std::filesystem::remove_all(destination, error);
    fuzzCheck(!error);
    return 0;
}
