#include "qmrecordingfailure.h"

#include <cstring>

#include "qmsprotocol.h"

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
    // advice helps only where the render marked it as the destination's
    // (QmsDestinationFailurePrefix).
    bool ofDestination = false;
};

constexpr const char* RecordAgain = "To record it, use Record As again.";
constexpr const char* WritableFolder = "To record it, use Record As again, into a folder you can write in.";
constexpr const char* AnotherName = "To record it, use Record As again and choose another name.";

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
    // A name longer than its folder takes: the folder itself can be written.
    {At::End, "could not be written: File name too long.",
     "To record it, use Record As again and choose a shorter name."},
    {At::End, "could not be written: Is a directory.", AnotherName},
    // The refusal of a type says what it cannot hold: another type can.
    {At::Start, "Can't write the destination in this format",
     "To record it, use Record As again and choose another type in its list."},
    {At::Start, "Can't write in the destination's folder", WritableFolder},
    {At::Start, "The render would take",
     "To record it, use Record As again and choose a type without that limit, such as Flac files."},
    {At::Start, "The destination is one of the render's inputs", AnotherName},
    {At::Start, "Can't render onto the source", AnotherName},
    {At::End, "ended early: it was changed while it was read.",
     "To record it, wait until nothing writes the source any more, open it again and use Record As again."},
    {At::End, "is still held by another process.",
     "To record it, use Record As again once the other program has let go of the file."},
};

bool stands(const std::string& cause, const std::string& key, At at)
{
    if (cause.size() < key.size())
        return false;
    return at == At::Start ? cause.compare(0, key.size(), key) == 0
                           : cause.compare(cause.size() - key.size(), key.size(), key) == 0;
}

} // namespace

std::string QMRecordingFailureAdvice(const std::string& cause)
{
    // Whose the cause is travels with it, in first words that no fitting of
    // the answer cuts; the names in it may have been shortened, so they are
    // never looked for. The cause after those words is looked up as any.
    const bool ofDestination = stands(cause, QmsDestinationFailurePrefix, At::Start);
    const std::string told = ofDestination ? cause.substr(std::strlen(QmsDestinationFailurePrefix)) : cause;
    for (const CauseAdvice& entry : Table)
        if ((ofDestination || !entry.ofDestination) && stands(told, entry.key, entry.at))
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
        + QMRecordingFailureAdvice(cause);
}
