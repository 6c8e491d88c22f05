// What the player says of a recording that failed, in the "Recording jobs"
// window or, for a render the engine refused at once, in a message: which
// file was not made, the cause as the render service gave it, and the advice
// that helps for that cause, looked up in one table.
#pragma once

#include <string>

// The advice for a recording that failed with cause (the render service's
// text, or the engine's refusal): what the user can do so that the next
// Record As succeeds. A cause the table does not know gets the advice to
// record it again.
std::string QMRecordingFailureAdvice(const std::string& cause);

// The text for a recording of destination (empty where it is not known)
// that failed with cause: the failure, its cause ended by a full stop, that
// nothing of it was kept, and the advice for the cause.
std::string QMRecordingFailureText(const std::string& destination, const std::string& cause);
