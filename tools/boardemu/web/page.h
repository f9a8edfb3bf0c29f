// The page the server sends: web/page.html, built into the binary.
#pragma once

#include <string_view>

namespace tarvex::web {

std::string_view page_html();

} // namespace tarvex::web
