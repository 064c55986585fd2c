#pragma once
// curl's handles in the program's one owner family.

#include <curl/curl.h>

#include "core/owned.h"

namespace kp {

using EasyPtr = Owned<CURL, curl_easy_cleanup>;
using MultiPtr = Owned<CURLM, curl_multi_cleanup>;
using SlistPtr = Owned<curl_slist, curl_slist_free_all>;
using UrlPtr = Owned<CURLU, curl_url_cleanup>;
using CurlTextPtr = Owned<char, curl_free>;

}  // namespace kp
