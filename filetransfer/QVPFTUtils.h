#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"

class NArray;
class NFileHandle;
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
    // A name for an item created from the other machine's word: a valid
    // file name that is also not "." or ".." once trimmed, and that the
    // file system can take.
    static bool isSafeItemName(NString* name);
    // A link target that, read from a folder `depth` levels below a
    // destination, stays inside it: relative, and never climbing above it
    // (counted by its text; resolvedPath tells where links really lead).
    static bool isLinkTargetConfined(NString* target, int64_t depth);

    // The non-empty components of a "/"-separated path.
    static std::vector<std::string> pathComponents(const std::string& path);
    // The path without its last component; "" for the root and for a single
    // component below it.
    static std::string parentPath(const std::string& path);
    // Where an absolute path really leads: every link followed, "." and ".."
    // applied to the real folders they stand in; components that do not
    // exist are taken as folders that would be made there. False on a link
    // loop or an unreadable link.
    static bool resolvedPath(const std::string& path, std::string& out);
    // Whether `path` is `root` or lies below it, on a component boundary.
    static bool isWithin(const std::string& path, const std::string& root);
    // Makes the link at `path`, `depth` folders below the real folder
    // `realRoot`, only when its target stays inside that folder both by its
    // text and where it really leads (links made earlier may bend a text
    // that looks confined); a link that leads out is removed again. -8 for a
    // target that leaves, else the creation's code.
    static NResult createLinkWithin(NString* path, NString* target, int64_t depth, const std::string& realRoot);
    // Creates a new file for writing (mode 0644) exactly at `path`: never
    // through a link, never over anything already there.
    static NResult createFileExclusively(NString* path, NSmartPtr<NFileHandle>& out);

    // A broad kind of file (0 archive, 1 audio, 2 source code, 3 image,
    // 4 PDF, 5 text and office documents, 6 video) from an extension, which
    // is lower-cased first; 7 for anything else and for no extension.
    static int32_t fileKindOfExtension(NString* extension);
};
