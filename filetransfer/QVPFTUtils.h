#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NArray;
class NString;

// The counters of a statistics walk. The caller zeroes them; a walk only
// adds.
struct QVPFTUtilsStats {
    int64_t files = 0; // regular files and anything else that is neither a folder nor a link
    int64_t folders = 0;
    int64_t links = 0;
    int64_t totalBytes = 0; // the sizes of the counted files
};

// Told the counters after every file a walk counts, on the walking thread.
class MQVPFTUtilsStatsProgress : public MObject {
    N_INTERFACE(MQVPFTUtilsStatsProgress, MObject)
public:
    virtual void statsProgress(QVPFTUtilsStats stats) = 0;
};

// Asked during a walk whether it should stop.
class MQVPFileCancellator : public MObject {
    N_INTERFACE(MQVPFileCancellator, MObject)
public:
    virtual bool isCancelled() = 0;
};

// Operations the file-transfer code shares. Stateless.
class QVPFTUtils {
public:
    // Adds up every path of the array (NStrings) in order: 0, -3 when the
    // cancellator says so, or the first failure, with errorPath naming the
    // item at which the walk stopped. A cancellator that also implements
    // MQVPFTUtilsStatsProgress hears of every counted file.
    static NResult statsOfPaths(NArray* paths, QVPFTUtilsStats& stats, NSmartPtr<NString>& errorPath,
        NObject* cancellator);
    // One item, depth first. Links are counted, never followed; a folder
    // counts after its contents.
    static NResult statsOfPath(NString* path, QVPFTUtilsStats& stats, NSmartPtr<NString>& errorPath,
        NObject* cancellator);
    // The file channel's status for a result code.
    static int32_t fileStatusFromResult(int32_t result);
    // A plain file name: present, not only white space, not "." or "..",
    // and without "/" (a backslash is an ordinary character here).
    static bool isValidFileName(NString* name);
    // A broad kind of file (0 archive, 1 audio, 2 source code, 3 image,
    // 4 PDF, 5 text and office documents, 6 video) from an extension, which
    // is lower-cased first; 7 for anything else and for no extension.
    static int32_t fileKindOfExtension(NString* extension);
};
