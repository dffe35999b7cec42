// Downloads of a web context, handed to the download handler of the shell
// window whose web view started them. Each lands in a file reserved for it
// in the downloads folder (framework/download_files.hpp).
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>

#include "framework/windows/window.hpp"
#include "framework/page_command.hpp"

namespace framework::downloads {

// The handler of the window that owns `view`, or null when it has none.
using HandlerLookup = std::function<DownloadHandler*(WebKitWebView* view)>;

void attach(WebKitWebContext* context, HandlerLookup lookup);

}  // namespace framework::downloads
