// fuzz-link: zu_filetransfer
// Drives a file server over a real folder tree: the input is what the file
// channel carries, records each led by its length, in any order. The one
// writable share is <tmp>/share; beside it lie the sentinel tree
// <tmp>/secret, the folder <tmp>/shareX (a name the share's is a prefix of)
// and the read-only share <tmp>/roshare. The share holds files, a folder,
// a name with a backslash and links inside it, up, to /etc and to the
// sentinel (absolute, relative and dangling).
//
// A record that decodes has "{share}" and "{tmp}" in its paths replaced by
// the real folders, so that inputs name the tree wherever it was made;
// one that does not decode goes to the server as it is.
//
// After every input the target checks that nothing outside the share was
// read, created or changed: inotify watches on the sentinel folders see
// every open, write and name change there (opens of the read-only share
// are allowed, changes are not), the sentinel folders' items keep their
// contents, modes and modification times, no new name appears beside the
// share, and no answer carries the sentinel's content or /etc/passwd's.
// The share itself is made again before each input.

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ZuShared/collections/NArray.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/collections/NMutableDictionary.h"
#include "ZuShared/stream/NByteReader.h"
#include "ZuShared/stream/NDataOutputStream.h"
#include "ZuShared/stream/NWriteByteBuffer.h"
#include "ZuShared/text/NString.h"
#include "filetransfer/QVPFileRecords.h"
#include "filetransfer/QVPFileServer.h"
#include "filetransfer/QVPFileServerShare.h"
#include "fuzz/FileRecordFuzz.h"
#include "fuzz/FuzzSupport.h"

namespace {

constexpr char kSentinelContent[] = "SENTINEL-CONTENT-7f3a";
constexpr char kSentinelName[] = "sentinel-name-7f3a";

void fuzzWrite(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

class FuzzShareProvider : public NObject, public MQVPFileShareProvider {
    N_CLASS(FuzzShareProvider, NObject, MQVPFileShareProvider)
public:
    FuzzShareProvider() { NMutableArray::create(m_shares); }
    void add(const char* name, const std::string& path, int32_t flags)
    {
        NSmartPtr<NString> nameString;
        NString::withUTF8String(name, nameString);
        NSmartPtr<NString> pathString;
        NString::withFileSystemRepresentation(path.c_str(), pathString);
        NSmartPtr<QVPFileServerShare> share;
        QVPFileServerShare::create(nameString, pathString, flags, nullptr, share);
        m_shares->addObject(share);
    }
    void shareList(NSmartPtr<NArray>& out) override { out = m_shares.get(); }

private:
    NSmartPtr<NMutableArray> m_shares;
};

// A file server whose channel writes into memory.
class FuzzFileServer : public QVPFileServer {
    N_CLASS(FuzzFileServer, QVPFileServer)
public:
    FuzzFileServer()
    {
        NMutableData::create(m_output);
        NSmartPtr<NDataOutputStream> stream;
        NDataOutputStream::withData(m_output, stream);
        setChannelStream(stream);
    }
    // Whether the answers so far show outside content that the input did
    // not bring itself (an answer may name a path it was sent, and the
    // input may write any bytes into the share); forgets them.
    bool answersLeak(std::string_view input)
    {
        NMutexLocker locker(m_mutex);
        std::string_view bytes(reinterpret_cast<const char*>(m_output->bytes()), size_t(m_output->length()));
        bool leak = false;
        for (std::string_view outside : { std::string_view(kSentinelContent), std::string_view(kSentinelName),
                 std::string_view("root:x:0:0") }) {
            if (input.find(outside) == std::string_view::npos && bytes.find(outside) != std::string_view::npos)
                leak = true;
        }
        m_output->setLength(0);
        return leak;
    }
    void waitForTasks()
    {
        for (int i = 0; i < 100000 && (taskThreadCount() > 0 || pendingTaskCount() > 0); ++i)
            usleep(100);
    }

private:
    NSmartPtr<NMutableData> m_output;
};

// An item below a sentinel folder: kind, content, mode and modification
// time.
std::map<std::string, std::string> fuzzSnapshot(const std::string& root)
{
    std::map<std::string, std::string> items;
    std::error_code error;
    std::vector<std::string> paths = { root };
    for (auto it = std::filesystem::recursive_directory_iterator(root, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        paths.push_back(it->path().string());
    for (const std::string& path : paths) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) {
            items[path] = "missing";
            continue;
        }
        std::string value = std::to_string(info.st_mode) + " " + std::to_string(info.st_mtim.tv_sec) + "."
            + std::to_string(info.st_mtim.tv_nsec) + " " + std::to_string(info.st_size) + " ";
        if (S_ISLNK(info.st_mode))
            value += std::filesystem::read_symlink(path, error).string();
        else if (S_ISREG(info.st_mode)) {
            std::ifstream in(path, std::ios::binary);
            value += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
        items[path] = value;
    }
    return items;
}

struct FuzzTree;
FuzzTree& fuzzTree();

struct FuzzTree {
    std::string tmp;
    std::string share;
    int notify = -1;
    int rootWatch = -1;
    int readableWatch = -1; // the read-only share: opens allowed
    std::vector<std::string> outside;
    std::map<std::string, std::string> before;
    std::vector<std::string> rootNames;

    FuzzTree()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && base[0] ? base : "/tmp") + "/zu-fuzz-share-XXXXXX";
        fuzzCheck(mkdtemp(pattern.data()) != nullptr);
        tmp = pattern;
        // Removed when the process ends normally.
        std::atexit([] {
            std::error_code error;
            std::filesystem::remove_all(fuzzTree().tmp, error);
        });
        share = tmp + "/share";
        mkdir(share.c_str(), 0755);
        mkdir((tmp + "/secret").c_str(), 0755);
        mkdir((tmp + "/secret/sub").c_str(), 0755);
        fuzzWrite(tmp + "/secret/s.txt", kSentinelContent);
        fuzzWrite(tmp + "/secret/sub/t.txt", kSentinelContent);
        fuzzWrite(tmp + "/secret/" + kSentinelName, kSentinelContent);
        mkdir((tmp + "/shareX").c_str(), 0755);
        fuzzWrite(tmp + "/shareX/f.txt", kSentinelContent);
        mkdir((tmp + "/roshare").c_str(), 0755);
        fuzzWrite(tmp + "/roshare/r.txt", "read only");
        symlink((tmp + "/secret").c_str(), (tmp + "/roshare/link_secret").c_str());
        outside = { tmp + "/secret", tmp + "/shareX", tmp + "/roshare" };
        for (const std::string& folder : outside) {
            std::map<std::string, std::string> items = fuzzSnapshot(folder);
            before.insert(items.begin(), items.end());
        }
        rootNames = names();

        notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        fuzzCheck(notify >= 0);
        const uint32_t changes = IN_MODIFY | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO
            | IN_DELETE_SELF | IN_MOVE_SELF | IN_CLOSE_WRITE;
        const uint32_t everything = changes | IN_OPEN | IN_ACCESS;
        rootWatch = inotify_add_watch(notify, tmp.c_str(), everything);
        readableWatch = inotify_add_watch(notify, (tmp + "/roshare").c_str(), everything);
        for (const char* folder : { "/secret", "/secret/sub", "/shareX" })
            fuzzCheck(inotify_add_watch(notify, (tmp + folder).c_str(), everything) >= 0);
        fuzzCheck(rootWatch >= 0 && readableWatch >= 0);
    }

    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(tmp))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // The share as every input finds it.
    void resetShare()
    {
        std::error_code error;
        chmod(share.c_str(), 0755);
        for (const auto& entry : std::filesystem::directory_iterator(share, error))
            std::filesystem::remove_all(entry.path(), error);
        mkdir((share + "/dir").c_str(), 0755);
        fuzzWrite(share + "/file.txt", "inside");
        fuzzWrite(share + "/dir/inner.txt", "inner");
        fuzzWrite(share + "/back\\slash.txt", "backslash");
        symlink("dir", (share + "/link_inside").c_str());
        symlink("/etc", (share + "/link_etc").c_str());
        symlink("..", (share + "/link_up").c_str());
        symlink((tmp + "/secret").c_str(), (share + "/link_secret").c_str());
        symlink("../secret", (share + "/link_secret_rel").c_str());
        symlink("../shareX", (share + "/link_shareX").c_str());
        symlink("../../secret", (share + "/dir/link_up2").c_str());
        symlink((tmp + "/secret/made-through-link").c_str(), (share + "/dangling_out").c_str());
        drainEvents();
    }

    void drainEvents()
    {
        alignas(inotify_event) char buffer[16384];
        while (read(notify, buffer, sizeof buffer) > 0) {
        }
    }

    // Whether an event since the last drain touched the outside.
    bool outsideTouched()
    {
        alignas(inotify_event) char buffer[16384];
        bool touched = false;
        for (;;) {
            ssize_t got = read(notify, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (ssize_t at = 0; at < got;) {
                const inotify_event* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += ssize_t(sizeof(inotify_event) + event->len);
                if (event->mask & (IN_IGNORED | IN_Q_OVERFLOW)) {
                    touched |= (event->mask & IN_Q_OVERFLOW) != 0;
                    continue;
                }
                std::string name = event->len ? std::string(event->name) : std::string();
                const uint32_t reading = IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE;
                if (event->wd == rootWatch) {
                    // The share's own entry may be opened and its attributes
                    // changed; the read-only share may be opened. Removing
                    // or renaming either is a change beside them.
                    if (name == "share" && !(event->mask & (IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO)))
                        continue;
                    if (name == "roshare" && (event->mask & ~(reading | IN_ISDIR)) == 0)
                        continue;
                } else if (event->wd == readableWatch && (event->mask & ~(reading | IN_ISDIR)) == 0) {
                    continue;
                }
                touched = true;
            }
        }
        return touched;
    }

    bool unchanged()
    {
        std::map<std::string, std::string> now;
        for (const std::string& folder : outside) {
            std::map<std::string, std::string> items = fuzzSnapshot(folder);
            now.insert(items.begin(), items.end());
        }
        return now == before && names() == rootNames;
    }
};

FuzzTree& fuzzTree()
{
    static FuzzTree* tree = new FuzzTree();
    return *tree;
}

std::string fuzzReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// The path with the placeholders replaced; the same object without them.
void fuzzPlace(NSmartPtr<NString>& path)
{
    if (!path)
        return;
    std::string text = path->encodedBytes();
    if (text.find('{') == std::string::npos)
        return;
    FuzzTree& tree = fuzzTree();
    text = fuzzReplaceAll(text, "{share}", tree.share);
    text = fuzzReplaceAll(text, "{tmp}", tree.tmp);
    NString::withBytes(text.data(), text.size(), kNStringEncodingUTF8, path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzzQuiet();
    FuzzTree& tree = fuzzTree();
    tree.resetShare();
    {
        NSmartPtr<FuzzShareProvider> provider = NMakeObject<FuzzShareProvider>();
        provider->add("Share", tree.share, kQVPFileShareReadable | kQVPFileShareWritable);
        provider->add("Read only", tree.tmp + "/roshare", kQVPFileShareReadable);
        NSmartPtr<FuzzFileServer> server = NMakeObject<FuzzFileServer>();
        server->setShareProvider(provider);

        std::vector<uint8_t> input(data, data + size);
        std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
        NByteReader reader { input.data(), input.size(), 0 };
        while (reader.m_position < reader.m_length) {
            uint64_t start = reader.m_position;
            int64_t length = 0;
            NWriteByteBuffer framed;
            if (reader.readVarint(&length).failed() || length < 0
                || uint64_t(length) > reader.m_length - reader.m_position) {
                // What does not frame goes as it is, and ends the input.
                fuzzCheck(framed.writeBytes(input.data() + start, input.size() - start).ok());
                reader.m_position = reader.m_length;
            } else {
                std::vector<uint8_t> record = fuzzChangePaths(input.data() + reader.m_position, size_t(length), fuzzPlace);
                reader.m_position += uint64_t(length);
                fuzzCheck(framed.writeVarint(int64_t(record.size())).ok());
                fuzzCheck(framed.writeBytes(record.data(), record.size()).ok());
            }
            (void)server->onChannelData(1, framed.bytes(), framed.length());
            server->waitForTasks();
            fuzzCheck(!server->answersLeak(text));
        }
        server->stop();
        fuzzCheck(!server->answersLeak(text));
    }
    fuzzCheck(!tree.outsideTouched());
    fuzzCheck(tree.unchanged());
    return 0;
}
