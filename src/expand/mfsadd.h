#pragma once
// Mfsadd and force expansion: new partitions and media zones on the free space of drive A and
// drive B, or drive A's last media partition grown in place.

#include <cstdint>
#include <optional>

#include "expand/expansion_plan.h"
#include "mfs/volume_context.h"

namespace drovik {

// Mfsadd over drive A and drive B. Plans the whole run first: a refusal leaves every drive as it
// was (except drive B found too small after drive A was expanded, which keeps drive A's pair).
// Returns 1 after "Mfsadd is done!" (caption "Mfsadd"), or -1 with the error slot set (title
// "mfsadd").
int mfsadd(VolumeContext& ctx);

// Grows drive A's last media partition by a new zone. Returns 1, or -1 with the error slot set.
// The volume is not reopened: callers reopen it before further use.
int force_expand(VolumeContext& ctx);

// Adds one application/media pair on `drive` over `free` sectors, using the free record at index
// `free_record` of ctx.partitions.records, or after the drive's last record. Returns 1, or -1
// with the error slot set.
int add_partition_pair(VolumeContext& ctx, std::uint64_t free,
                       std::optional<std::size_t> free_record, int drive);

// Carries out one planned pair: zone map, super header, partition map. Returns 1, or -1 with the
// error slot set (title "mfsadd").
int write_partition_pair(VolumeContext& ctx, const PartitionPairPlan& pair);

// Writes the records of `drive` (0 = A, 1 = B) to its map, numbered in list order, each with the
// drive's record count; swapped when drive A is byte-swapped. Returns 1, or -1 when the drive
// cannot be opened or a write or the flush fails.
int write_partition_map(VolumeContext& ctx, int drive);

// Runs a plan made by plan_expansion (or plan_mfsadd / plan_force_expand) on the context it was
// made from. Returns 1 or -1 as mfsadd and force_expand do.
int run_expansion_plan(VolumeContext& ctx, const ExpansionPlan& plan);

// The extra-capacity answer after a restore or a copy: on an opened context, force expansion
// where choose_expansion picks it (a "TCD652" model gets "Sorry! You have no more partitions
// left." and nothing is written), else Mfsadd. Returns the operation's result (0 for the refused
// model). The error slot holds any failure for the caller to show; after a force expansion the
// caller reopens the volume.
int expand_after_copy(VolumeContext& ctx);

}  // namespace drovik
