#pragma once

#include <curl/curl.h>

#include <memory>

// Owners of libcurl's handles, lists, parsed URLs and strings, each freed by its own call, and
// libcurl's one-time global set-up, shared by everything in web/ that uses libcurl.

struct CurlEasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};

using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;
using CurlList = std::unique_ptr<curl_slist, CurlListDeleter>;
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// curl_global_init is not thread-safe: every user of libcurl calls this first, and only the
// first call initialises. The result of that one initialisation.
CURLcode CurlGlobalInit();
