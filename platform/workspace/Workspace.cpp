#include "platform/workspace/Workspace.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include "ZuShared/object/NClassFactory.h"
#include "ZuShared/object/NMemory.h"
#include "platform/graphics/Image.h"
#include "platform/machine/Faults.h"
#include "platform/machine/Scenario.h"

#define kModule "vmac"

namespace vmac {

N_REGISTER_CLASS(Workspace, Service, 1);

namespace {

struct IconColor {
    uint8_t r, g, b, a;
};

constexpr IconColor kClear { 0, 0, 0, 0 };
constexpr IconColor kPaper { 0xFB, 0xFB, 0xFB, 0xFF };
constexpr IconColor kPaperEdge { 0x9A, 0x9A, 0x9A, 0xFF };
constexpr IconColor kTextLine { 0x70, 0x70, 0x70, 0xFF };
constexpr IconColor kSky { 0x6C, 0xB4, 0xEE, 0xFF };
constexpr IconColor kGrass { 0x4C, 0xAF, 0x50, 0xFF };
constexpr IconColor kSun { 0xFF, 0xD5, 0x4F, 0xFF };
constexpr IconColor kFolder { 0x5A, 0xA9, 0xE6, 0xFF };
constexpr IconColor kFolderTab { 0x3E, 0x8E, 0xD0, 0xFF };
constexpr IconColor kAppRim { 0x37, 0x47, 0x4F, 0xFF };
constexpr IconColor kAppFace { 0xB0, 0xBE, 0xC5, 0xFF };

bool inBox(double u, double v, double left, double top, double right, double bottom)
{
    return u >= left && u < right && v >= top && v < bottom;
}

// The page behind documents, text and pictures, with a folded corner.
bool pagePixel(double u, double v, IconColor* out)
{
    if (!inBox(u, v, 0.18, 0.06, 0.82, 0.94))
        return false;
    // The folded corner's missing triangle.
    if (u - 0.64 > v - 0.06)
        return false;
    bool edge = !inBox(u, v, 0.21, 0.09, 0.79, 0.91) || std::fabs((u - 0.64) - (v - 0.06)) < 0.03;
    *out = edge ? kPaperEdge : kPaper;
    return true;
}

IconColor iconPixel(IconKind kind, double u, double v)
{
    IconColor color = kClear;
    switch (kind) {
    case IconKind::Folder:
        if (inBox(u, v, 0.06, 0.18, 0.44, 0.30))
            return kFolderTab;
        if (inBox(u, v, 0.06, 0.28, 0.94, 0.86))
            return kFolder;
        return kClear;
    case IconKind::Application: {
        double distance = std::hypot(u - 0.5, v - 0.5);
        if (distance < 0.30)
            return kAppFace;
        if (distance < 0.42)
            return kAppRim;
        return kClear;
    }
    case IconKind::PlainText:
        if (!pagePixel(u, v, &color))
            return kClear;
        for (double line = 0.30; line < 0.85; line += 0.10) {
            if (inBox(u, v, 0.28, line, 0.72, line + 0.035))
                return kTextLine;
        }
        return color;
    case IconKind::Picture:
        if (!pagePixel(u, v, &color))
            return kClear;
        if (std::hypot(u - 0.62, v - 0.40) < 0.06)
            return kSun;
        if (inBox(u, v, 0.27, 0.30, 0.73, 0.55))
            return kSky;
        if (inBox(u, v, 0.27, 0.55, 0.73, 0.72))
            return kGrass;
        return color;
    case IconKind::Document:
        return pagePixel(u, v, &color) ? color : kClear;
    }
    return kClear;
}

std::string lowerExtension(const char* path)
{
    const char* name = std::strrchr(path, '/');
    name = name ? name + 1 : path;
    const char* dot = std::strrchr(name, '.');
    if (!dot || dot == name)
        return std::string();
    std::string extension(dot + 1);
    for (char& c : extension)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return extension;
}

bool isOneOf(const std::string& extension, std::initializer_list<const char*> list)
{
    for (const char* entry : list) {
        if (extension == entry)
            return true;
    }
    return false;
}

} // namespace

Workspace::Workspace() = default;

Workspace::~Workspace() = default;

void Workspace::current(NSmartPtr<Workspace>& out)
{
    Machine::service(out);
}

NResult Workspace::configure(ScenarioSection&)
{
    return NResult {};
}

bool Workspace::iconKindForFile(const char* path, IconKind* out)
{
    if (!path || !*path || !out || Faults::check("workspace.icon").failed())
        return false;
    std::string trimmed(path);
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    std::string extension = lowerExtension(trimmed.c_str());
    struct stat info;
    if (stat(trimmed.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        *out = extension == "app" ? IconKind::Application : IconKind::Folder;
        return true;
    }
    if (isOneOf(extension, { "txt", "text", "md", "log", "csv", "c", "h", "cpp", "py", "sh", "json", "xml",
                               "ini", "conf" }))
        *out = IconKind::PlainText;
    else if (isOneOf(extension, { "png", "jpg", "jpeg", "gif", "bmp", "tif", "tiff", "heic", "webp" }))
        *out = IconKind::Picture;
    else
        *out = IconKind::Document;
    return true;
}

void Workspace::drawIcon(IconKind kind, int64_t width, int64_t height, NSmartPtr<Image>& out)
{
    out = nullptr;
    if (width < 1 || height < 1 || width > kLargestIcon || height > kLargestIcon)
        return;
    ImageLayout layout;
    layout.width = width;
    layout.height = height;
    layout.bitsPerComponent = 8;
    layout.bitsPerPixel = 32;
    layout.bytesPerRow = width * 4;
    layout.bitmapInfo = kImageAlphaPremultipliedLast | kImageByteOrder32Big;
    uint64_t length = uint64_t(layout.bytesPerRow * height);
    auto* pixels = static_cast<uint8_t*>(NMalloc(length));
    if (!pixels)
        return;
    for (int64_t y = 0; y < height; ++y) {
        for (int64_t x = 0; x < width; ++x) {
            // The pixel's centre in the unit square: every size samples one
            // picture.
            IconColor color = iconPixel(kind, (double(x) + 0.5) / double(width), (double(y) + 0.5) / double(height));
            uint8_t* pixel = pixels + y * layout.bytesPerRow + x * 4;
            pixel[0] = color.r;
            pixel[1] = color.g;
            pixel[2] = color.b;
            pixel[3] = color.a;
        }
    }
    Image::withOwnedBuffer(layout, pixels, length, out);
}

} // namespace vmac
