#pragma once
// System facts read from the MFS database while a volume opens.

#include <cstdint>

#include "mfs/volume_context.h"

namespace drovik {

// Fills ctx.software from "/SwSystem": the name that shares the ACTIVE entry's fsid. 1 or 0.
int read_software_version(VolumeContext& ctx);

// Fills ctx.model from "/Config/ModelInformation": the name sharing the Active entry's fsid, up
// to its first '~'. 1 or 0.
int read_model(VolumeContext& ctx);

// The largest fsid among the entries of "/Resource/LoopSet"; 0 when unavailable.
std::uint32_t read_loop_set(VolumeContext& ctx);

}  // namespace drovik
