// What a program started by this process inherits of its open files: only
// its standard input, output and error. Every descriptor the system opens
// carries close-on-exec; a library's may not (a sound-file or decoder
// library opening its files, the toolkit's own), so a child marks all of
// them before it executes its program. Stands in for the platform's process
// launch, which hands a new program no other open file.
#pragma once

// Marks every open descriptor from lowest up close-on-exec. For a child
// between fork and exec: async-signal-safe, and a descriptor the child still
// uses until the exec (a pipe that reports a failed exec) stays open.
void OsiCloseOnExecFrom(int lowest);
