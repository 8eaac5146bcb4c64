/*
 * Lowers the soft address-space limit to the current VmSize plus a headroom for the object's
 * lifetime, and the destructor puts the saved limits back.
 */
#include "support/address_space_cap.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace drovik::testing {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

AddressSpaceCap::AddressSpaceCap(std::uint64_t headroom) {
    if (kSanitized) {
        return;
    }
    std::ifstream status("/proc/self/status");
    std::string word;
    std::uint64_t kib = 0;
    // Skips words up to the "VmSize:" label, whose value is in KiB; if the label is missing, kib
    // stays 0 and the cap is refused.
    while (status >> word && word != "VmSize:") {
    }
    status >> kib;
    if (kib == 0 || getrlimit(RLIMIT_AS, &saved_) != 0) {
        ADD_FAILURE() << "cannot read the address space in use";
        return;
    }
    rlimit capped = saved_;
    // Only the soft limit moves; the hard limit is kept from saved_.
    capped.rlim_cur = static_cast<rlim_t>(kib * 1024 + headroom);
    active_ = setrlimit(RLIMIT_AS, &capped) == 0;
    EXPECT_TRUE(active_) << "cannot cap the address space";
}

AddressSpaceCap::~AddressSpaceCap() {
    if (active_) {
        setrlimit(RLIMIT_AS, &saved_);
    }
}

}  // namespace drovik::testing
