// Path operations of NString and NMutableString: "/" separates components;
// doubled and trailing separators are cleaned up first, so that callers can
// join and split paths without caring how they were written. A backslash is
// never a separator; alone it is treated like the root.

#include "ZuShared/text/NString.h"

#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/text/NMutableString.h"

namespace {

constexpr NChar kPathSeparator = '/';
constexpr NChar kPathBackslash = '\\';
constexpr NChar kPathDot = '.';

// The path with every run of separators collapsed to one and a trailing
// separator dropped, except that the root "/" stays.
std::vector<NChar> pathNormalized(NString* path)
{
    std::vector<NChar> units;
    units.reserve(path->length());
    const NChar* source = path->characters();
    for (uint64_t i = 0; i < path->length(); ++i) {
        if (source[i] == kPathSeparator && !units.empty() && units.back() == kPathSeparator)
            continue;
        units.push_back(source[i]);
    }
    if (units.size() >= 2 && units.back() == kPathSeparator)
        units.pop_back();
    return units;
}

bool pathIsRootAlone(const NChar* units, uint64_t count)
{
    return count == 1 && (units[0] == kPathSeparator || units[0] == kPathBackslash);
}

// Index of the last occurrence of the unit in [from, count), or NNotFound.
uint64_t pathLastIndexOf(const NChar* units, uint64_t count, NChar unit, uint64_t from = 0)
{
    for (uint64_t i = count; i > from; --i)
        if (units[i - 1] == unit)
            return i - 1;
    return NNotFound;
}

void pathStringOf(const NChar* units, uint64_t count, NSmartPtr<NString>& out)
{
    NString::withCharacters(units, count, out);
}

} // namespace

void NString::pathComponents(NSmartPtr<NArray>& out)
{
    std::vector<NChar> path = pathNormalized(this);
    if (path.empty()) {
        NArray::newEmpty(out);
        return;
    }
    NSmartPtr<NMutableArray> components;
    NMutableArray::create(components);
    size_t start = 0;
    if (path[0] == kPathSeparator) {
        NSmartPtr<NString> root;
        pathStringOf(path.data(), 1, root);
        components->addObject(root);
        start = 1;
    }
    // Normalized: no empty piece between separators, and none at the end.
    for (size_t i = start; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != kPathSeparator)
            continue;
        if (i > start) {
            NSmartPtr<NString> piece;
            pathStringOf(path.data() + start, i - start, piece);
            components->addObject(piece);
        }
        start = i + 1;
    }
    out = components.get();
}

void NString::lastPathComponent(NSmartPtr<NString>& out)
{
    std::vector<NChar> path = pathNormalized(this);
    if (path.empty()) {
        emptyString(out);
        return;
    }
    if (path.size() == 1 && path[0] == kPathSeparator) {
        pathStringOf(path.data(), 1, out);
        return;
    }
    uint64_t slash = pathLastIndexOf(path.data(), path.size(), kPathSeparator);
    uint64_t start = slash == NNotFound ? 0 : slash + 1;
    pathStringOf(path.data() + start, path.size() - start, out);
}

void NString::stringByDeletingLastPathComponent(NSmartPtr<NString>& out)
{
    std::vector<NChar> path = pathNormalized(this);
    if (pathIsRootAlone(path.data(), path.size())) {
        pathStringOf(path.data(), 1, out);
        return;
    }
    uint64_t slash = pathLastIndexOf(path.data(), path.size(), kPathSeparator);
    if (slash == NNotFound) {
        emptyString(out);
        return;
    }
    // A separator at 0 leaves the root; anywhere else (also right after a
    // one-character first component, as in "a/b") the text before it.
    pathStringOf(path.data(), slash == 0 ? 1 : slash, out);
}

void NString::stringByDeletingPathExtension(NSmartPtr<NString>& out)
{
    std::vector<NChar> path = pathNormalized(this);
    // The extension is looked for in the last component only: a dot in a
    // directory name is no extension of the file ("dir.d/file" stays whole).
    uint64_t slash = pathLastIndexOf(path.data(), path.size(), kPathSeparator);
    uint64_t componentStart = slash == NNotFound ? 0 : slash + 1;
    uint64_t dot = pathLastIndexOf(path.data(), path.size(), kPathDot, componentStart);
    pathStringOf(path.data(), dot == NNotFound ? path.size() : dot, out);
}

void NString::pathExtension(NSmartPtr<NString>& out)
{
    NSmartPtr<NString> last;
    lastPathComponent(last);
    uint64_t dot = pathLastIndexOf(last->characters(), last->length(), kPathDot);
    if (dot == NNotFound) {
        emptyString(out);
        return;
    }
    pathStringOf(last->characters() + dot + 1, last->length() - dot - 1, out);
}

void NString::stringByAppendingPathComponent(NString* component, NSmartPtr<NString>& out)
{
    if (length() == 0) {
        if (!component) {
            emptyString(out);
            return;
        }
        NSmartPtr<NObject> copied;
        component->copy(copied);
        out = NCast<NString>(copied.get());
        return;
    }
    NSmartPtr<NMutableString> joined;
    NMutableString::withString(this, joined);
    joined->appendPathComponent(component);
    joined->moveToImmutable(out);
}

void NString::standardizedPath(NSmartPtr<NMutableString>& out)
{
    standardizedPathWithSeparator(NSTR("/"), out);
}

void NString::standardizedPathWithSeparator(NString* separator, NSmartPtr<NMutableString>& out)
{
    NSmartPtr<NArray> components;
    pathComponents(components);
    NSmartPtr<NMutableString> result;
    NMutableString::create(result);
    uint64_t count = components->count();
    bool rootFirst = false;
    for (uint64_t i = 0; i < count; ++i) {
        NString* element = NCast<NString>(components->objectAtIndexNoRetain(i));
        if (i == 0) {
            rootFirst = pathIsRootAlone(element->characters(), element->length());
            if (rootFirst)
                result->appendString(separator);
            else
                result->appendString(element);
            continue;
        }
        if (!(i == 1 && rootFirst))
            result->appendString(separator);
        result->appendString(element);
    }
    out = result;
}

void NMutableString::appendPathComponent(NString* component)
{
    if (length() == 0 || characterAtIndex(length() - 1) != kPathSeparator)
        appendCharacter(kPathSeparator);
    appendString(component);
}

void NMutableString::deleteLastPathComponent()
{
    if (pathIsRootAlone(characters(), length()))
        return;
    uint64_t slash = pathLastIndexOf(characters(), length(), kPathSeparator);
    if (slash == NNotFound)
        return;
    deleteCharactersInRange(slash, length() - slash);
}
