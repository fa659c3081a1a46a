#pragma once

#include <cstdint>
#include <vector>

#include "ZuShared/object/NSmartPtr.h"

class NMutableArray;
class NString;
class NUiControl;
class NUiWindow;

// The controls of a window or of a list row, in order, found by identifier.
// Every control in the set belongs to the set's window.
class NUiControlSet {
public:
    NUiControlSet() = default;
    ~NUiControlSet();
    NUiControlSet(const NUiControlSet&) = delete;
    NUiControlSet& operator=(const NUiControlSet&) = delete;

    // A control whose identifier is already used replaces the earlier one,
    // in its place.
    void add(NUiControl* control);
    bool remove(NString* identifier);
    void find(NString* identifier, NSmartPtr<NUiControl>& out) const;
    uint64_t count() const { return m_controls.size(); }
    NUiControl* at(uint64_t index) const { return m_controls[index].get(); }
    const std::vector<NSmartPtr<NUiControl>>& controls() const { return m_controls; }

    // The window the controls are in (not retained); null detaches them.
    void setWindow(NUiWindow* window);
    // The controls' snapshots, in order.
    void snapshot(NSmartPtr<NMutableArray>& out) const;

private:
    std::vector<NSmartPtr<NUiControl>> m_controls;
    NUiWindow* m_window = nullptr;
};
