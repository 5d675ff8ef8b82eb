#pragma once

#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <string>

#include "verify/validation_exchange.h"

// Proves a SOCKS proxy end to end: asks it for a tunnel to the validation service
// (`ContentHost`:`ContentPort`) and runs the validation exchange through the tunnel.
// Threading: any thread; each test has its own socket, closed on every path.

// `type` 4 (SOCKS4) or 5 (SOCKS5); any other type fails at once. The last three arguments go
// to is_valid_content unchanged.
bool test_socks_proxy(const char* address, uint16_t port, int type, const ValidationRules& rules,
                      std::string& countryName, std::string& countryCode);
bool test_socks4(const sockaddr_in& proxy, const ValidationRules& rules, std::string& countryName,
                 std::string& countryCode);
bool test_socks5(const sockaddr_in& proxy, const ValidationRules& rules, std::string& countryName,
                 std::string& countryCode);

// Connects to the SOCKS proxy `proxy` and asks it (`type` 4 or 5) for a tunnel to
// `targetAddress` (network order) and `targetPort`, writing the same trace lines as the tests
// above. The open tunnel, which the caller owns, or -1.
int OpenSocksTunnel(const sockaddr_in& proxy, int type, uint32_t targetAddress,
                    uint16_t targetPort);

// The SOCKS4 CONNECT request for a network-order address and a host-order port.
std::array<char, 9> BuildSocks4Connect(uint32_t address, uint16_t port);
// The SOCKS5 CONNECT request (address type IPv4) for the same.
std::array<char, 10> BuildSocks5Connect(uint32_t address, uint16_t port);
// The trace line for a SOCKS4 reply whose code is not a grant.
const char* Socks4RefusalText(unsigned char code);
// Length of the bound address in a SOCKS5 reply of address type `type`: 4, 16, 0 when a length
// byte follows (domain name), -1 for a type that does not exist.
int Socks5BoundAddressLength(unsigned char type);
