// The page's style and script, from page.css and page.js, built into the command so that the page
// it writes needs no other file.
#pragma once

namespace demo::trace::page {

extern const char* const css;
extern const char* const script;

}  // namespace demo::trace::page
