#pragma once

#include <string>
#include <vector>

// The accepted country codes; a null filter means filtering is off.
using CountryFilter = std::vector<std::string>;

// Size of the buffer that holds the validation request and then the service's reply.
inline constexpr unsigned kValidationReplySize = 262144;

// Sends the validation request (the `ShowIPRequestURL` template with `sk` filled in) on
// `socket`, which already leads to the validation service directly or through a tunnel, and
// judges the reply. 1 when the service saw an anonymous address in an accepted country, else 0.
// `countryName` and `countryCode` receive what the reply carried, whatever the decision. The
// caller closes the socket.
int is_valid_content(int socket, const std::string& sk, const CountryFilter* filter,
                     std::string& countryName, std::string& countryCode);

// Parses the service's answer line "<GUID>:<STATUS>:<IP>:<CC>:<NAME>:" found anywhere in
// `reply`. Fields are stored as soon as they are found, so a later failure leaves earlier ones
// filled. True when understood; `status` is 0, 1 or 2 (-1 for an unknown status character).
bool parse_validation_reply(const char* reply, std::string& ip, std::string* countryCode,
                            std::string* countryName, int& status);

// True without a filter; else when `countryCode` is not empty and equals an entry exactly.
bool is_country_accepted(const std::string& countryCode, const CountryFilter* filter);
