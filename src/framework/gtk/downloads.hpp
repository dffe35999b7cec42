// Downloads of a web context, handed to the download handler of the shell
// window whose web view started them.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <string>

#include "framework/window.hpp"
#include "framework/page_command.hpp"

namespace framework::downloads {

// The handler of the window that owns `view`, or null when it has none.
using HandlerLookup = std::function<DownloadHandler*(WebKitWebView* view)>;

void attach(WebKitWebContext* context, HandlerLookup lookup);

// A destination in `folder` named after `suggested`, which comes from the
// server: only its last component counts, and a name that is taken gets a
// number, so no download overwrites a file or leaves the folder.
std::filesystem::path destination_for(const std::filesystem::path& folder, const std::string& suggested);

}  // namespace framework::downloads
