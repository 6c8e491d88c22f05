// Real-time scheduling of the calling thread, standing in for the platform's
// time-constraint thread policy: the threads that feed an audio device, and
// the thread that reads ahead for them, are not starved by a loaded machine.
#pragma once

// Asks that the calling thread be scheduled in real time (first in, first
// out) at priority (1 to 99), or at the process's real-time priority limit
// (RLIMIT_RTPRIO) where that is lower, above every ordinary thread; a process
// it starts begins at the ordinary priority. True when the system granted
// it; where it does not (no privilege and a limit of 0) the thread stays as
// it was and nothing is reported.
bool osx_set_thread_realtime(int priority);
// Returns the calling thread to ordinary scheduling; true when it is.
bool osx_set_thread_ordinary();
