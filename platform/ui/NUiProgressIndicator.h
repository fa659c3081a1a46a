#pragma once

#include "platform/ui/NUiControl.h"

// A progress bar from 0 to 100, or indeterminate (animating while shown).
class NUiProgressIndicator : public NUiControl {
    N_CLASS(NUiProgressIndicator, NUiControl)
public:
    static void create(NString* identifier, NSmartPtr<NUiProgressIndicator>& out);
    ~NUiProgressIndicator() override;

    bool isIndeterminate() const { return m_indeterminate; }
    void setIndeterminate(bool indeterminate) { m_indeterminate = indeterminate; }
    double doubleValue() const { return m_value; }
    // Kept within 0..100; NaN counts as 0.
    void setDoubleValue(double value);
    bool isAnimating() const { return m_animating; }
    void startAnimation() { m_animating = true; }
    void stopAnimation() { m_animating = false; }

    // Adds "indeterminate", "value", "animating".
    void snapshot(NMutableDictionary* out) override;

private:
    explicit NUiProgressIndicator(NString* identifier);

    bool m_indeterminate = false;
    double m_value = 0;
    bool m_animating = false;
};
