#include "ZuShared/coding/NXMLNode.h"

#include "ZuShared/coding/NXMLEmitter.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/text/NMutableString.h"

NXMLNode::NXMLNode() = default;

NXMLNode::~NXMLNode() = default;

void NXMLNode::xmlString(NSmartPtr<NString>& out)
{
    xmlStringWithEncoding(kNStringEncodingUTF8, out);
}

void NXMLNode::xmlStringWithEncoding(NStringEncoding encoding, NSmartPtr<NString>& out)
{
    NSmartPtr<NXMLEmitter> emitter = NMakeObject<NXMLEmitter>(encoding);
    emitInto(emitter);
    out = emitter->text();
}

void NXMLNode::xmlDataWithEncoding(NStringEncoding encoding, NSmartPtr<NData>& out)
{
    NSmartPtr<NXMLEmitter> emitter = NMakeObject<NXMLEmitter>(encoding);
    emitInto(emitter);
    emitter->data(out);
}

void NXMLNode::attributes(NSmartPtr<NMutableDictionary>& out)
{
    out = m_attributes;
}

void NXMLNode::children(NSmartPtr<NMutableArray>& out)
{
    out = m_children;
}

void NXMLNode::setName(NString* name)
{
    m_name = name;
}

void NXMLNode::setText(NString* text)
{
    m_text = text;
}

void NXMLNode::setAttributes(NMutableDictionary* attributes)
{
    m_attributes = attributes;
}

void NXMLNode::setChildren(NMutableArray* children)
{
    m_children = children;
}

void NXMLNode::emitInto(NXMLEmitter* emitter)
{
    emitter->openTag(m_name, m_attributes, false);
    if (m_children) {
        uint64_t count = m_children->count();
        for (uint64_t i = 0; i < count; ++i) {
            if (NXMLNode* child = NCast<NXMLNode>(m_children->objectAtIndexNoRetain(i)))
                child->emitInto(emitter);
        }
    }
    if (m_text)
        emitter->writeText(m_text);
    emitter->closeTag(m_name);
}

void NXMLNode::appendText(const uint8_t* bytes, uint64_t length)
{
    NMutableString* text = NCast<NMutableString>(m_text);
    if (!text) {
        NSmartPtr<NMutableString> made;
        NMutableString::create(made);
        made->appendString(m_text);
        m_text = made.get();
        text = made.get();
    }
    text->appendUTF8Bytes(bytes, length);
}
