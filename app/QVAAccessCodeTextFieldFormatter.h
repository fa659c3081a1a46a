#pragma once

#include "ZuShared/object/NSmartPtr.h"
#include "platform/ui/NUiFormatter.h"

class NObject;

// The custom access-code field's formatter: any text shorter than 256
// UTF-16 units; the field's value is the text itself. Stateless.
class QVAAccessCodeTextFieldFormatter : public NUiFormatter {
    N_CLASS(QVAAccessCodeTextFieldFormatter, NUiFormatter)
public:
    static constexpr uint64_t kMostUnits = 255;

    QVAAccessCodeTextFieldFormatter();
    ~QVAAccessCodeTextFieldFormatter() override;

    // The value shown for an object: the object itself when it is a text,
    // else null.
    static void stringForObjectValue(NObject* value, NSmartPtr<NString>& out);
    // The object a text stands for: the text itself; always true.
    static bool getObjectValue(NSmartPtr<NObject>& out, NString* text);
    bool isPartialStringValid(NString* proposed) override;
};
