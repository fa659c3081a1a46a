#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/text/NString.h"

class NData;
class NDictionary;
class NDirectoryEnumerator;
class NError;
class NFileHandle;
class NMutableArray;
class NMutableData;
class NMutableDictionary;

// Attribute keys and file-type values. Each is an NString whose text is its
// own name ("kNFileManagerFileSize"), so dictionaries compare them by text
// and they survive a trip through a property list.
#define kNFileManagerFileType NSTR("kNFileManagerFileType")
#define kNFileManagerFileSize NSTR("kNFileManagerFileSize")
#define kNFileManagerFileCreationDate NSTR("kNFileManagerFileCreationDate")
#define kNFileManagerFileModificationDate NSTR("kNFileManagerFileModificationDate")
#define kNFileManagerAttributeModificationDate NSTR("kNFileManagerAttributeModificationDate")
#define kNFileManagerAccessDate NSTR("kNFileManagerAccessDate")
#define kNFileManagerBackupDate NSTR("kNFileManagerBackupDate")
#define kNFileManagerHidden NSTR("kNFileManagerHidden")
#define kNFilePosixPermissions NSTR("kNFilePosixPermissions")
#define kNFileOwnerAccountID NSTR("kNFileOwnerAccountID")
#define kNFileGroupOwnerAccountID NSTR("kNFileGroupOwnerAccountID")
#define kNFileOwnerAccountName NSTR("kNFileOwnerAccountName")
#define kNFileManagerMacOSXFinderInfo NSTR("kNFileManagerMacOSXFinderInfo")
#define kNFileManagerMacOSXFinderXInfo NSTR("kNFileManagerMacOSXFinderXInfo")
#define kNFileManagerMacOSXTextEncodingHint NSTR("kNFileManagerMacOSXTextEncodingHint")
#define kNFileManagerMacOSXExtendedAttribute NSTR("kNFileManagerMacOSXExtendedAttribute")

#define kNFileManagerFileTypeRegular NSTR("kNFileManagerFileTypeRegular")
#define kNFileManagerFileTypeDirectory NSTR("kNFileManagerFileTypeDirectory")
#define kNFileManagerFileTypeSymbolicLink NSTR("kNFileManagerFileTypeSymbolicLink")
#define kNFileManagerFileTypeSocket NSTR("kNFileManagerFileTypeSocket")
#define kNFileManagerFileTypeCharacterSpecial NSTR("kNFileManagerFileTypeCharacterSpecial")
#define kNFileManagerFileTypeBlockSpecial NSTR("kNFileManagerFileTypeBlockSpecial")
#define kNFileManagerFileTypeFIFO NSTR("kNFileManagerFileTypeFIFO")
#define kNFileManagerFileTypeUnknown NSTR("kNFileManagerFileTypeUnknown")

// The system's file-system service: whole-file reads and writes, attributes
// as a dictionary, directories, recursive removal and copy, listings and
// enumerators, moves, symbolic links, file handles and bookmarks. Everyone
// uses the one shared instance (sharedInstance), which the class factory
// makes from the implementation registered under "NFileManager".
//
// It holds no state: every operation may run on any thread at once. Paths
// reach the system in their file-system form; a null path, or one the file
// system cannot name (a NUL inside), gives -5, false or null unless said
// otherwise.
class NFileManager : public NObject {
    N_CLASS(NFileManager, NObject)
public:
    // The shared instance, retained; null only when nothing is registered.
    static void sharedInstance(NSmartPtr<NFileManager>& out);

    // readFile's data when it succeeds, else null.
    virtual void contentsAtPath(NString* path, NSmartPtr<NData>& out);
    // The whole file: 0 (an empty file gives empty data), the open's code,
    // -508 above 2,147,483,646 bytes, -1 when fewer bytes came than the size.
    // `out` becomes a new data once the size is known.
    virtual NResult readFile(NString* path, NSmartPtr<NMutableData>& out);
    // Creates or truncates the file (0644) and writes all the bytes: 0, or -1
    // for null data, an open failure or a failed or short write.
    virtual NResult writeFile(NString* path, NData* data);
    // mkdir with the attributes' kNFilePosixPermissions (0777 without);
    // with intermediates, the first missing level gets that mode and deeper
    // ones 0777. 0 when the whole path already is a directory; -1 when a
    // level exists but is no directory; -5 for an empty path.
    virtual NResult createDirectory(NString* path, bool withIntermediates, NDictionary* attributes) = 0;
    // itemExists with links followed.
    virtual bool fileExists(NString* path, bool* isDirectory);
    virtual bool itemExists(NString* path, bool followLinks, bool* isDirectory) = 0;
    virtual bool isSymbolicLink(NString* path);
    // The item itself (a link is not followed) as a new dictionary; null on
    // failure, and then `outError` (when given) becomes an NError with the
    // errno's code.
    virtual void attributesOfItem(NString* path, NSmartPtr<NMutableDictionary>& out, NSmartPtr<NError>* outError) = 0;
    // Applies permissions, owner, group, extended attributes, dates and the
    // hidden flag, in the dictionary's order. The answer is the last chmod or
    // chown failure, 0, -5 for a mistyped entry (which ends the walk), -1 for
    // a null dictionary or path.
    virtual NResult setAttributesOfItemAtPath(NDictionary* attributes, NString* path);
    // Removes a file, a link (never its target) or a whole tree.
    virtual NResult removeItem(NString* path) = 0;
    // The names in the directory (without "." and ".."), unsorted; null on
    // failure, and then `outError` (when given) becomes an NError with the
    // code.
    virtual void contentsOfDirectory(NString* path, NSmartPtr<NMutableArray>& out, NSmartPtr<NError>* outError) = 0;
    // createEnumerator's enumerator, or null.
    virtual void enumeratorAtPath(NString* path, NSmartPtr<NDirectoryEnumerator>& out);
    // 0 and a new enumerator over the directory, or opendir's code.
    virtual NResult createEnumerator(NString* path, NSmartPtr<NDirectoryEnumerator>& out) = 0;
    // Copies an item with everything below it.
    virtual NResult copyItem(NString* sourcePath, NString* destinationPath);
    // A rename that replaces the destination.
    virtual NResult moveItem(NString* sourcePath, NString* destinationPath);
    virtual NResult createSymbolicLink(NString* linkPath, NString* destinationPath);
    // The link's destination, whole.
    virtual NResult destinationOfSymbolicLink(NString* path, NSmartPtr<NString>& out);
    virtual NResult unlockItem(NString* path);
    // NFileHandle's openForReading, openForWriting and openForAppending.
    virtual NResult openFileForReading(NString* path, NSmartPtr<NFileHandle>& out);
    virtual NResult openFileForWriting(NString* path, NSmartPtr<NFileHandle>& out);
    virtual NResult openFileForAppending(NString* path, NSmartPtr<NFileHandle>& out);
    // Bookmarks: opaque data that names an item and gives access to it.
    virtual NResult startAccessingBookmark(NData* bookmark, NSmartPtr<NString>& path);
    virtual NResult stopAccessingBookmark(NData* bookmark);
    virtual NResult resolveBookmark(NData* bookmark, NSmartPtr<NString>& path);
    virtual NResult sandboxBookmarkDataForPath(NString* path, NSmartPtr<NData>& out);
};
