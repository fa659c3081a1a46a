// download --dir D URL...: runs the download queue over the URLs, each into
// a file in D named after the last segment of its path ("index" when
// empty), and prints one line per item as it finishes or fails. Exits with
// 1 when any item failed.

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include "ZuShared/http/NDownloadQueue.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/object/NResult.h"
#include "ZuShared/text/NString.h"
#include "tools/ntool/NToolCommand.h"

namespace {

class DownloadPrinter : public NObject, public MDownloadQueueDelegate {
    N_CLASS(DownloadPrinter, NObject, MDownloadQueueDelegate)
public:
    void downloadProgress(NDownloadQueue*, NDownloadQueueItem*) override { }
    void downloadFinished(NDownloadQueue*, NDownloadQueueItem* item) override
    {
        std::printf("finished %s -> %s (%lld bytes)\n", item->m_url->utf8String(),
            item->m_destinationPath->utf8String(), static_cast<long long>(item->m_received));
        ended(false);
    }
    void downloadFailed(NDownloadQueue*, NDownloadQueueItem* item, int32_t code) override
    {
        int32_t status = item->m_response ? item->m_response->statusCode() : 0;
        std::printf("failed %s: %d (%s)%s\n", item->m_url->utf8String(), code, NResultText(code),
            status ? (" status " + std::to_string(status)).c_str() : "");
        ended(true);
    }
    void wait(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait(lock, [&]() { return m_ended >= count; });
    }
    bool m_anyFailed = false;

private:
    void ended(bool failed)
    {
        std::fflush(stdout);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_anyFailed = m_anyFailed || failed;
        ++m_ended;
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    size_t m_ended = 0;
};

std::string downloadFileName(const std::string& url)
{
    std::string path = url;
    size_t scheme = path.find("://");
    if (scheme != std::string::npos)
        path = path.substr(scheme + 3);
    size_t cut = path.find_first_of("?#");
    if (cut != std::string::npos)
        path = path.substr(0, cut);
    size_t slash = path.find('/');
    std::string name = slash == std::string::npos ? "" : path.substr(path.rfind('/') + 1);
    // Nothing from the URL may leave the directory.
    if (name.empty() || name == "." || name == "..")
        name = "index";
    return name;
}

int downloadCommand(int argc, char** argv)
{
    if (argc < 4 || std::string(argv[1]) != "--dir") {
        std::fprintf(stderr, "usage: ntool download --dir D URL...\n");
        return 2;
    }
    std::string directory = argv[2];
    NSmartPtr<NDownloadQueue> queue = NMakeObject<NDownloadQueue>();
    NSmartPtr<DownloadPrinter> printer = NMakeObject<DownloadPrinter>();
    for (int i = 3; i < argc; ++i) {
        NSmartPtr<NString> url, path;
        NString::withUTF8String(argv[i], url);
        NString::withUTF8String((directory + "/" + downloadFileName(argv[i])).c_str(), path);
        NSmartPtr<NDownloadQueueItem> item = NMakeObject<NDownloadQueueItem>(url.get(), path.get(), nullptr);
        queue->addItem(item, printer.get());
    }
    printer->wait(size_t(argc - 3));
    return printer->m_anyFailed ? 1 : 0;
}

NToolCommandRegistration gDownloadCommand { "download",
    "--dir D URL...: download the URLs one after another into D, one line per finished or failed item",
    downloadCommand };

} // namespace
