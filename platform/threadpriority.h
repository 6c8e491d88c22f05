// Real-time scheduling of the calling thread, as the platform grants it to
// the threads whose timing the sound depends on: those that feed an audio
// device, and below them those that prepare what they need in time (the
// filter updates that a playing stream takes at its next block).
#pragma once

// The real-time priorities asked for (1 to 99): the threads that feed a
// device, and the threads that prepare their data, below them so that they
// never delay a block.
constexpr int OsiAudioRealtimePriority = 10;
constexpr int OsiPreparingRealtimePriority = OsiAudioRealtimePriority - 1;

// Asks that the calling thread be scheduled in real time at priority (a
// lower limit of the process, RLIMIT_RTPRIO, is asked for instead), or with
// a priority below 1 that it return to ordinary scheduling. A process the
// thread starts begins at the ordinary priority. True when the system
// granted it; where it does not (no privilege and a real-time limit of 0)
// the thread stays as it was.
bool OsiSetThreadRealtime(int priority);
