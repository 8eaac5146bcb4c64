#pragma once
// A hash of what a file holds, blind to how it is stored: a hole and a run of written zeros hash
// the same, so an image whose changes were put back hashes as it did before, even though the
// ranges written back are no longer holes.

#include <string>

namespace drovik::testing {

// The file's size and a 64-bit hash of its non-zero sectors and their places, as text;
// "missing" when the file cannot be read.
std::string content_hash(const std::string& path);

// True when two files have the same size and the same bytes, compared byte by byte (holes read as
// the zeros they stand for; only ranges that are holes in both are skipped).
bool same_bytes(const std::string& a, const std::string& b);

}  // namespace drovik::testing
