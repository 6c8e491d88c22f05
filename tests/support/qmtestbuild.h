// What the tests know of the build they run in: a build with a sanitizer
// (AddressSanitizer, ThreadSanitizer) runs its programs many times slower,
// the more so beside other work, and its tests choose their periods and the
// size of their sweeps to match.
#pragma once

namespace qmtest {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool ThreadSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool ThreadSanitizedBuild = true;
#else
inline constexpr bool ThreadSanitizedBuild = false;
#endif
#else
inline constexpr bool ThreadSanitizedBuild = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool AddressSanitizedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool AddressSanitizedBuild = true;
#else
inline constexpr bool AddressSanitizedBuild = false;
#endif
#else
inline constexpr bool AddressSanitizedBuild = false;
#endif

inline constexpr bool SanitizedBuild = ThreadSanitizedBuild || AddressSanitizedBuild;

} // namespace qmtest
