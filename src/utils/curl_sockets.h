// Connections of libcurl handles that programs started by this process do not inherit. For the
// few sources that drive libcurl themselves (the blocking client, the parallel file downloader);
// includes the libcurl header, so keep it out of other headers. Stateless; safe from any thread.
#pragma once

#include <curl/curl.h>

namespace utils::http {

// Makes `easy` open its connections close-on-exec (libcurl itself opens them inheritable).
void open_private_connections(CURL* easy);

}  // namespace utils::http
