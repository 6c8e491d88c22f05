// What the "Recording jobs" window says of a recording that failed: which
// file was not made, the cause as the render service gave it, and the advice
// that helps for that cause, looked up in one table.
#pragma once

#include <string>

// The advice for a recording of destination that failed with cause (the
// render service's text): what the user can do so that the next Record As
// succeeds. A cause the table does not know gets the advice to record it
// again.
std::string QMRecordingFailureAdvice(const std::string& destination, const std::string& cause);

// The jobs window's text for a recording of destination (empty where it is
// not known) that failed with cause: the failure, its cause ended by a full
// stop, that nothing of it was kept, and the advice for the cause.
std::string QMRecordingFailureText(const std::string& destination, const std::string& cause);
