/*
 * Plans the enlargement of a volume in one of two ways, which choose_expansion picks: mfsadd adds
 * an application and media partition pair on drive A, drive B or both, and force expansion grows
 * drive A's last media partition and adds a zone to it. Planning works on a PlanState copy built
 * from the context. plan_mfsadd applies A's pair to that state before planning B's, so B's pair
 * follows A's new zone, devlist entries and records. A refused plan carries an error number and
 * message. planned_partitions replays a plan on a fresh state to give the resulting partition
 * list, and describe_plan renders the plan as text.
 */
#include "expand/expansion_plan.h"

#include <algorithm>
#include <sstream>

#include "disk/discovery.h"
#include "expand/drive_b_map.h"
#include "expand/plan_state.h"
#include "mfs/volume.h"

namespace drovik {
namespace {

// The largest value a 32-bit map field or volume sector holds. The clamps below keep every new
// size, start and zone sector within it.
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
constexpr std::size_t kPairDevlistLength = 22;  // " /dev/hdaNN /dev/hdaNN"

constexpr const char* kNoSpace = "No available space to expand!";
constexpr const char* kZoneOrder = "Zone Maps are not not in right order.  Mfsadd failed!";
constexpr const char* kDevlistFull =
    "You don't have enough space in the devlist to add another partition!";
constexpr const char* kFreeNotLast =
    "The free partition is not the last entry of its drive.  Mfsadd failed!";
constexpr const char* kMapFull =
    "The partition map has no room for two more entries.  Mfsadd failed!";
constexpr const char* kPartitionsWrong =
    "Partitions are configured wrong.  You cannot force expand!";

// Example: round_down(5000, 1024) is 4096.
std::uint64_t round_down(std::uint64_t value, std::uint64_t unit) {
    return value / unit * unit;
}

// Drive A always uses /dev/hda. Drive B uses /dev/hdc or /dev/hdb, depending on the model.
std::string devlist_prefix(int drive, const std::string& model) {
    if (drive == 0) {
        return "/dev/hda";
    }
    return model_uses_hdc(model) ? "/dev/hdc" : "/dev/hdb";
}

int record_count(const PartitionList& list, int drive) {
    return drive == 0 ? list.count_a : list.count_b;
}

// Index of the drive's record numbered `number`.
std::optional<std::size_t> index_of(const PartitionList& list, int drive, int number) {
    for (std::size_t i = 0; i < list.records.size(); ++i) {
        if (list.records[i].drive == drive && list.records[i].number == number) {
            return i;
        }
    }
    // nullopt when the drive has no record with that number. For entry 1, this means the
    // map-capacity check in plan_pair falls back to kMaxMapEntries alone.
    return std::nullopt;
}

// Fills the caller's number and message. Callers here ignore the -1 and return nullopt themselves.
int refuse(int& number, std::string& message, int n, const char* text) {
    number = n;
    message = text;
    return -1;
}

}  // namespace

ExpansionKind choose_expansion(const VolumeContext& ctx) {
    // Force expansion requires drive A to already hold at least kForceExpandRecords entries and no
    // drive B to be set; every other case is mfsadd.
    return ctx.partitions.count_a >= kForceExpandRecords && !ctx.has_drive_b()
               ? ExpansionKind::force_expand
               : ExpansionKind::mfsadd;
}

std::uint32_t media_min_chunk(std::uint64_t sectors) {
    // A size exactly equal to kLargeZoneSectors still gets the smaller chunk.
    return sectors > kLargeZoneSectors ? kLargeMediaChunk : kMediaChunk;
}

std::uint64_t drive_used_sectors(const PartitionList& list, int drive) {
    // Counting starts at 1 for sector 0 and then adds the block count of every non-free entry.
    // Example: a fresh drive-B map, whose map entry is 63 sectors, gives 64, which is where its
    // free entry starts.
    std::uint64_t used = 1;
    for (const PartitionRecord& r : list.records) {
        if (r.drive == drive && r.entry.type() != "Apple_Free") {
            used += r.entry.block_count();
        }
    }
    return used;
}

std::optional<std::size_t> find_free_record(const PartitionList& list, int drive) {
    for (std::size_t i = 0; i < list.records.size(); ++i) {
        // Only the first free record of the drive, in list order, is returned.
        if (list.records[i].drive == drive && list.records[i].entry.type() == "Apple_Free") {
            return i;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> find_last_record(const PartitionList& list, int drive) {
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < list.records.size(); ++i) {
        // This is the last non-free record in list order, which is not necessarily the one with
        // the highest start sector.
        if (list.records[i].drive == drive && list.records[i].entry.type() != "Apple_Free") {
            last = i;
        }
    }
    return last;
}

// With a free record, the room is that record's size, unless the drive reaches further past its
// used sectors by more than kExpandThreshold. Example: 1,000,000 drive sectors, 600,001 used and a
// 100,000-sector free entry give 399,999. Without a free record, there is room only when the
// unmapped tail exceeds kExpandThreshold.
DriveSpace drive_free_space(const PartitionList& list, int drive, std::uint64_t drive_sectors) {
    DriveSpace space;
    const std::uint64_t used = drive_used_sectors(list, drive);
    space.free_record = find_free_record(list, drive);
    if (space.free_record) {
        space.room = true;
        space.free = list.records[*space.free_record].entry.block_count();
        if (drive_sectors > used + space.free && drive_sectors - used > kExpandThreshold) {
            space.free = drive_sectors - used;  // the drive reaches beyond its map
        }
        return space;
    }
    // Testing drive_sectors <= used first keeps the unsigned difference from wrapping.
    if (drive_sectors <= used || drive_sectors - used <= kExpandThreshold) {
        return space;
    }
    space.room = true;
    space.free = drive_sectors - used;
    return space;
}

// Only zone sizes are counted. The application partitions' kAppPartitionSectors are left out,
// unlike total_secs_after.
std::uint64_t ExpansionPlan::capacity_gained() const {
    std::uint64_t gained = 0;
    for (const PartitionPairPlan& pair : pairs) {
        gained += pair.zone.zone_size;
    }
    if (force) {
        gained += force->zone.zone_size;
    }
    return gained;
}

namespace {

// Plans one pair on one drive against the given state. It places the pair on disk and in the
// volume, checks the map, devlist and 32-bit limits, then sizes the media zone. On refusal it
// returns nullopt with number and message set.
std::optional<PartitionPairPlan> plan_pair(const PlanState& state, std::uint64_t free,
                                           std::optional<std::size_t> free_record, int drive,
                                           int& number, std::string& message) {
    const PartitionList& list = state.partitions;
    const int count0 = record_count(list, drive);
    PartitionPairPlan pair;
    pair.drive = drive;
    pair.free = free;
    pair.reuses_free_record = free_record.has_value();
    if (free_record) {
        const PartitionRecord& r = list.records[*free_record];
        // The application partition takes the free entry's number: only the last entry will do.
        if (r.number != count0) {
            refuse(number, message, 24, kFreeNotLast);
            return std::nullopt;
        }
        // The pair starts where the free entry starts and takes its place.
        pair.start = r.entry.physical_start();
    } else {
        // Without a free record, the pair goes right after the end of the drive's last non-free
        // record. A drive with no such record is refused.
        const auto last = find_last_record(list, drive);
        if (!last) {
            refuse(number, message, 24, kFreeNotLast);
            return std::nullopt;
        }
        const std::uint64_t end = std::uint64_t{list.records[*last].entry.physical_start()} +
                                  list.records[*last].entry.data_count();
        if (end > kMax32) {
            refuse(number, message, 22, kNoSpace);
            return std::nullopt;
        }
        pair.start = static_cast<std::uint32_t>(end);
    }
    // Example with count0 = 13: reusing the free entry gives app 13, media 14 and 14 entries
    // after; otherwise it gives 14, 15 and 15.
    pair.app_number = free_record ? count0 : count0 + 1;
    pair.media_number = pair.app_number + 1;
    pair.count_after = count0 + (free_record ? 1 : 2);

    const std::optional<PlanMap> media_map = state.last_media_map();
    // A last media map whose zone starts at 0 is treated as absent.
    if (!media_map || media_map->zone_first == 0) {
        refuse(number, message, 24, kZoneOrder);
        return std::nullopt;
    }
    // The pair follows the segment of the last media zone, which must end the volume: a pair
    // placed anywhere else would overlap the volume sectors of the segments after it.
    const auto seg = state.segment_holding(media_map->zone_first);
    if (!seg || *seg + 1 != state.segments.size()) {
        refuse(number, message, 24, kZoneOrder);
        return std::nullopt;
    }
    const VolumeSegment64& s = state.segments[*seg];
    // Example: a last segment with first 2048 and size 5000 puts the pair at volume sector 6144.
    pair.first_volume_sector = s.first + rounded_size(s.size);

    // The map must hold the new entries inside its own partition (entry 1's size).
    const std::optional<std::size_t> map_entry = index_of(list, drive, 1);
    // A drive without entry 1 is limited only by kMaxMapEntries.
    if (pair.count_after > kMaxMapEntries ||
        (map_entry &&
         std::uint64_t(pair.count_after) > list.records[*map_entry].entry.block_count())) {
        refuse(number, message, 24, kMapFull);
        return std::nullopt;
    }

    // Free space equal to the application partition size is refused, since it would leave no media
    // sectors.
    if (free <= kAppPartitionSectors) {
        refuse(number, message, 22, kNoSpace);
        return std::nullopt;
    }
    // The media partition must stay describable by 32-bit map fields and the volume by 32-bit
    // volume sectors (the open lays the segments out in 32 bits).
    std::uint64_t media = free - kAppPartitionSectors;
    const std::uint64_t media_start = std::uint64_t{pair.start} + kAppPartitionSectors;
    const std::uint64_t zone_first = pair.first_volume_sector + kAppPartitionSectors;
    if (media_start > kMax32 || zone_first > kMax32) {
        refuse(number, message, 22, kNoSpace);
        return std::nullopt;
    }
    // The two clamps keep both the media partition's end on disk and the zone's end in the volume
    // within 32 bits. Rounding then matches the size that rounded_size gives the new segment.
    // Example: 300,000 becomes 299,008.
    media = std::min(media, kMax32 - media_start);
    media = std::min(media, kMax32 - zone_first);
    media = round_down(media, kSegmentRounding);
    pair.media_size = media;

    const std::size_t width =
        state.is64 ? SuperHeader64::kDevlistSize : SuperHeader32::kDevlistSize;
    // The new text must fit, with one byte to spare, within the header's devlist width for the
    // 32-bit or 64-bit form. The two new names must also fit under kMaxDevlistEntries.
    if (state.devlist.size() + kPairDevlistLength + 1 > width ||
        state.devlist_names + 2 > kMaxDevlistEntries) {
        refuse(number, message, 24, kDevlistFull);
        return std::nullopt;
    }

    const std::uint32_t chunk = media_min_chunk(media);
    const auto chunks = static_cast<std::uint32_t>(media / chunk);
    // chunks is 0 when the media size is smaller than one chunk.
    if (chunks == 0) {
        refuse(number, message, 22, kNoSpace);
        return std::nullopt;
    }
    const std::uint32_t t = zone_map_sectors(chunks, state.is64);
    // The second position passed is t sectors before zone_first, that is, the last t sectors of
    // the application partition's volume sectors.
    pair.zone = plan_media_zone(pair.first_volume_sector,
                                pair.first_volume_sector + kAppPartitionSectors - t, zone_first,
                                media, chunk, state.is64);
    const std::string prefix = devlist_prefix(drive, state.model);
    // Example: " /dev/hda13 /dev/hda14" is appended to the existing devlist.
    pair.devlist_after = state.devlist + " " + prefix + std::to_string(pair.app_number) + " " +
                         prefix + std::to_string(pair.media_number);
    // The volume grows by the application partition as well as the zone.
    pair.total_secs_after = state.total_secs + kAppPartitionSectors + pair.zone.zone_size;
    return pair;
}

}  // namespace

std::optional<PartitionPairPlan> plan_partition_pair(const VolumeContext& ctx, std::uint64_t free,
                                                     std::optional<std::size_t> free_record,
                                                     int drive, int& number, std::string& message) {
    // Builds a fresh state from the context, so it does not see pairs from any other plan.
    return plan_pair(PlanState::from(ctx), free, free_record, drive, number, message);
}

ExpansionPlan plan_mfsadd(const VolumeContext& ctx) {
    ExpansionPlan plan;
    plan.kind = ExpansionKind::mfsadd;
    PlanState state = PlanState::from(ctx);
    auto fail = [&](int number, const char* message) {
        plan.error_number = number;
        plan.error_message = message;
        return plan;
    };

    bool b_takes_part = ctx.has_drive_b();
    const std::uint64_t b_sectors = b_takes_part ? get_drive_sectors(ctx.drive_b) : 0;
    bool fresh_b = false;
    // When devlist_mentions_drive_b returns a positive value, drive B's records in the state are
    // replaced by a fresh two-entry map before its free space is measured. init_drive_b is set
    // only if B's pair is planned.
    if (b_takes_part && devlist_mentions_drive_b(ctx) > 0) {
        fresh_b = true;
        state.replace_drive_b(fresh_drive_b_records(b_sectors));
    }
    const DriveSpace space_a =
        drive_free_space(state.partitions, 0, get_drive_sectors(ctx.drive_a));
    DriveSpace space_b;
    if (b_takes_part) {
        space_b = drive_free_space(state.partitions, 1, b_sectors);
        // Drive B drops out when it has no room.
        b_takes_part = space_b.room;
    }
    if (!space_a.room && !b_takes_part) {
        return fail(22, kNoSpace);
    }

    bool a_expanded = false;
    int number = 0;
    std::string message;
    // A's pair is planned only when its free space exceeds kExpandThreshold. A refusal then
    // reports number 24 with its own message, not the one plan_pair set.
    if (space_a.room && space_a.free > kExpandThreshold) {
        auto pair = plan_pair(state, space_a.free, space_a.free_record, 0, number, message);
        if (!pair) {
            return fail(24, "Could not add extra space on Tivo A drive!");
        }
        // Applying the pair first lets B's plan find A's zone as the last media map and A's
        // segment as the end of the volume.
        state.apply(*pair);
        plan.pairs.push_back(std::move(*pair));
        a_expanded = true;
    }
    if (b_takes_part) {
        // A's new records come before B's: look the free record up again.
        space_b.free_record = find_free_record(state.partitions, 1);
        // Here a free count equal to kExpandThreshold passes, while drive A needs more than it.
        // Failing at this point keeps A's pair in the plan.
        if (space_b.free < kExpandThreshold) {
            return fail(27, a_expanded ? "Not enough space to add anything!"
                                       : "Not enough space to add anything on Tivo B drive!");
        }
        auto pair = plan_pair(state, space_b.free, space_b.free_record, 1, number, message);
        if (!pair) {
            plan.pairs.clear();  // refused before anything is written
            return fail(25, "Could not add extra space on Tivo B drive!");
        }
        state.apply(*pair);
        plan.pairs.push_back(std::move(*pair));
        plan.init_drive_b = fresh_b;
    }
    return plan;
}

ExpansionPlan plan_force_expand(const VolumeContext& ctx) {
    ExpansionPlan plan;
    plan.kind = ExpansionKind::force_expand;
    auto fail = [&](int number, const char* message) {
        plan.error_number = number;
        plan.error_message = message;
        return plan;
    };
    // Force expansion is refused whenever devlist_mentions_drive_b returns 0 or less.
    if (devlist_mentions_drive_b(ctx) <= 0) {
        return fail(1, "You can force expand only on a single drive!");
    }
    const PlanState state = PlanState::from(ctx);
    const PartitionList& list = state.partitions;
    const DriveSpace space = drive_free_space(list, 0, get_drive_sectors(ctx.drive_a));
    const auto last_record = find_last_record(list, 0);
    std::uint64_t end = 0;
    // The growth ends where the free record starts, or, without one, at the end of A's last record
    // when the drive has an unmapped tail.
    if (space.free_record) {
        end = list.records[*space.free_record].entry.physical_start();
    } else if (!space.room || !last_record) {
        return fail(8, "Nothing to do!");
    } else {
        end = std::uint64_t{list.records[*last_record].entry.physical_start()} +
              list.records[*last_record].entry.data_count();
    }
    if (space.free < kExpandThreshold) {
        return fail(2, "Not enough room to force expand!");
    }
    std::uint64_t add = round_down(space.free, kSegmentRounding);
    // This check comes after the space check, so a drive lacking room reports error 2 before error
    // 3.
    if (list.count_a < kForceExpandRecords) {
        return fail(3, "You cannot force expand since you have room to grow!");
    }
    if (state.maps.empty() || state.maps.back().type != ztMedia) {
        return fail(4, "Mfs Zones are configured wrong. You cannot force expand!");
    }
    const PlanMap& last = state.maps.back();
    const auto seg_index = state.segment_holding(last.zone_last);
    if (!seg_index) {
        return fail(5, kPartitionsWrong);
    }
    const VolumeSegment64& seg = state.segments[*seg_index];
    // The segment must end exactly where the free space begins.
    if (seg.physical_start + seg.size != end) {
        return fail(5, kPartitionsWrong);
    }
    // Layouts the growth cannot handle soundly: the segment must end the volume (else it would
    // grow over the volume sectors of the segments after it), it must be drive A's last record,
    // and a free record must be the drive's last entry (the records after it would be lost).
    if (seg.drive != 0 || *seg_index + 1 != state.segments.size() || !last_record ||
        list.records[*last_record].number != seg.partition ||
        (space.free_record && list.records[*space.free_record].number != list.count_a) ||
        (space.free_record && *space.free_record != *last_record + 1)) {
        return fail(5, kPartitionsWrong);
    }

    // Keep the grown partition and the new zone inside 32-bit sizes and volume sectors.
    const std::uint64_t zone_first = last.zone_last + 1;
    const std::uint32_t old_size = list.records[*last_record].entry.data_count();
    // Two clamps follow: the grown partition must stay within 32 bits, and the zone's last sector,
    // zone_first + add - 1, must as well. Example: zone_first = kMax32 - 9999 allows 10,000
    // sectors, which rounds down to 9216. A zone_first already past kMax32 gives 0, which is
    // refused as no room.
    add = std::min(add, kMax32 - old_size);
    add = zone_first > kMax32 ? 0 : std::min(add, kMax32 - zone_first + 1);
    add = round_down(add, kSegmentRounding);
    const std::uint32_t chunk = media_min_chunk(add);
    const auto chunks = static_cast<std::uint32_t>(add / chunk);
    if (chunks == 0) {
        return fail(2, "Not enough room to force expand!");
    }
    const std::uint32_t t = zone_map_sectors(chunks, state.is64);
    // The new zone's map and its second copy need 2t sectors between the end of the last map and
    // that map's backup. The first comparison keeps the difference from wrapping.
    if (last.backup_map_start < last.map_start + last.map_size ||
        last.backup_map_start - last.map_start - last.map_size < 2ull * t) {
        return fail(6, "Not enough zone space in the zone to add another zone map!");
    }

    ForceExpandPlan force;
    force.grown_number = seg.partition;
    force.segment_index = *seg_index;
    force.free = space.free;
    // The new zone's maps go into that gap, the second one ending at the old backup map.
    force.zone = plan_media_zone(last.map_start + last.map_size, last.backup_map_start - t,
                                 zone_first, add, chunk, state.is64);
    force.new_size = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(old_size + force.zone.zone_size, kMax32));
    force.drops_free_record = space.free_record.has_value();
    // Removing the free record leaves one entry fewer on drive A.
    force.count_after = list.count_a - (force.drops_free_record ? 1 : 0);
    force.total_secs_after = state.total_secs + force.zone.zone_size;
    plan.force = force;
    return plan;
}

ExpansionPlan plan_expansion(const VolumeContext& ctx) {
    return choose_expansion(ctx) == ExpansionKind::force_expand ? plan_force_expand(ctx)
                                                                : plan_mfsadd(ctx);
}

// Replays the plan in the same order as planning: fresh drive-B map first, then pairs, then force
// growth. A refused plan returns the partitions unchanged.
PartitionList planned_partitions(const VolumeContext& ctx, const ExpansionPlan& plan) {
    PlanState state = PlanState::from(ctx);
    if (plan.refused()) {
        return state.partitions;
    }
    if (plan.init_drive_b) {
        state.replace_drive_b(fresh_drive_b_records(get_drive_sectors(ctx.drive_b)));
    }
    for (const PartitionPairPlan& pair : plan.pairs) {
        apply_pair_records(state.partitions, pair);
    }
    if (plan.force) {
        apply_force_records(state.partitions, *plan.force);
    }
    return state.partitions;
}

std::string describe_plan(const ExpansionPlan& plan) {
    std::ostringstream out;
    const char* drives[] = {"A", "B"};
    out << (plan.kind == ExpansionKind::force_expand ? "Force expansion" : "Mfsadd") << "\n";
    if (plan.refused()) {
        out << "Refused: Error Number: " << plan.error_number
            << ", Error Message: " << plan.error_message << "\n";
        return out.str();
    }
    if (plan.init_drive_b) {
        out << "Drive B gets a fresh bootpage and partition map\n";
    }
    for (const PartitionPairPlan& p : plan.pairs) {
        // p.drive is 0 or 1, which indexes drives. The media partition's printed size is its zone
        // size.
        out << "Drive " << drives[p.drive] << ": partition " << p.app_number << " \""
            << kAppPartitionName << "\" start " << p.start << " size " << kAppPartitionSectors
            << (p.reuses_free_record ? " (the free entry)" : "") << "\n";
        out << "Drive " << drives[p.drive] << ": partition " << p.media_number << " \""
            << kMediaPartitionName << "\" start " << std::uint64_t{p.start} + kAppPartitionSectors
            << " size " << p.zone.zone_size << "\n";
        out << "  zone: first " << p.zone.zone_first << " size " << p.zone.zone_size
            << " min(chunk) " << p.zone.min_chunk << " map at " << p.zone.map_start << " backup at "
            << p.zone.backup_map_start << "\n";
    }
    if (plan.force) {
        const ForceExpandPlan& f = *plan.force;
        out << "Drive A: partition " << f.grown_number << " grows to " << f.new_size
            << " sectors as \"" << kExpandedPartitionName << "\""
            << (f.drops_free_record ? ", the free entry is removed" : "") << "\n";
        out << "  zone: first " << f.zone.zone_first << " size " << f.zone.zone_size
            << " min(chunk) " << f.zone.min_chunk << " map at " << f.zone.map_start << " backup at "
            << f.zone.backup_map_start << "\n";
    }
    out << "Capacity gained: " << plan.capacity_gained() << " sectors\n";
    // A plan can carry pairs and an error together, as with error 27 keeping drive A's pair. When
    // refused() does not hold for it, the error is printed after the changes.
    if (plan.error_number != 0) {
        out << "Then fails: Error Number: " << plan.error_number
            << ", Error Message: " << plan.error_message << "\n";
    }
    return out.str();
}

}  // namespace drovik
