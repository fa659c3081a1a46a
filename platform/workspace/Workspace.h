#pragma once

#include <cstdint>

#include "platform/machine/Machine.h"

namespace vmac {

class Image;

// What an icon shows: the workspace draws one picture per kind.
enum class IconKind : uint8_t {
    Folder,
    PlainText,
    Picture,
    Application,
    Document,
};

// The desktop's file icons. An icon is a kind of picture that draws at any
// size (its own size is kIconSize points square); equal kinds drawn at
// equal sizes give equal pixels. The kind follows the file: a directory is a
// folder (an application when its name ends in ".app"), a file's extension
// tells text and pictures, anything else (a missing file too) is a document.
//
// Section "workspace": no keys.
//
// Fault point: "workspace.icon" (no icon for the file).
//
// Any thread may call.
class Workspace : public Service {
    N_CLASS_NAMED(Workspace, "vmac::Workspace", Service)
public:
    static constexpr char kSectionName[] = "workspace";
    static constexpr double kIconSize = 32;
    static constexpr int64_t kLargestIcon = 1024;

    Workspace();
    ~Workspace() override;

    static void current(NSmartPtr<Workspace>& out);

    const char* sectionName() const override { return kSectionName; }
    NResult configure(ScenarioSection& section) override;

    // The kind of icon the file at `path` has; false when there is none.
    bool iconKindForFile(const char* path, IconKind* out);
    // Draws an icon into a new RGBA image of that many pixels (premultiplied
    // alpha, rows top-down); null for a size outside 1 to kLargestIcon.
    static void drawIcon(IconKind kind, int64_t width, int64_t height, NSmartPtr<Image>& out);
};

} // namespace vmac
