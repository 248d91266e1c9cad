#pragma once

// The limit of open descriptors. Its soft value is 1024 for the sake of programs that still
// use select(); this one does not, and raises it to the hard limit at start, as desktop
// programs do, so that a burst of connections or files does not keep it from starting the
// collector. The programs it starts get the limit it was given, as a service manager does.
namespace DescriptorLimit {

// Raises the soft limit to the hard one, keeping the soft one the program was given.
void raise();

// In a child between fork and exec (async-signal-safe): the soft limit as it was before
// raise().
void restoreInChild();

} // namespace DescriptorLimit
