#pragma once

#include "ZuShared/object/NObject.h"

class NString;

// Decides, keystroke by keystroke, whether a text field may take the text the
// user is about to make: a refused keystroke leaves the field as it was.
class NUiFormatter : public NObject {
    N_CLASS(NUiFormatter, NObject)
public:
    ~NUiFormatter() override;

    // The whole text the field would hold after the keystroke.
    virtual bool isPartialStringValid(NString* proposed) = 0;

protected:
    NUiFormatter();
};
