// http-serve --port P --root DIR [--cert FILE --key FILE] [--user U:P]:
// serves the files under DIR with the system's asynchronous HTTP server
// (GET and HEAD only; nothing outside DIR) on 127.0.0.1 until interrupted.
// With a certificate and key the port speaks HTTPS; with --user every
// request must carry those Basic credentials.

#include <arpa/inet.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ZuShared/collections/NData.h"
#include "ZuShared/collections/NMutableArray.h"
#include "ZuShared/collections/NMutableData.h"
#include "ZuShared/http/NHTTPAsyncServer.h"
#include "ZuShared/http/NHTTPHeader.h"
#include "ZuShared/http/NHTTPRequest.h"
#include "ZuShared/http/NHTTPResponse.h"
#include "ZuShared/net/NServerSocket.h"
#include "ZuShared/net/NSocketEndpoint.h"
#include "ZuShared/system/NURL.h"
#include "ZuShared/text/NString.h"
#include "ZuShared/thread/NIOLoop.h"
#include "tools/ntool/NToolCommand.h"

namespace {

volatile std::sig_atomic_t gServeStop = 0;

void serveStopSignal(int)
{
    gServeStop = 1;
}

class FileServer : public NObject {
    N_CLASS(FileServer, NObject)
public:
    std::string m_root; // real path, no trailing slash
    NSmartPtr<NString> m_user;
    NSmartPtr<NString> m_password;

    void handle(NSmartPtr<NHTTPAsyncServer> server, NSmartPtr<NHTTPAsyncServerConnection> connection,
        NSmartPtr<NHTTPRequest> request)
    {
        NSmartPtr<NString> method;
        request->method(method);
        std::string verb = method && method->utf8String() ? method->utf8String() : "";
        if (!NHTTPAsyncServer::checkBasicAuthorization(request, m_user, m_password)) {
            answer(server, connection, 401, "unauthorised\n", false);
            return;
        }
        if (verb != "GET" && verb != "HEAD") {
            answer(server, connection, 405, "method not allowed\n", false);
            return;
        }
        NSmartPtr<NURL> url;
        request->url(url);
        NSmartPtr<NString> path;
        if (url)
            url->path(path);
        std::string relative = path && path->utf8String() ? path->utf8String() : "/";
        std::string wanted = m_root + relative;
        char resolved[PATH_MAX];
        if (!realpath(wanted.c_str(), resolved)) {
            answer(server, connection, 404, "not found\n", verb == "HEAD");
            return;
        }
        std::string real = resolved;
        if (real != m_root && real.compare(0, m_root.size() + 1, m_root + "/") != 0) {
            answer(server, connection, 403, "forbidden\n", verb == "HEAD");
            return;
        }
        NSmartPtr<NString> file;
        NString::withUTF8String(real.c_str(), file);
        NSmartPtr<NMutableData> bytes;
        NData::withContentsOfFile(file, bytes);
        if (!bytes) {
            answer(server, connection, 404, "not found\n", verb == "HEAD");
            return;
        }
        NSmartPtr<NHTTPResponse> response;
        NHTTPResponse::createWithStatus(200, nullptr, nullptr, nullptr, response);
        NSmartPtr<NHTTPHeader> header;
        response->header(header);
        (void)header->setValue(NSTR("Content-Type"), NSTR("application/octet-stream"));
        if (verb == "HEAD")
            header->setContentLength(int64_t(bytes->length()));
        else
            response->setBodyData(bytes);
        server->sendResponse(connection, response, false);
    }

    static void answer(NHTTPAsyncServer* server, NHTTPAsyncServerConnection* connection, int32_t status,
        const char* text, bool head)
    {
        NSmartPtr<NHTTPResponse> response;
        NSmartPtr<NString> body;
        NString::withUTF8String(head ? "" : text, body);
        NHTTPResponse::createWithTextAndStatus(body, status, response);
        if (status == 401) {
            NSmartPtr<NHTTPHeader> header;
            response->header(header);
            (void)header->setValue(NSTR("WWW-Authenticate"), NSTR("Basic realm=\"ntool\""));
        }
        server->sendResponse(connection, response, false);
    }
};

NSmartPtr<NServerSocket> serveListen(int64_t port)
{
    NSmartPtr<NSocketEndpoint> endpoint;
    NSocketEndpoint::createIPv4(htonl(0x7f000001), port, endpoint);
    NSmartPtr<NServerSocket> socket;
    if (endpoint)
        NServerSocket::createBound(endpoint, true, socket);
    if (socket && socket->listen(64).m_code != 0)
        socket = nullptr;
    return socket;
}

int httpServeCommand(int argc, char** argv)
{
    int64_t port = -1;
    std::string root, cert, key, user;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string option = argv[i];
        if (option == "--port")
            port = std::strtoll(argv[i + 1], nullptr, 10);
        else if (option == "--root")
            root = argv[i + 1];
        else if (option == "--cert")
            cert = argv[i + 1];
        else if (option == "--key")
            key = argv[i + 1];
        else if (option == "--user")
            user = argv[i + 1];
        else
            port = -1, i = argc;
    }
    if (port <= 0 || port > 65535 || root.empty() || cert.empty() != key.empty() || (argc % 2) == 0) {
        std::fprintf(stderr, "usage: ntool http-serve --port P --root DIR [--cert FILE --key FILE] [--user U:P]\n");
        return 2;
    }
    NSmartPtr<FileServer> files = NMakeObject<FileServer>();
    char resolved[PATH_MAX];
    if (!realpath(root.c_str(), resolved)) {
        std::fprintf(stderr, "ntool http-serve: no directory %s\n", root.c_str());
        return 1;
    }
    files->m_root = resolved;
    if (files->m_root == "/")
        files->m_root.clear();
    if (!user.empty()) {
        size_t colon = user.find(':');
        if (colon == std::string::npos) {
            std::fprintf(stderr, "ntool http-serve: --user takes U:P\n");
            return 2;
        }
        NString::withUTF8String(user.substr(0, colon).c_str(), files->m_user);
        NString::withUTF8String(user.substr(colon + 1).c_str(), files->m_password);
    }
    NSmartPtr<NServerSocket> socket = serveListen(port);
    if (!socket) {
        std::fprintf(stderr, "ntool http-serve: cannot listen on port %lld\n", static_cast<long long>(port));
        return 1;
    }
    NSmartPtr<NMutableArray> plain;
    NMutableArray::create(plain);
    NSmartPtr<NHTTPAsyncServer> server;
    if (cert.empty()) {
        plain->addObject(socket.get());
        server = NMakeObject<NHTTPAsyncServer>(plain.get());
    } else {
        NSmartPtr<NString> certPath, keyPath;
        NString::withUTF8String(cert.c_str(), certPath);
        NString::withUTF8String(key.c_str(), keyPath);
        NSmartPtr<NMutableData> certData, keyData;
        NData::withContentsOfFile(certPath, certData);
        NData::withContentsOfFile(keyPath, keyData);
        if (!certData || !keyData) {
            std::fprintf(stderr, "ntool http-serve: cannot read the certificate or key\n");
            return 1;
        }
        server = NMakeObject<NHTTPAsyncServer>(plain.get());
        server->addSSLSocket(socket, certData, keyData);
    }
    server->m_requestHandlers.add(files.get(), &FileServer::handle);
    NSmartPtr<NIOLoop> loop;
    NIOLoop::create(loop);
    std::signal(SIGINT, serveStopSignal);
    std::signal(SIGTERM, serveStopSignal);
    server->start(loop);
    std::fprintf(stderr, "ntool http-serve: serving %s on port %lld\n", files->m_root.c_str(),
        static_cast<long long>(port));
    while (!gServeStop)
        (void)loop->run(0.2);
    server->stop();
    socket->close();
    return 0;
}

NToolCommandRegistration gHTTPServeCommand { "http-serve",
    "--port P --root DIR [--cert FILE --key FILE] [--user U:P]: serve the files under DIR (GET, HEAD) until stopped",
    httpServeCommand };

} // namespace
