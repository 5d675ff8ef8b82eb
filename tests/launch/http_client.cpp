// A small HTTP client for the browser launch tests: `http_client URL FILE` fetches URL through
// the proxy named by its own http_proxy ("http://address:port") and writes the body to FILE.
// Without http_proxy it fetches nothing and exits 3: it never goes direct.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    const char* proxy = std::getenv("http_proxy");
    if (argc != 3 || !proxy || std::string(proxy).rfind("http://", 0) != 0)
        return 3;
    const std::string endpoint = std::string(proxy).substr(7);
    const size_t colon = endpoint.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(endpoint.c_str() + colon + 1)));
    if (colon == std::string::npos ||
        ::inet_pton(AF_INET, endpoint.substr(0, colon).c_str(), &address.sin_addr) != 1)
        return 4;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return 5;
    const std::string request =
        std::string("GET ") + argv[1] + " HTTP/1.0\r\nConnection: close\r\n\r\n";
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size()))
        return 6;
    std::string response;
    char buffer[4096];
    ssize_t got;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        response.append(buffer, static_cast<size_t>(got));
    ::close(fd);
    const size_t body = response.find("\r\n\r\n");
    if (body == std::string::npos)
        return 7;
    std::ofstream(argv[2], std::ios::binary) << response.substr(body + 4);
    return 0;
}
