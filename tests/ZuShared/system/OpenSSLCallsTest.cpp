#include "ZuShared/system/OpenSSLCalls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "ZuShared/object/NObject.h"
#include "ZuShared/thread/NThread.h"

namespace {

// Each test makes the process's first OpenSSL call in a child of its own:
// the program run again for that test alone (a death test in the
// "threadsafe" style), where nothing called OpenSSL before. The child ends
// with 0 when every check held, or says what failed and ends with 1.
class OpenSSLFirstCall : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void endChild(const std::string& failure)
{
    if (!failure.empty())
        std::fprintf(stderr, "%s\n", failure.c_str());
    std::fflush(stderr);
    std::_Exit(failure.empty() ? 0 : 1);
}

// Empty when OpenSSL was not loaded yet (where it is opened at its first
// call), so that the call after it goes through the binding.
std::string notLoadedYet()
{
#if defined(ZU_OPENSSL_LAZY)
    if (vmac::OpenSSLLoaded())
        return "OpenSSL was loaded before the test's first call";
#endif
    return {};
}

std::string hex(const unsigned char* bytes, size_t length)
{
    std::string text;
    char pair[3];
    for (size_t index = 0; index < length; ++index) {
        std::snprintf(pair, sizeof pair, "%02x", bytes[index]);
        text += pair;
    }
    return text;
}

// PBKDF2 with HMAC-SHA1 (RFC 6070's vectors): seven arguments, the
// seventh (the output) on the stack.
struct PBKDF2Case {
    const char* password;
    const char* salt;
    int iterations;
    const char* derived;
};
const PBKDF2Case kPBKDF2Cases[] = {
    { "password", "salt", 1, "0c60c80f961f0e71f3a9b524af6012062fe037a6" },
    { "password", "salt", 2, "ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957" },
    { "passwordPASSWORDpassword", "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096,
        "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038" },
};

std::string checkPBKDF2(const PBKDF2Case& test)
{
    unsigned char derived[64] = {};
    const size_t length = std::strlen(test.derived) / 2;
    const int done = PKCS5_PBKDF2_HMAC_SHA1(test.password, static_cast<int>(std::strlen(test.password)),
        reinterpret_cast<const unsigned char*>(test.salt), static_cast<int>(std::strlen(test.salt)), test.iterations,
        static_cast<int>(length), derived);
    if (done != 1 || hex(derived, length) != test.derived)
        return std::string("PBKDF2 of ") + test.password + " gave " + hex(derived, length) + " (" + std::to_string(done)
            + "), not " + test.derived;
    return {};
}

// A variadic call with more integers and doubles than there are argument
// registers for them, against the C library's formatting of the same.
std::string checkFormatting()
{
    const char* format = "%d %s %ld %.3f %c %x %.2f %d %.1f %.1f %.1f %.1f %.1f %.1f %.1f %.4f %d";
    char expected[256];
    char got[256];
    const int expectedLength = std::snprintf(expected, sizeof expected, format, -17, "text", 1234567890123L, 0.125,
        'q', 0xbeef, -3.75, 99, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 1024.0625, 42);
    const int length = BIO_snprintf(got, sizeof got, format, -17, "text", 1234567890123L, 0.125, 'q', 0xbeef, -3.75,
        99, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 1024.0625, 42);
    if (length != expectedLength || std::string(got) != expected)
        return std::string("BIO_snprintf gave \"") + got + "\", not \"" + expected + "\"";
    return {};
}

std::string checkSHA256()
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
    const std::string got = hex(digest, sizeof digest);
    if (got != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
        return "SHA-256 of abc gave " + got;
    return {};
}

// PBKDF2's seven arguments first.
std::string sevenArgumentsFirst()
{
    std::string failure = notLoadedYet();
    for (const PBKDF2Case& test : kPBKDF2Cases)
        if (failure.empty())
            failure = checkPBKDF2(test);
    return failure;
}

// A variadic call first; then the error queue's variadic calls, a
// formatted reason and data added after it.
std::string variadicFirst()
{
    std::string failure = notLoadedYet();
    if (failure.empty())
        failure = checkFormatting();
    if (!failure.empty())
        return failure;
    ERR_clear_error();
    ERR_new();
    ERR_set_debug("file.c", 12, "function");
    ERR_set_error(ERR_LIB_USER, 7, "%s=%d", "count", 42);
    ERR_add_error_data(3, "; a", "b", "c");
    const char* data = nullptr;
    int flags = 0;
    const unsigned long code = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags);
    if (ERR_GET_LIB(code) != ERR_LIB_USER || ERR_GET_REASON(code) != 7 || !data || std::string(data) != "count=42; abc")
        return std::string("the error queue holds ") + (data ? data : "no data");
    return {};
}

// Threads that all make their first call at once, through different calls
// and the same ones: one binding, and every call reaches its function with
// its arguments.
std::string manyThreadsFirst()
{
    std::string failure = notLoadedYet();
    if (!failure.empty())
        return failure;
    using Check = std::string (*)();
    const Check checks[] = {
        checkSHA256,
        checkFormatting,
        [] { return checkPBKDF2(kPBKDF2Cases[1]); },
    };
    constexpr size_t kThreads = 12;
    std::atomic<bool> start { false };
    std::atomic<size_t> ready { 0 };
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (size_t index = 0; index < kThreads; ++index)
        threads.emplace_back([&, index] {
            ready.fetch_add(1);
            while (!start.load(std::memory_order_acquire))
                std::this_thread::yield();
            for (int round = 0; round < 3 && failures[index].empty(); ++round)
                failures[index] = checks[index % std::size(checks)]();
        });
    while (ready.load() < kThreads)
        std::this_thread::yield();
    start.store(true, std::memory_order_release);
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& each : failures)
        if (!each.empty())
            return each;
    if (!vmac::OpenSSLLoaded())
        return "OpenSSL is not marked loaded after its calls";
    return {};
}

TEST_F(OpenSSLFirstCall, CallsReachOpenSSLWithTheirArguments)
{
    EXPECT_EXIT(endChild(sevenArgumentsFirst()), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(endChild(variadicFirst()), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(endChild(manyThreadsFirst()), ::testing::ExitedWithCode(0), "");
}

// A body for threads of ours that call OpenSSL, detached (never joined),
// while the process exits: some call until the process ends, the others
// end after a few calls, each end freeing the thread's OpenSSL state
// (OPENSSL_thread_stop); either may meet exit()'s clean-up.
class OpenSSLExitUser : public NObject {
    N_CLASS(OpenSSLExitUser, NObject)
public:
    OpenSSLExitUser(std::atomic<int>& called, bool endless)
        : m_called(called)
        , m_endless(endless)
    {
    }

    void run()
    {
        for (int round = 0; m_endless || round < 20; ++round) {
            unsigned char digest[SHA256_DIGEST_LENGTH];
            SHA256(reinterpret_cast<const unsigned char*>("abc"), 3, digest);
            unsigned char random[16];
            RAND_bytes(random, sizeof random);
            ERR_put_error(ERR_LIB_USER, 0, 1, __FILE__, __LINE__);
            ERR_clear_error();
            m_called.fetch_add(1, std::memory_order_relaxed);
        }
    }

private:
    std::atomic<int>& m_called;
    const bool m_endless;
};

// Starts threads that use OpenSSL, and exits once each has called it while
// they still call, start and end; the status is exit()'s unless the
// process dies.
[[noreturn]] void exitWhileThreadsUseOpenSSL()
{
    static std::atomic<int> called { 0 };
    constexpr int kThreads = 16;
    // The bodies outlive exit(): a thread's selector does not keep its
    // target, and the threads still run when static objects go.
    static OpenSSLExitUser* users[kThreads];
    for (int index = 0; index < kThreads; ++index) {
        NSmartPtr<OpenSSLExitUser> user = NMakeObject<OpenSSLExitUser>(called, index % 2 == 0);
        user->retain();
        users[index] = user.get();
        NSmartPtr<NThread> thread;
        NThread::create(NSelectorWithTarget::create(user.get(), &OpenSSLExitUser::run), "OpenSSLExitUser", false,
            thread);
        thread->start();
    }
    while (called.load(std::memory_order_relaxed) < kThreads)
        std::this_thread::yield();
    std::exit(0);
}

// The process ends while detached threads of ours still call OpenSSL or
// end: OpenSSL frees nothing at exit, so none of them reads freed memory.
// Each run is the program again (a child where nothing called OpenSSL
// before); the race is not won every time, so it runs several times.
TEST_F(OpenSSLFirstCall, ThreadsStillCallingAsTheProcessExitsDoNotCrash)
{
    // No leak check in the children: one at exit holds the loader's lock,
    // and a thread that faults meanwhile waits for it for ever (the child
    // would hang instead of saying what failed). This process's own check
    // stays.
    const char* options = std::getenv("ASAN_OPTIONS");
    const std::string saved = options ? options : "";
    setenv("ASAN_OPTIONS", (saved.empty() ? std::string("detect_leaks=0") : saved + ":detect_leaks=0").c_str(), 1);
    // Where exit() cleans OpenSSL up, 24 of 40 such children died.
    constexpr int kRuns = 20;
    for (int run = 0; run < kRuns && !HasFailure(); ++run) {
        SCOPED_TRACE(run);
        EXPECT_EXIT(exitWhileThreadsUseOpenSSL(), ::testing::ExitedWithCode(0), "");
    }
    if (options)
        setenv("ASAN_OPTIONS", saved.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}

#if defined(ZU_OPENSSL_LAZY)
[[noreturn]] void callWithFile(const char* file)
{
    vmac::OpenSSLUseFileForTest(file);
    checkSHA256();
    endChild("the call returned");
}

// A library that cannot be opened, or one without OpenSSL's calls: the
// first call says which file, why and which package to install, and the
// process ends as the dynamic loader ends a program whose library is
// missing (status 127), not by an abort a crash handler would report.
TEST_F(OpenSSLFirstCall, MissingLibraryOrCallEndsWithStatus127)
{
    const std::string package = vmac::kOpenSSLPackage;
    const std::string restart = "\\); install " + package + " and start the host again";
    struct Case {
        const char* file;
        std::string said;
    };
    const Case cases[] = {
        { "libzu-no-such-ssl.so.3",
            "OpenSSL: libzu-no-such-ssl\\.so\\.3 could not be loaded \\(libzu-no-such-ssl\\.so\\.3: cannot open shared "
            "object file.*"
                + restart },
        { "libz.so.1", "OpenSSL: libz\\.so\\.1 could not be loaded \\(libz\\.so\\.1 has no [A-Za-z0-9_]+" + restart },
    };
    EXPECT_EQ(vmac::kOpenSSLMissingStatus, 127);
    EXPECT_EQ(package, "libssl" + std::to_string(OPENSSL_VERSION_MAJOR));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.file);
        EXPECT_EXIT(callWithFile(test.file), ::testing::ExitedWithCode(127), test.said);
    }
}

// The address the program's own `function` (a jump through its slot in
// the table, "jmp *slot(%rip)") takes its call from.
const void* slotOf(const void* function)
{
    const unsigned char* code = static_cast<const unsigned char*>(function);
    if (code[0] != 0xff || code[1] != 0x25)
        return nullptr;
    int32_t displacement;
    std::memcpy(&displacement, code + 2, sizeof displacement);
    return code + 6 + displacement;
}

// The permissions ("rw-p") of the mapping that holds `address`.
std::string permissionsAt(const void* address)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, permissions;
        fields >> range >> permissions;
        const size_t dash = range.find('-');
        const uintptr_t begin = std::stoull(range.substr(0, dash), nullptr, 16);
        const uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
        if (at >= begin && at < end)
            return permissions;
    }
    return "unmapped";
}

// Once bound, the table of OpenSSL's addresses cannot be written: a stray
// write or an attacker's cannot send a call elsewhere, as full RELRO
// keeps a linked program's.
std::string tableReadOnlyOnceBound()
{
    std::string failure = notLoadedYet();
    if (!failure.empty())
        return failure;
    const void* slots[] = { slotOf(reinterpret_cast<const void*>(&SHA256)),
        slotOf(reinterpret_cast<const void*>(&OPENSSL_thread_stop)),
        slotOf(reinterpret_cast<const void*>(&BIO_snprintf)) };
    for (const void* slot : slots)
        if (!slot)
            return "an OpenSSL call of the program is not a jump through its slot";
    if (permissionsAt(slots[0]).substr(0, 2) != "rw")
        return "the table is " + permissionsAt(slots[0]) + " before the first call";
    failure = checkSHA256();
    if (!failure.empty())
        return failure;
    for (const void* slot : slots)
        if (permissionsAt(slot).substr(0, 3) != "r--")
            return "a slot of the bound table is " + permissionsAt(slot);
    return checkFormatting();
}

TEST_F(OpenSSLFirstCall, TableIsReadOnlyOnceBound)
{
    EXPECT_EXIT(endChild(tableReadOnlyOnceBound()), ::testing::ExitedWithCode(0), "");
}

// From here on the kernel refuses to make the page at `page` read-only
// (EACCES, as a security policy would); every other call goes through.
std::string refuseReadOnly(uintptr_t page)
{
    const uint32_t low = uint32_t(page);
    const uint32_t high = uint32_t(uint64_t(page) >> 32);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 9),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mprotect, 0, 7),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, low, 0, 5),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[0]) + 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, high, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PROT_READ, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = { static_cast<unsigned short>(std::size(filter)), filter };
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        return std::string("the filter could not be installed: ") + std::strerror(errno);
    return {};
}

// The first call with the table's page refused read-only: OpenSSL was
// found and loaded, so the line says what failed, not to install it.
[[noreturn]] void callWithTheTableRefusedReadOnly()
{
    std::string failure = notLoadedYet();
    const void* slot = slotOf(reinterpret_cast<const void*>(&SHA256));
    if (failure.empty() && !slot)
        failure = "SHA256 of the program is not a jump through its slot";
    // The table fills one page (fewer than 512 calls), aligned to it.
    if (failure.empty())
        failure = refuseReadOnly(reinterpret_cast<uintptr_t>(slot) & ~uintptr_t(sysconf(_SC_PAGESIZE) - 1));
    if (failure.empty()) {
        checkSHA256();
        failure = "the call returned";
    }
    endChild(failure);
}

TEST_F(OpenSSLFirstCall, TableThatCannotBeMadeReadOnlyEndsWithWhatFailed)
{
    // The line ends with the reason: no package to install after it.
    EXPECT_EXIT(callWithTheTableRefusedReadOnly(), ::testing::ExitedWithCode(vmac::kOpenSSLMissingStatus),
        "OpenSSL: the table of libssl\\.so\\.[0-9]+'s calls cannot be made read-only: mprotect failed \\(Permission "
        "denied\\)\n");
}
#endif

} // namespace
