#include "ZuShared/coding/NXMLElement.h"

#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NMutableString.h"

NXMLElement::NXMLElement()
{
    NMutableDictionary::create(m_attributes);
    NMutableArray::create(m_children);
}

NXMLElement::~NXMLElement() = default;

void NXMLElement::withName(NString* name, NSmartPtr<NXMLElement>& out)
{
    NSmartPtr<NXMLElement> element = NMakeObject<NXMLElement>();
    element->setName(name);
    out = element;
}

void NXMLElement::description(NSmartPtr<NString>& out)
{
    NSmartPtr<NMutableString> text;
    NMutableString::create(text);
    text->appendString(m_name);
    NSmartPtr<NString> part;
    if (m_attributes) {
        m_attributes->description(part);
        text->appendString(part);
    }
    if (m_text)
        text->appendString(m_text);
    if (m_children) {
        m_children->description(part);
        text->appendString(part);
    }
    out = text.get();
}
