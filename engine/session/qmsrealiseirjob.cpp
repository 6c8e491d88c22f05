#include "qmsrealiseirjob.h"

#include <cstdio>

#include "cofilelock.h"
#include "qmsservices.h"

namespace {

// Takes the lock like OsiFileLock::lock, but calls waitTurn about once a
// second, so that the services' heartbeats are answered while the GUI
// thread waits here for a living holder.
bool lockPatiently(OsiFileLock& lock, const char* path, const std::function<void()>& waitTurn)
{
    constexpr int turnEvery = 1000 / QMsQuimerRealiseIR_Job::LockSleepMs;
    int failedTries = 0;
    const OsiFileLockWaitTurn turn([&] {
        if (waitTurn && ++failedTries % turnEvery == 0)
            waitTurn();
        return true;
    });
    return lock.lock(path, QMsQuimerRealiseIR_Job::LockSleepMs, QMsQuimerRealiseIR_Job::LockTries);
}

} // namespace

QMsQuimerRealiseIR_Job::QMsQuimerRealiseIR_Job(const char* audio, const char* filter,
                                               const char* design, int32_t mode, int32_t option,
                                               bool minimumPhase,
                                               const std::function<void()>& waitTurn)
    : Audio(audio), Filter(filter), RequestedFilter(filter), ProcessDesign(design), Mode(mode),
      Option(option), MinimumPhase(minimumPhase)
{
    if (!(mode & UpdateIR_TemporaryFilter) || Filter.empty())
        return;
    // The copy is a writer's temporary of this process, locked while a job
    // holds it: a program killed meanwhile leaves nothing the next writer in
    // the folder keeps, and no other session can take its name. It is made
    // under the file's lock, as every temporary of the file is: one that
    // takes the lock over from a killed holder then finds none that is
    // being made.
    OsiFileLock lock;
    if (!lockPatiently(lock, Filter.c_str(), waitTurn))
        return;
    auto copy = std::make_shared<OsiWriterTemporary>();
    if (!copy->createFile(Filter.c_str()))
        return;
    const OsiFileCopy copied(Filter.c_str(), copy->path().c_str());
    lock.unlock();
    // A partial copy is nobody's file: it goes with the temporary.
    if (!copied.succeeded())
        return;
    Filter = copy->path();
    Copy = std::move(copy);
    OwnsCopy = true;
}

void QMsQuimerRealiseIR_Job::invoke(QMUtilitiesService* utilities) const
{
    if (!utilities || Audio.empty() || Filter.empty() || ProcessDesign.empty())
        return;
    utilities->realiseIRs(Audio.c_str(), Filter.c_str(), ProcessDesign.c_str(), Mode, Option,
                          MinimumPhase);
}

bool QMsQuimerRealiseIR_Job::matched(const QMsQuimerRealiseIR_Job& other) const
{
    return Audio == other.Audio && RequestedFilter == other.RequestedFilter
        && ProcessDesign == other.ProcessDesign && Mode == other.Mode
        && MinimumPhase == other.MinimumPhase;
}

void QMsQuimerRealiseIR_Job::update(const QMsQuimerRealiseIR_Job& other)
{
    if (!(Mode & UpdateIR_TemporaryFilter) || !(other.Mode & UpdateIR_TemporaryFilter))
        return;
    deleteCopy();
    Filter = other.Filter;
    OwnsCopy = other.OwnsCopy;
    Copy = other.Copy;
}

void QMsQuimerRealiseIR_Job::deleteCopy()
{
    if (Copy)
        Copy->remove();
    Copy.reset();
    OwnsCopy = false;
    Filter = RequestedFilter;
}
