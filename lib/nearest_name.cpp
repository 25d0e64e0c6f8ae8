// The closest known name by edit distance, with prefixes as a second way
// to be close (a name cut short is a common slip).
#include "lib/nearest_name.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace {

std::string lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); j++) row[j] = j;
  for (size_t i = 1; i <= a.size(); i++) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); j++) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The shorter of a and b begins the longer, with 4 characters or more.
bool begins_other(const std::string& a, const std::string& b) {
  const std::string& shorter = a.size() < b.size() ? a : b;
  const std::string& longer = a.size() < b.size() ? b : a;
  return shorter.size() >= 4 && longer.compare(0, shorter.size(), shorter) == 0;
}

}  // namespace

std::string nearest_name(const std::string& name, const std::vector<std::string>& known) {
  // Names longer than any known one by far are not worth the comparison.
  constexpr size_t LONGEST_COMPARED = 200;
  if (name.empty() || name.size() > LONGEST_COMPARED) return "";
  if (std::find(known.begin(), known.end(), name) != known.end()) return "";
  const std::string wanted = lower(name);
  std::string nearest;
  size_t best = SIZE_MAX;
  for (const std::string& candidate : known) {
    const std::string other = lower(candidate);
    size_t distance = edit_distance(wanted, other);
    size_t allowed = std::max<size_t>(2, std::max(wanted.size(), other.size()) / 3);
    bool close = distance <= allowed || begins_other(wanted, other);
    if (close && distance < best) {
      best = distance;
      nearest = candidate;
    }
  }
  return nearest;
}
