#pragma once

// What screen readers learn of the window beyond Qt's defaults: the window is a frame
// named by its title, and the collector log is text they can read.
namespace Accessibility {

// Installs the interfaces; call once, after the application object exists.
void install();

} // namespace Accessibility
