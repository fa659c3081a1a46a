// inflate --format raw|zlib|gzip [--stream]: the compressed data on standard
// input inflated to standard output, whole (NZLibHelper::inflateData) or,
// with --stream, read through NGUnZipStream. Damaged or cut-off data fails
// (whatever was inflated before is still written).
// deflate --format raw|zlib|gzip [--level N]: standard input deflated to
// standard output through NGZipStream.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/stream/NDataInputStream.h"
#include "ZuShared/stream/NGUnZipStream.h"
#include "ZuShared/stream/NGZipStream.h"
#include "ZuShared/stream/NZLibHelper.h"
#include "tools/ntool/NToolBytes.h"
#include "tools/ntool/NToolCommand.h"

namespace {

// Standard output as an output stream.
class StandardOutputStream : public NOutputStream {
    N_CLASS(StandardOutputStream, NOutputStream)
public:
    NResult write(const void* buffer, uint64_t length) override
    {
        return NResult { NToolBytes::writeAll(STDOUT_FILENO, buffer, length) ? kNResultOK : kNResultFail };
    }
};

bool parseFormat(const std::string& name, NZLibFormat* format)
{
    if (name == "raw")
        *format = kNZLibFormatRaw;
    else if (name == "zlib")
        *format = kNZLibFormatZLib;
    else if (name == "gzip")
        *format = kNZLibFormatGZip;
    else
        return false;
    return true;
}

int inflateCommand(int argc, char** argv)
{
    NZLibFormat format = -1;
    bool stream = false;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--format" && i + 1 < argc && parseFormat(argv[i + 1], &format)) {
            ++i;
        } else if (option == "--stream") {
            stream = true;
        } else {
            format = -1;
            break;
        }
    }
    if (format < 0) {
        std::fprintf(stderr, "usage: ntool %s --format raw|zlib|gzip [--stream]\n", argv[0]);
        return 2;
    }
    std::vector<uint8_t> input;
    if (!NToolBytes::readAll(STDIN_FILENO, input)) {
        std::fprintf(stderr, "ntool %s: cannot read standard input\n", argv[0]);
        return 1;
    }
    if (!stream) {
        NSmartPtr<NData> data;
        NData::withBytes(input.data(), input.size(), data);
        NSmartPtr<NMutableData> out;
        NResult result = NZLibHelper::inflateData(data, format, out, UINT64_MAX);
        if (!NToolBytes::writeAll(STDOUT_FILENO, out->bytes(), out->length()))
            return 1;
        if (result.failed()) {
            std::fprintf(stderr, "ntool %s: inflating failed (%d)\n", argv[0], result.m_code);
            return 1;
        }
        return 0;
    }
    NSmartPtr<NDataInputStream> source;
    NDataInputStream::withBytes(input.data(), input.size(), source);
    NSmartPtr<NGUnZipStream> gunzip = NMakeObject<NGUnZipStream>(format);
    (void)gunzip->setSource(source);
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        uint64_t got = 0;
        NResult result = gunzip->read(buffer.data(), buffer.size(), &got);
        if (got && !NToolBytes::writeAll(STDOUT_FILENO, buffer.data(), got))
            return 1;
        if (result.m_code == kNResultEOF)
            return 0;
        if (result.failed()) {
            std::fprintf(stderr, "ntool %s: inflating failed (%d)\n", argv[0], result.m_code);
            return 1;
        }
    }
}

int deflateCommand(int argc, char** argv)
{
    NZLibFormat format = -1;
    int level = 9;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--format" && i + 1 < argc && parseFormat(argv[i + 1], &format)) {
            ++i;
        } else if (option == "--level" && i + 1 < argc) {
            level = std::atoi(argv[++i]);
        } else {
            format = -1;
            break;
        }
    }
    if (format < 0) {
        std::fprintf(stderr, "usage: ntool %s --format raw|zlib|gzip [--level N]\n", argv[0]);
        return 2;
    }
    NSmartPtr<NGZipStream> zip = NMakeObject<NGZipStream>(format);
    (void)zip->setDestination(NMakeObject<StandardOutputStream>().get());
    (void)zip->setCompressionLevel(level);
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        ssize_t n = read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n < 0) {
            std::fprintf(stderr, "ntool %s: cannot read standard input\n", argv[0]);
            return 1;
        }
        if (n == 0)
            break;
        NResult result = zip->write(buffer.data(), uint64_t(n));
        if (result.failed()) {
            std::fprintf(stderr, "ntool %s: deflating failed (%d)\n", argv[0], result.m_code);
            return 1;
        }
    }
    NResult result = zip->finish();
    if (result.failed()) {
        std::fprintf(stderr, "ntool %s: deflating failed (%d)\n", argv[0], result.m_code);
        return 1;
    }
    return 0;
}

NToolCommandRegistration gInflate { "inflate", "inflate standard input (--format raw|zlib|gzip)", inflateCommand };
NToolCommandRegistration gDeflate { "deflate", "deflate standard input (--format raw|zlib|gzip)", deflateCommand };

} // namespace
