#pragma once

#include "ZuShared/object/NObject.h"

class NArray;
class NData;
class NMutableArray;
class NMutableData;
class NMutableDictionary;
class NString;

// One part of a "multipart/form-data" body: its part header fields, its
// content, and the form field name and file name taken from its
// Content-Disposition. Also the reader that splits such a body into parts
// and the writer that produces one with a fresh boundary. A request keeps
// its parts in an NMutableArray of NMIMENode. No lock: the request that
// holds the parts guards them.
class NMIMENode : public NObject {
    N_CLASS(NMIMENode, NObject)
public:
    NMIMENode();
    ~NMIMENode() override;

    static void create(NSmartPtr<NMIMENode>& out);
    // A part named `name` holding the UTF-8 bytes of the text, with the
    // content type "text/plain; charset=utf-8".
    static void textPart(NString* name, NString* text, NSmartPtr<NMIMENode>& out);

    // Stores the data, then takes name and file name afresh from the
    // "content-disposition" field (null when absent).
    void setData(NData* data);
    // Stores the value under "content-type".
    void setContentType(NString* type);
    // Stores the value under exactly that name (no lower-casing).
    void setHeader(NString* value, NString* name);
    void setName(NString* name);
    void setFilename(NString* filename);

    // Field name (as read: lower case) to NString value.
    void headers(NSmartPtr<NMutableDictionary>& out) const;
    void data(NSmartPtr<NData>& out) const;
    void name(NSmartPtr<NString>& out) const;
    void filename(NSmartPtr<NString>& out) const;
    void contentType(NSmartPtr<NString>& out) const;

    // The value of the parameter of exactly that name in the
    // "content-disposition" field: the field is split at every ";" outside a
    // quoted string, each piece trimmed, and the piece that reads name "="
    // value gives the value, unquoted (backslash escapes undone) when it is
    // quoted and as it stands otherwise. Null when no piece matches.
    void dispositionParameter(NString* parameter, NSmartPtr<NString>& out) const;

    // Splits a body into parts with the boundary of its Content-Type: the
    // body begins with "--" boundary; each part's header lines end with an
    // empty line; its data runs to CR LF "--" boundary; the closing
    // delimiter is "--" boundary "--" CR LF. Part header names are stored in
    // lower case, values trimmed; header text is read as UTF-8 (a part whose
    // header is no UTF-8 gets no fields). Null for a body without the leading
    // delimiter, a part without its empty line or its next delimiter, or no
    // closing delimiter.
    static void parseMultipart(NData* body, NString* boundary, NSmartPtr<NMutableArray>& out);

    // Writes the parts (NMIMENode elements; others are skipped) as a body:
    // per part "--" boundary, a Content-Disposition line with the name and
    // the file name, a Content-Type line, an empty line and the data; then
    // the closing delimiter. The boundary is eight random letters from "a"
    // to "y" that occur in no part's data; it is handed out through
    // `boundary`. Names, file names and content types are written without
    // control characters (CR and LF above all), and names and file names
    // with '"' and '\' escaped by a backslash, so no field can end its line
    // or its quoted string early.
    static void writeMultipart(NArray* parts, NSmartPtr<NString>& boundary, NSmartPtr<NMutableData>& out);

private:
    NSmartPtr<NMutableDictionary> m_headers;
    NSmartPtr<NData> m_data;
    NSmartPtr<NString> m_name;
    NSmartPtr<NString> m_filename;
};
