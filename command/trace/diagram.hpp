// The sequence diagram that the SVG picture and the HTML page both draw: a lane per thread and child
// process, time running down, each of the chart's rows a labelled mark in its lane, spans as bars of
// the lane's width, arrows from cause to effect, repeats folded and long gaps broken.
#pragma once

#include "model.hpp"
#include "out.hpp"

namespace demo::trace {

// The <svg> element. For the page, the first repeats of each folded stretch are drawn too, hidden
// until the fold is opened, and the marks carry what the page's script needs to redraw them.
void diagram(const Model& model, Out& out, bool page);

}  // namespace demo::trace
