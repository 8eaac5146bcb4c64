#pragma once
// Caps the process's address space while a test looks at what an operation allocates.

#include <sys/resource.h>

#include <cstdint>

namespace drovik::testing {

// Caps the address space at what the process maps now plus `headroom` while it lives, so that an
// allocation larger than the headroom fails at once instead of succeeding slowly on a machine
// with memory to spare. AddressSanitizer reserves and quarantines address space on its own terms,
// so under it the cap is left off and only the outcome is checked.
class AddressSpaceCap {
  public:
    explicit AddressSpaceCap(std::uint64_t headroom);
    AddressSpaceCap(const AddressSpaceCap&) = delete;
    AddressSpaceCap& operator=(const AddressSpaceCap&) = delete;
    ~AddressSpaceCap();

  private:
    rlimit saved_{};
    bool active_ = false;
};

}  // namespace drovik::testing
