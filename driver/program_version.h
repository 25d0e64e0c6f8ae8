// hyperwarden's own version, as its start-up line and --version show it.
#pragma once

inline constexpr int VERSION_MAJOR = 7;
inline constexpr int VERSION_MINOR = 7;
inline constexpr int VERSION_RELEASE = 26193;
