#pragma once

#include <cstdint>

#include "ZuShared/object/NObject.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/text/NString.h"

class NArray;
class NBitmap;
class NData;
class NDictionary;
class NGUID;
class NMutableArray;
class NMutableDictionary;

// Type identifiers the clipboard and its users name. The first three are
// the text types.
#define kQVClipboardTypeUTF8Text NSTR("public.utf8-plain-text")
#define kQVClipboardTypeUTF16ExternalText NSTR("public.utf16-external-plain-text")
#define kQVClipboardTypeUTF16Text NSTR("public.utf16-plain-text")
#define kQVClipboardTypeRTF NSTR("public.rtf")
#define kQVClipboardTypeHTML NSTR("public.html")
#define kQVClipboardTypePNG NSTR("public.png")
#define kQVClipboardTypeJPEG NSTR("public.jpeg")
#define kQVClipboardTypeGIF NSTR("com.compuserve.gif")
#define kQVClipboardTypeTIFF NSTR("public.tiff")
#define kQVClipboardTypeBMP NSTR("com.microsoft.bmp")
#define kQVClipboardTypeDIB NSTR("com.microsoft.dib")
#define kQVClipboardTypeDIBV5 NSTR("com.microsoft.dibv5")
#define kQVClipboardTypeURL NSTR("public.url")
#define kQVClipboardTypeFileURL NSTR("public.file-url")
// A binary property list: an array of {"name", "contents"} dictionaries,
// one per copied file with its whole contents.
#define kQVClipboardTypeFiles NSTR("com.tepora.files")
// A binary property list: the file-contract index dictionary.
#define kQVClipboardTypeFileContract NSTR("com.tepora.file-contract")
// A binary property list: the array of offered local paths.
#define kQVClipboardTypeFileContractProposal NSTR("com.tepora.file-contract-proposal")
#define kQVClipboardTypeDragImagePNG NSTR("com.apple.remotedesktop.dragimage-png")

// Keys of an item dictionary: the bytes of the representation (absent while
// the type is only promised) and the type's alternative names.
#define kQVClipboardItemData NSTR("data")
#define kQVClipboardItemTags NSTR("tags")
// Keys of a tag: its class and the tag itself.
#define kQVClipboardTagClass NSTR("tagClass")
#define kQVClipboardTag NSTR("tag")

// The content of one clipboard as it travels between machines: type
// identifiers in the order they were added, one item dictionary per type
// (holding the bytes, or nothing yet for a promised type), the local file
// paths, the paths offered for a file contract, the ids of the protocol
// servers that have already handled it (so that none sends it back to where
// it came from) and a drag image.
//
// No lock: one thread uses a clipboard at a time; owners hand clipboards over
// rather than share them.
class QVClipboard : public NObject {
    N_CLASS(QVClipboard, NObject)
public:
    QVClipboard();
    ~QVClipboard() override;

    static void create(NSmartPtr<QVClipboard>& out);

    // Item access.
    // The type list itself, not a copy.
    void types(NSmartPtr<NArray>& out);
    // The item of the type; null when the type is absent.
    void itemForType(NString* type, NSmartPtr<NMutableDictionary>& out);
    // The item's bytes; null when the type is absent or only promised.
    void dataForType(NString* type, NSmartPtr<NData>& out);
    void tagsForType(NString* type, NSmartPtr<NArray>& out);
    // A new item holding the data (none: the type is promised) replaces the
    // type's item where it stands, or is appended with the type.
    void setDataForType(NString* type, NData* data);
    void setDataForType(NString* type, NData* data, NSmartPtr<NMutableDictionary>& item);
    // A present type's item gets an empty data; an absent type stays absent.
    void setEmptyDataForType(NString* type);
    void removeType(NString* type);
    // Drops the types, items, file paths and the drag image; the proposal
    // and the source ids stay, so a refilled clipboard still knows where it
    // has been.
    void clear();
    bool isEmpty();

    // Whole clipboard.
    // clear(), then every string of the list as a promised type, in order and
    // without a duplicate check.
    void setPromisedTypes(NArray* types);
    // What setItems does with the two file types.
    enum class FileTypes : uint8_t {
        Keep,
        Skip, // "com.tepora.files" and "public.file-url" are left out
    };
    // clear(), then every item dictionary of `items` (type -> item) stored as
    // given (not copied), in the dictionary's walk order; values of another
    // class are skipped.
    void setItems(NDictionary* items, FileTypes files);
    // True when no item holds data; an empty clipboard too.
    bool hasOnlyPromisedTypes();
    int64_t totalDataSize();
    // The type with the longest data, the first among equals; null when no
    // item holds a byte.
    void largestType(NSmartPtr<NString>& out);
    // The types alone while only promised, else the types and the items.
    void description(NSmartPtr<NString>& out) override;

    // Files and file contracts.
    void filePaths(NSmartPtr<NArray>& out);
    // Replaces the file paths; every path in turn becomes the data of
    // "public.file-url", so that item ends up holding the last one.
    void setFilePaths(NArray* paths);
    // Keeps a copy of the list (an empty one for null). A list with paths
    // replaces the types by the proposal type holding the list as a binary
    // property list; null replaces them by the proposal type promised. An
    // empty list, or one that cannot be written, answers -1 and leaves the
    // types alone.
    NResult setFileContractProposal(NArray* paths);
    // The stored list; null before the first setFileContractProposal.
    void fileContractProposal(NSmartPtr<NArray>& out);
    void setFileContractData(NData* data);
    // The file-contract item read as a property list, when it is a dictionary.
    void fileContractInfo(NSmartPtr<NDictionary>& out);
    // The file-list item read as a property list, when it is an array.
    void fileList(NSmartPtr<NArray>& out);

    // Conversions between representations.
    // Stores the text as "public.utf8-plain-text" (UTF-8),
    // "public.utf16-external-plain-text" (UTF-16 big-endian) and
    // "public.utf16-plain-text" (UTF-16 little-endian), in that order and
    // without byte-order marks; a representation that cannot be encoded is
    // promised, and a null text promises all three. Answers 0.
    NResult setText(NString* text);
    // The text of the first text type holding data: UTF-8; external UTF-16
    // little-endian after an FF FE mark, else big-endian; UTF-16
    // little-endian. Null when none holds data or it does not decode.
    void text(NSmartPtr<NString>& out);
    // Stores the document between the StartHTML and EndHTML offsets of
    // HTML-format clipboard data as "public.html": a UTF-8 byte-order mark,
    // then the document with CR LF made LF. -1, storing nothing, when a
    // marker is missing, an offset is not a number within the data, or the
    // text does not decode.
    NResult setHTMLFragment(NData* data);
    // "com.microsoft.dib": its data when present, else made (and stored)
    // from "public.png", "public.tiff" or "public.jpeg", the first present:
    // a 40-byte header and 32-bit BGRA rows, bottom row first. Null when no
    // image is present or it does not decode.
    void dib(NSmartPtr<NData>& out);
    // A dynamic type identifier ("dyn.qv-" and three random numbers in
    // hexadecimal) that the clipboard does not hold.
    void makeDynamicType(NSmartPtr<NString>& out);
    // Appends {"tagClass": tagClass, "tag": tag} to the tags.
    static void addTag(NString* tagClass, NString* tag, NMutableArray* tags);
    // The two strings of a tag dictionary; false (both null) for anything
    // else.
    static bool tagParts(NObject* tag, NSmartPtr<NString>& tagClass, NSmartPtr<NString>& name);
    // The type's default tags, one per tag class it has a preferred tag of,
    // as a new array; null when it has none.
    static void defaultTagsForType(NString* type, NSmartPtr<NMutableArray>& out);
    // clear(), then the flavours of every block of scrap data: file URLs go
    // to the file paths, a drag-image PNG to the drag image, every other
    // flavour is stored with its tags. Reading ends at the first field that
    // would run past the end of the data; what came before stays. Answers 0.
    NResult setScrapData(NData* data);
    // The clipboard as one block of scrap data.
    void scrapData(NSmartPtr<NData>& out);
    // The file-contract index of the paths (file path strings and
    // {"path", "is_dir"} folders) as a binary property list, with "root"
    // (backslashes made slashes) when a root is given; null when nothing
    // could be listed.
    static void indexForPaths(NArray* paths, NString* root, NSmartPtr<NData>& out);
    // The files among the paths (folders and missing paths are skipped) as a
    // binary property list of {"name", "contents"} dictionaries; null when
    // none is left.
    static void fileContentsList(NArray* paths, NSmartPtr<NData>& out);
    // The drag image of the last scrap import (RGBA32) and its PNG; null
    // when it had none.
    void dragImage(NSmartPtr<NBitmap>& out);
    void dragImageData(NSmartPtr<NData>& out);

    // Source ids: the protocol servers that have handled this clipboard.
    void sourceIds(NSmartPtr<NArray>& out);
    // True when the id was new and is now listed; false when it was already
    // there, which tells the caller the clipboard came from that server.
    bool addSourceId(NGUID* id);
    bool hasSourceId(NGUID* id);
    void setSourceIds(NArray* ids);
    // The ids' upper-case texts joined by line feeds; "" for null.
    static void stringFromSourceIds(NArray* ids, NSmartPtr<NString>& out);
    // The ids of the lines that read as ids, in order; an empty array for a
    // null or empty text.
    static void sourceIdsFromString(NString* text, NSmartPtr<NMutableArray>& out);

    // Typed accessors: a setter stores the data as its type's data (null
    // makes the type promised) and answers 0; a getter answers that data.
    NResult setPNG(NData* data) { return setTypedData(kQVClipboardTypePNG, data); }
    void png(NSmartPtr<NData>& out) { dataForType(kQVClipboardTypePNG, out); }
    NResult setJPEG(NData* data) { return setTypedData(kQVClipboardTypeJPEG, data); }
    void jpeg(NSmartPtr<NData>& out) { dataForType(kQVClipboardTypeJPEG, out); }
    NResult setGIF(NData* data) { return setTypedData(kQVClipboardTypeGIF, data); }
    void gif(NSmartPtr<NData>& out) { dataForType(kQVClipboardTypeGIF, out); }
    NResult setTIFF(NData* data) { return setTypedData(kQVClipboardTypeTIFF, data); }
    void tiff(NSmartPtr<NData>& out) { dataForType(kQVClipboardTypeTIFF, out); }
    NResult setBMP(NData* data) { return setTypedData(kQVClipboardTypeBMP, data); }
    void bmp(NSmartPtr<NData>& out) { dataForType(kQVClipboardTypeBMP, out); }
    NResult setHTML(NData* data) { return setTypedData(kQVClipboardTypeHTML, data); }
    void html(NSmartPtr<NData>& out) { dataForType(kQVClipboardTypeHTML, out); }
    NResult setRTF(NData* data) { return setTypedData(kQVClipboardTypeRTF, data); }
    NResult setDIB(NData* data) { return setTypedData(kQVClipboardTypeDIB, data); }
    // dib() is with the conversions.
    NResult setDIBV5(NData* data) { return setTypedData(kQVClipboardTypeDIBV5, data); }
    // The text as UTF-8 "public.rtf"; a text that cannot be encoded stores
    // nothing, null makes the type promised. Answers 0.
    NResult setRTFString(NString* text);
    // "public.rtf" read as UTF-8; null when absent or not UTF-8.
    void rtfString(NSmartPtr<NString>& out);
    // "public.url" read as UTF-8.
    void url(NSmartPtr<NString>& out);

    // Predicates: "is" compares a type identifier, "has" tells whether the
    // clipboard lists the type (with data or promised).
    static bool isTextType(NString* type);
    static bool isRTFType(NString* type) { return NIsEqual(type, kQVClipboardTypeRTF); }
    static bool isHTMLType(NString* type) { return NIsEqual(type, kQVClipboardTypeHTML); }
    static bool isPNGType(NString* type) { return NIsEqual(type, kQVClipboardTypePNG); }
    static bool isJPEGType(NString* type) { return NIsEqual(type, kQVClipboardTypeJPEG); }
    static bool isBMPType(NString* type) { return NIsEqual(type, kQVClipboardTypeBMP); }
    static bool isDIBType(NString* type) { return NIsEqual(type, kQVClipboardTypeDIB); }
    static bool isDIBV5Type(NString* type) { return NIsEqual(type, kQVClipboardTypeDIBV5); }
    static bool isTIFFType(NString* type) { return NIsEqual(type, kQVClipboardTypeTIFF); }
    static bool isFilesType(NString* type) { return NIsEqual(type, kQVClipboardTypeFiles); }
    static bool isFileURLType(NString* type) { return NIsEqual(type, kQVClipboardTypeFileURL); }
    bool hasText();
    bool hasRTF() { return hasType(kQVClipboardTypeRTF); }
    bool hasHTML() { return hasType(kQVClipboardTypeHTML); }
    bool hasPNG() { return hasType(kQVClipboardTypePNG); }
    bool hasJPEG() { return hasType(kQVClipboardTypeJPEG); }
    bool hasDIB() { return hasType(kQVClipboardTypeDIB); }
    bool hasDIBV5() { return hasType(kQVClipboardTypeDIBV5); }
    bool hasTIFF() { return hasType(kQVClipboardTypeTIFF); }
    bool hasGIF() { return hasType(kQVClipboardTypeGIF); }
    bool hasURL() { return hasType(kQVClipboardTypeURL); }
    bool hasFiles() { return hasType(kQVClipboardTypeFiles); }
    bool hasFileURL() { return hasType(kQVClipboardTypeFileURL); }
    bool hasFileContract() { return hasType(kQVClipboardTypeFileContract); }

private:
    // The index of the type's first occurrence in the type list, through
    // the type index: a clipboard from the network may list tens of
    // thousands of types, and each is looked up as it is stored.
    uint64_t indexOfType(NString* type);
    // Enters a type at an index unless it is indexed already.
    void indexType(NString* type, uint64_t index);
    // Appends a type and its item to the lists and the index.
    void appendType(NString* type, NMutableDictionary* item);
    void removeAllTypes();
    // The data of the item at the index; null when it holds none.
    void dataAtIndex(uint64_t index, NSmartPtr<NData>& out);
    bool hasType(NString* type);
    // Stores an item under the type: in place when present, else appended.
    void storeItem(NString* type, NMutableDictionary* item);
    NResult setTypedData(NString* type, NData* data);
    // The type's data read as UTF-8 text.
    void utf8TextForType(NString* type, NSmartPtr<NString>& out);
    // The type's data read as a binary property list.
    void propertyListForType(NString* type, NSmartPtr<NObject>& out);
    // Stores one flavour of a scrap import.
    void takeScrapFlavor(int64_t index, NString* type, NMutableArray* tags, NData* data);
    void takeScrapDragImage(NData* png);

    NSmartPtr<NMutableArray> m_types;
    NSmartPtr<NMutableArray> m_items; // parallel to m_types
    // Each type of m_types -> the NNumber index of its first occurrence.
    NSmartPtr<NMutableDictionary> m_typeIndexes;
    NSmartPtr<NMutableArray> m_proposalPaths;
    NSmartPtr<NMutableArray> m_filePaths;
    NSmartPtr<NMutableArray> m_sourceIds;
    NSmartPtr<NBitmap> m_dragImage;
    NSmartPtr<NData> m_dragImageData;
};
