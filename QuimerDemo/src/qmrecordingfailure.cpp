#include "qmrecordingfailure.h"

namespace {

// Where a cause's key stands in its text: the causes that name a file
// begin or end with fixed words around the name, so a key is looked for
// only where those words stand and a name that holds the same words does
// not choose another advice.
enum class At { Start, End };

struct CauseAdvice {
    At at;
    const char* key;
    const char* advice;
    // The cause is told alike of the source and of the destination: the
    // advice helps only where it names the destination.
    bool ofDestination = false;
};

constexpr const char* RecordAgain = "To record it, use Record As again.";
constexpr const char* WritableFolder = "To record it, use Record As again, into a folder you can write in.";

// The first entry whose key stands in the cause gives the advice: a longer
// key goes before a shorter one it begins with.
constexpr CauseAdvice Table[] = {
    {At::Start, "No space left on the device",
     "To record it, use Record As again, into a folder on a disk with room for it."},
    {At::Start, "The disk quota is used up",
     "To record it, free room within your disk quota, or use Record As again, into a folder on another disk."},
    {At::End, "reported an input/output error.", "To record it, use Record As again, into a folder on another disk.",
     true},
    {At::End, "is on a read-only file system.", WritableFolder},
    {At::End, "could not be written: Permission denied.", WritableFolder},
    {At::End, "could not be written: Operation not permitted.", WritableFolder},
    // The refusal of a type says what it cannot hold: another type can.
    {At::Start, "Can't write the destination in this format",
     "To record it, use Record As again and choose another type in its list."},
    {At::Start, "Can't write the destination", WritableFolder},
    {At::Start, "Can't write in the destination's folder", WritableFolder},
    {At::Start, "The render would take",
     "To record it, use Record As again and choose a type without that limit, such as Flac files."},
    {At::Start, "The destination is one of the render's inputs",
     "To record it, use Record As again and choose another name."},
    {At::Start, "Can't render onto the source", "To record it, use Record As again and choose another name."},
    {At::End, "ended early: it was changed while it was read.",
     "To record it, wait until nothing writes the source any more, open it again and use Record As again."},
    {At::End, "is still held by another process.",
     "To record it, use Record As again once the other program has let go of the file."},
};

bool stands(const std::string& destination, const std::string& cause, const CauseAdvice& entry)
{
    const std::string key = entry.key;
    if (cause.size() < key.size())
        return false;
    if (entry.ofDestination && cause.find("\"" + destination + "\"") == std::string::npos)
        return false;
    return entry.at == At::Start ? cause.compare(0, key.size(), key) == 0
                                 : cause.compare(cause.size() - key.size(), key.size(), key) == 0;
}

} // namespace

std::string QMRecordingFailureAdvice(const std::string& destination, const std::string& cause)
{
    for (const CauseAdvice& entry : Table)
        if (stands(destination, cause, entry))
            return entry.advice;
    return RecordAgain;
}

std::string QMRecordingFailureText(const std::string& destination, const std::string& cause)
{
    // A cause the service gives without a full stop (a service that ended,
    // a refused type) reads as a sentence like the rest.
    const bool ended = !cause.empty() && (cause.back() == '.' || cause.back() == '!' || cause.back() == '?');
    return (destination.empty() ? "A recording" : "Recording \"" + destination + "\"") + " failed"
        + (cause.empty() ? "" : ": " + cause) + (ended ? "" : ".") + "\n\nNothing of it was kept. "
        + QMRecordingFailureAdvice(destination, cause);
}
