#pragma once
// The bootpage in sector 0: magic, active and backup boot partitions, kernel parameters.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "disk/byte_order.h"

namespace drovik {

inline constexpr std::uint16_t kBootpageMagic = 0x1492;

struct Bootpage {
    std::array<std::uint8_t, kSectorSize> bytes{};

    std::uint16_t magic() const { return get_be16(&bytes[0]); }
    void set_magic(std::uint16_t v) { put_be16(&bytes[0], v); }
    std::uint8_t active_boot() const { return bytes[2]; }
    void set_active_boot(std::uint8_t v) { bytes[2] = v; }
    std::uint8_t backup_boot() const { return bytes[3]; }
    void set_backup_boot(std::uint8_t v) { bytes[3] = v; }
    std::string parameters() const { return get_text(&bytes[4], 128); }
    void set_parameters(const std::string& v) { put_text(&bytes[4], 128, v); }
    std::string name() const { return get_text(&bytes[132], 32); }
    void set_name(const std::string& v) { put_text(&bytes[132], 32, v); }
};

// A bootpage as the system writes it: magic, the two partitions, the parameters, "unnamed".
Bootpage make_bootpage(std::uint8_t active_boot, std::uint8_t backup_boot, const std::string& parameters);

// The fixed image of Option 1 (option 0: boot 3, backup 6, "root=/dev/hda4") or Option 2 (any
// other value: boot 6, backup 3, "root=/dev/hda7"), in normal byte order.
Bootpage fixed_bootpage(int option);

// Copies sector 0 of a drive to a 512-byte file. 1 or -1.
int backup_bootpage(int drive_number, const std::string& path);

// Writes a 512-byte bootpage backup file to sector 0 of a drive. 1 or -1.
int restore_bootpage(int drive_number, const std::string& path);

}  // namespace drovik
