// "Did you mean": the known name a misspelt one most likely stands for.
//
// Threads: any; no state.
#pragma once

#include <string>
#include <vector>

// The entry of known closest to name, compared without regard to case: the
// fewest single-character edits, at most a third of the longer name (and
// at least 2 allowed), or a known name that starts with name or that name
// starts with (4 characters or more in common). Ties go to the earlier
// entry. Empty when none is close, or when name is one of known exactly.
std::string nearest_name(const std::string& name, const std::vector<std::string>& known);
