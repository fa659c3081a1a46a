#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vmac {

// The forms clipboard data takes on either side: bytes kept as they are,
// text in an encoding, and HTML (UTF-8, or UTF-16 led by a byte-order mark
// as some browsers put it).
enum class X11TextForm : uint8_t { Bytes, UTF8, Latin1, UTF16LE, UTF16BE, HTML };

// One pasteboard flavour and the X target it corresponds to: the data of
// one, in form `flavorForm`, is the data of the other, in form
// `targetForm`.
struct X11ClipboardMapping {
    std::string flavor;
    std::string target;
    X11TextForm flavorForm = X11TextForm::Bytes;
    X11TextForm targetForm = X11TextForm::Bytes;
};

// The pasteboard's type for a list of files: one item a file URL.
constexpr char kX11FileURLFlavor[] = "public.file-url";
constexpr char kX11URIListTarget[] = "text/uri-list";

// How the general pasteboard and the X clipboard name the same content:
// text as the three text flavours and UTF8_STRING, "text/plain;charset=
// utf-8", STRING (Latin-1) or "text/plain"; HTML as "text/html"; files as
// file URLs and "text/uri-list"; every other declared type by its MIME
// type ("image/png"). Stateless; any thread.
class X11ClipboardTypes {
public:
    // The flavours an X owner's targets give, each read from the best
    // target for it; targets no flavour needs are left out, and so are
    // flavours none of the targets gives.
    static std::vector<X11ClipboardMapping> flavorsForTargets(const std::vector<std::string>& targets);
    // The targets a board holding `flavors` offers, each read from the best
    // flavour for it.
    static std::vector<X11ClipboardMapping> targetsForFlavors(const std::vector<std::string>& flavors);

    // `in` in form `from`, as form `to`; false when `in` is not valid in its
    // form. Characters Latin-1 lacks become "?".
    static bool convert(X11TextForm from, X11TextForm to, const std::string& in, std::string& out);

    // The file URLs of a "text/uri-list" (comments and other URLs left
    // out), and the list made of file URLs.
    static std::vector<std::string> fileURLsOfURIList(const std::string& list);
    static std::string uriListOfFileURLs(const std::vector<std::string>& urls);
};

} // namespace vmac
