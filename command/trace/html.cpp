// The story as one page that a browser opens with no network and no other file: the diagram that
// the SVG picture draws, inline, with the page's own style and script (page.css and page.js, built
// into the command) so that a class can walk through the run.

#include "diagram.hpp"
#include "page_files.hpp"
#include "shown.hpp"
#include "text.hpp"
#include "views.hpp"

namespace demo::trace {

void html(const Model& model, std::FILE* to)
{
    Out out(to);
    out << "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width\">\n<title>"
        << text::xml(shown(model.title)) << " · posix-demos trace</title>\n<style>\n"
        << page::css << "</style>\n</head>\n<body>\n<div class=\"bar\">\n"
        << "<label><input type=\"checkbox\" id=\"to-scale\"> time to scale</label>"
           "<span class=\"keys\">↓ ↑ or j k: row by row · Enter: open a fold · click an arrow: cause and "
           "effect</span>\n<div id=\"info\" role=\"status\" aria-live=\"polite\"></div>\n</div>\n<main>\n";
    diagram(model, out, true);
    out << "</main>\n<script>\n" << page::script << "</script>\n</body>\n</html>\n";
}

}  // namespace demo::trace
