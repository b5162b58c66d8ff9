// Shell-style pattern matching that knows about path components.
#ifndef KESTRUM_FE_PATHMATCH_H_INCLUDED
#define KESTRUM_FE_PATHMATCH_H_INCLUDED

// The pattern may match from the start of any path component.
inline constexpr int PATHMATCH_UNANCHORED_START = 1;
// The pattern may match a leading part of the path that ends at a "/".
inline constexpr int PATHMATCH_UNANCHORED_END = 2;

// 1 when `path` matches `pattern` under `flags`, else 0.
int fenn_pathmatch(const char *pattern, const char *path, int flags) noexcept;

#endif
