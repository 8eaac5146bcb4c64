// The MFS volume of the synthetic images: volume plan, zone maps with their
// bitmaps, inodes placed by the fsid hash, the directory tree, stream data,
// the super header and the transaction log.
#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>

#include "support/image_builder_internal.h"

namespace drovik::testimg::detail {

namespace {

// Which pair of partitions holds a zone's maps; place_pair lays out only the zones of the home it
// is given.
enum class Home { kApp1, kPair2, kDriveB };

// fsids of the older software versions: kOlderSoftwareFsid, +1, ...
constexpr std::uint32_t kOlderSoftwareFsid = 200;

// One zone's layout and allocation state. zone_first is a volume sector, but for zones inside the
// first media region it stays relative to that region until make_plan adds the application
// region's size. used has one flag per chunk and becomes the free bitmaps in build_map; cursor
// only grows, so allocation is strictly sequential.
struct ZonePlan {
    std::uint32_t type = 0;
    Home home = Home::kApp1;
    std::uint64_t zone_first = 0;
    std::uint64_t chunks = 0;
    std::uint32_t chunk = 0;
    std::uint32_t map_size = 0;
    std::uint64_t map_start = 0;
    std::uint64_t backup = 0;
    std::vector<bool> used;
    std::uint64_t cursor = 0;  // next chunk to allocate
    // Size in sectors: 48 chunks of 2048 sectors give 98304.
    std::uint64_t zone_size() const { return chunks * chunk; }
};

// Everything make_plan decides before any byte is written; the int fields are zone indexes and
// stay -1 when the recipe has no such zone.
struct Plan {
    VolumeSizes sizes;
    std::vector<SegmentFact> segments;  // physical starts filled later
    std::vector<ZonePlan> zones;        // chain order
    std::uint64_t log_start = 0;
    std::uint32_t log_size = 0;
    std::uint64_t super_copy = 0;
    std::uint32_t n = 0;   // inode count
    std::uint32_t h0 = 0;  // slots in the first inode zone
    std::uint64_t f = 0;   // first sector of the second inode zone, 0 if none
    int app1 = -1, media1 = -1, media2 = -1, bmedia = -1, inode0 = -1, inode1 = -1;
};

// Smallest n with 2^n >= chunks, and 0 for zero or one chunk: 5 chunks give 3, 8 give 3, 9 give 4.
std::uint32_t order_of(std::uint64_t chunks) {
    if (chunks <= 1)
        return 0;
    std::uint32_t n = 1;
    while ((std::uint64_t{1} << n) < chunks)
        ++n;
    return n;
}

// Header of 76 or 112 bytes, 20 bytes per level, and for level k whole 32-bit words for 2^k + 62
// bits. Four chunks on a 32-bit volume need 76 + 60 + 4 + 8 + 8 = 156 bytes, one sector.
std::uint64_t zone_map_bytes(std::uint64_t chunks, bool is64) {
    std::uint32_t n = order_of(chunks);
    std::uint64_t bytes = (is64 ? 112u : 76u) + 20ull * (n + 1);
    for (std::uint32_t k = 0; k <= n; ++k)
        bytes += 4 * (((std::uint64_t{1} << k) + 62) / 32);
    return bytes;
}

ZonePlan make_zone(std::uint32_t type, Home home, std::uint64_t first, std::uint64_t chunks,
                   std::uint32_t chunk, bool is64) {
    if (chunks == 0)
        throw std::runtime_error("a zone needs at least one chunk");
    ZonePlan z;
    z.type = type;
    z.home = home;
    z.zone_first = first;
    z.chunks = chunks;
    z.chunk = chunk;
    z.map_size = static_cast<std::uint32_t>((zone_map_bytes(chunks, is64) + 511) / 512);
    z.used.assign(chunks, false);
    return z;
}

// An unset choice follows the volume width, so 64-bit volumes put the second inode zone at the end
// of the first media region by default.
bool inode_zone2_in_media(const ImageRecipe& recipe) {
    return recipe.second_inode_zone && recipe.inode_zone2_in_media.value_or(recipe.is64);
}

// Models whose name starts with the given prefix get "c" for drive B's device names, all others
// "b".
std::string drive_b_letter(const ImageRecipe& recipe) {
    return recipe.model.rfind("TCD648", 0) == 0 ? "c" : "b";
}

// Places the maps of one pair partition (pair 2 or drive B): primary maps
// from the partition's first sector, then the application zone, then the
// backups. Returns the sectors the partition needs.
std::uint64_t place_pair(Plan& plan, Home home, std::uint64_t first) {
    // Example: two one-sector maps and one 1024-sector application zone from first give maps at
    // first and first+1, the zone at first+2, backups at first+1026 and first+1027, and a return
    // of 1028.
    std::uint64_t pos = first;
    for (ZonePlan& z : plan.zones)
        if (z.home == home) {
            z.map_start = pos;
            pos += z.map_size;
        }
    for (ZonePlan& z : plan.zones)
        if (z.home == home && z.type == kZoneApplication) {
            z.zone_first = pos;
            pos += z.zone_size();
        }
    for (ZonePlan& z : plan.zones)
        if (z.home == home) {
            z.backup = pos;
            pos += z.map_size;
        }
    return pos - first;
}

// Plans the first application and media regions, then appends the optional pairs in volume-sector
// order, throwing std::runtime_error for any recipe it cannot lay out.
Plan make_plan(const ImageRecipe& recipe) {
    Plan plan;
    const bool is64 = recipe.is64;
    // Slots are found by masking with inode_count - 1, which needs a power of two.
    if (recipe.inode_count < 2 || (recipe.inode_count & (recipe.inode_count - 1)) != 0)
        throw std::runtime_error("inode count must be a power of two of at least 2");
    if (recipe.media_chunk == 0 || recipe.app_chunk == 0)
        throw std::runtime_error("chunk sizes must be positive");
    plan.n = recipe.inode_count;
    // A second inode zone takes half the slots: 16 inodes give 8 slots here and 8 there.
    plan.h0 = recipe.second_inode_zone ? plan.n / 2 : plan.n;
    const bool in_media = inode_zone2_in_media(recipe);

    // First media region, relative to its segment.
    const std::uint64_t extra_size = std::uint64_t{recipe.extra_zone_chunks} * recipe.media_chunk;
    // Each slot takes two sectors, so N/2 slots need N sectors at the end of the media region.
    const std::uint64_t inode_tail = in_media ? std::uint64_t{plan.n} : 0;  // 2 * N/2 sectors
    std::uint64_t media = recipe.media_sectors;
    const std::uint32_t chunk1 = recipe.big_zone_map ? 1 : recipe.media_chunk;
    // One-sector chunks and at least 2^24 of them give the first media zone a map of at least 25
    // bitmap levels.
    if (recipe.big_zone_map)
        media = std::max(
            media, round_up_1024((1ull << 24) + recipe.extra_zone_maps * extra_size + inode_tail));
    // Only whole 1024-sector units are used, e.g. 100000 sectors give 99328.
    const std::uint64_t r11 = round_down_1024(media);
    const std::uint64_t taken = inode_tail + recipe.extra_zone_maps * extra_size;
    if (r11 <= taken)
        throw std::runtime_error("media region too small");
    // With 99328 sectors, no tail or extras and 2048-sector chunks this is 48 chunks, leaving the
    // last 1024 sectors outside any zone.
    const std::uint64_t chunks1 = (r11 - taken) / chunk1;

    // Zones in chain order; first-volume-sector values of the media zones are
    // relative until the application region's size is known.
    auto add = [&](ZonePlan z) {
        // Zones are referred to by index because later push_back calls may move the vector's
        // elements.
        plan.zones.push_back(std::move(z));
        return static_cast<int>(plan.zones.size() - 1);
    };
    // Inode zone 1 starts at kFirstInodeSector with two sectors per slot; the application zone
    // follows the inode zones of this region directly.
    std::uint64_t pos = kFirstInodeSector;
    plan.inode0 = add(make_zone(kZoneInode, Home::kApp1, pos, plan.h0, 2, is64));
    pos += 2ull * plan.h0;
    if (recipe.second_inode_zone && !in_media) {
        plan.inode1 = add(make_zone(kZoneInode, Home::kApp1, pos, plan.n / 2, 2, is64));
        pos += plan.n;
    }
    plan.app1 = add(make_zone(kZoneApplication, Home::kApp1, pos,
                              recipe.app_zone_sectors / recipe.app_chunk, recipe.app_chunk, is64));
    pos += plan.zones[plan.app1].zone_size();
    plan.media1 = add(make_zone(kZoneMedia, Home::kApp1, 0, chunks1, chunk1, is64));
    std::vector<int> extras;
    std::uint64_t rel = r11 - taken;
    // Placed at the very end of the media region, N sectors before r11.
    if (in_media) {
        plan.inode1 =
            add(make_zone(kZoneInode, Home::kApp1, r11 - inode_tail, plan.n / 2, 2, is64));
    }
    // Extra zones follow the first media zone's area back to back, extra_size sectors each.
    for (std::uint32_t i = 0; i < recipe.extra_zone_maps; ++i) {
        extras.push_back(add(make_zone(kZoneMedia, Home::kApp1, rel, recipe.extra_zone_chunks,
                                       recipe.media_chunk, is64)));
        rel += extra_size;
    }

    // First application region: primary maps in sectors 1..1121 while they
    // fit, the rest after the application zone, then the log, the backups
    // and, in its last sector, the copy of the super header.
    std::uint64_t low = 1;
    std::vector<ZonePlan*> overflow;
    // Primary maps go from sector 1 upward, since sector 0 gets the super header, while each still
    // fits below kFirstInodeSector; a map that does not fit goes to overflow, yet a smaller one
    // later in chain order may still take the space left.
    for (ZonePlan& z : plan.zones) {
        if (low + z.map_size <= kFirstInodeSector) {
            z.map_start = low;
            low += z.map_size;
        } else {
            overflow.push_back(&z);
        }
    }
    // Overflow maps follow the application zone in chain order, then the log, if any.
    for (ZonePlan* z : overflow) {
        z->map_start = pos;
        pos += z->map_size;
    }
    // Only 32-bit volumes get a transaction log.
    if (!is64 && recipe.log_sectors > 0) {
        plan.log_start = pos;
        plan.log_size = recipe.log_sectors;
        pos += recipe.log_sectors;
    }
    std::uint64_t backups = 0;
    for (const ZonePlan& z : plan.zones)
        backups += z.map_size;
    // One extra sector for the super header copy: pos 3000 with 5 backup sectors needs 3006,
    // rounded up to 3072.
    const std::uint64_t needed = pos + backups + 1;
    std::uint64_t r10 = round_up_1024(needed);
    plan.sizes.app = r10;
    // A given size must still hold needed sectors after rounding down; the region then uses the
    // rounded size while sizes.app keeps the given value.
    if (recipe.app_sectors != 0) {
        if (round_down_1024(recipe.app_sectors) < needed)
            throw std::runtime_error("application region too small, needs " +
                                     std::to_string(needed));
        r10 = round_down_1024(recipe.app_sectors);
        plan.sizes.app = recipe.app_sectors;
    }
    // With r10 = 3072 and 5 backup sectors, the backups take 3066..3070 and the copy 3071.
    plan.super_copy = r10 - 1;
    std::uint64_t b = r10 - 1 - backups;
    for (ZonePlan& z : plan.zones) {
        z.backup = b;
        b += z.map_size;
    }
    plan.sizes.media = media;
    // Volume sectors run through the application region first, so every zone of the first media
    // region is shifted by r10.
    plan.zones[plan.media1].zone_first = r10;
    for (int e : extras)
        plan.zones[e].zone_first += r10;
    if (in_media)
        plan.zones[plan.inode1].zone_first += r10;
    plan.f = plan.inode1 >= 0 ? plan.zones[plan.inode1].zone_first : 0;

    std::uint64_t vol = r10 + r11;
    // Physical starts stay 0 here and are filled by build_volume from the drive layouts.
    plan.segments.push_back({0, 10, "/dev/hda10", 0, plan.sizes.app, r10, 0});
    plan.segments.push_back({0, 11, "/dev/hda11", 0, media, r11, r10});

    // Adds one pair: an application zone only when app2_zone_sectors holds at least one chunk
    // (drive B's pair uses the same field), a media zone of whole media chunks, the application
    // region sized by place_pair unless given, and the media region right after it.
    auto add_pair = [&](Home home, std::uint64_t app_given, std::uint64_t media_given, int drive,
                        int app_no, const std::string& prefix, std::uint64_t& app_out,
                        int& media_index) {
        const std::uint64_t rm = round_down_1024(media_given);
        if (recipe.app2_zone_sectors / recipe.app_chunk > 0)
            add(make_zone(kZoneApplication, home, 0, recipe.app2_zone_sectors / recipe.app_chunk,
                          recipe.app_chunk, is64));
        media_index =
            add(make_zone(kZoneMedia, home, 0, rm / recipe.media_chunk, recipe.media_chunk, is64));
        // place_pair starts at vol, so the pair's maps and application zone get absolute volume
        // sectors at once.
        std::uint64_t need = place_pair(plan, home, vol);
        std::uint64_t ra = round_up_1024(need);
        app_out = ra;
        if (app_given != 0) {
            if (round_down_1024(app_given) < need)
                throw std::runtime_error("pair application region too small");
            ra = round_down_1024(app_given);
            app_out = app_given;
        }
        plan.segments.push_back(
            {drive, app_no, prefix + std::to_string(app_no), 0, app_out, ra, vol});
        vol += ra;
        plan.zones[media_index].zone_first = vol;
        plan.segments.push_back(
            {drive, app_no + 1, prefix + std::to_string(app_no + 1), 0, media_given, rm, vol});
        vol += rm;
    };
    if (recipe.second_pair) {
        add_pair(Home::kPair2, recipe.app2_sectors, recipe.media2_sectors, 0, 12, "/dev/hda",
                 plan.sizes.app2, plan.media2);
        plan.sizes.media2 = recipe.media2_sectors;
    }
    if (recipe.married) {
        add_pair(Home::kDriveB, recipe.b_app_sectors, recipe.b_media_sectors, 1, 2,
                 "/dev/hd" + drive_b_letter(recipe), plan.sizes.b_app, plan.bmedia);
        plan.sizes.b_media = recipe.b_media_sectors;
    }
    // The volume's end must fit the 32-bit fields that sectors are stored in on such volumes.
    if (!is64 && vol > 0xFFFFFFFFull)
        throw std::runtime_error("a 32-bit volume cannot exceed 2^32 sectors");
    return plan;
}

// --- inodes -------------------------------------------------------------

struct InodeTable {
    std::uint32_t n = 0;
    // owner holds, for each slot, the index of its fact or -1 when free; facts, bytes_per_block,
    // blocks_used and zone_no are parallel vectors indexed alike.
    std::vector<int> owner;
    std::vector<InodeFact> facts;
    std::vector<std::uint32_t> bytes_per_block, blocks_used, zone_no;

    explicit InodeTable(std::uint32_t count) : n(count), owner(count, -1) {}

    // Puts fsid at its home slot or the next free one, probing upward with wrap-around and
    // flagging each occupant it steps past as chained; a forced slot skips probing and flags
    // nothing. Duplicate fsids, an unavailable forced slot and a full table throw. The returned
    // reference is valid only until the next add, since facts may reallocate.
    InodeFact& add(std::uint32_t fsid, std::uint8_t type, std::uint32_t refcount,
                   std::optional<std::uint32_t> forced) {
        for (const InodeFact& f : facts)
            if (f.fsid == fsid)
                throw std::runtime_error("fsid used twice: " + std::to_string(fsid));
        std::uint32_t home = fsid_home_slot(fsid, n);
        std::uint32_t slot = home;
        if (forced) {
            slot = *forced;
            if (slot >= n || owner[slot] >= 0)
                throw std::runtime_error("forced inode slot unavailable");
        } else {
            std::uint32_t tries = 0;
            // With 16 slots, fsid 1 at slot 9 and fsid 17 also hashing to 9, fsid 17 lands in slot
            // 10 and fsid 1 becomes chained.
            while (owner[slot] >= 0) {
                facts[static_cast<std::size_t>(owner[slot])].chained = true;
                slot = (slot + 1) & (n - 1);
                if (++tries == n)
                    throw std::runtime_error("inode table full");
            }
        }
        owner[slot] = static_cast<int>(facts.size());
        InodeFact f;
        f.fsid = fsid;
        f.slot = slot;
        f.hash_slot = home;
        f.type = type;
        f.refcount = refcount;
        facts.push_back(f);
        bytes_per_block.push_back(0);
        blocks_used.push_back(0);
        zone_no.push_back(0);
        return facts.back();
    }
};

// Directory data: a 4-byte total length, then per entry the fsid, entry length, type and name,
// zero-padded to a multiple of four with at least one zero after the name. "Config" gives 6 + 6 +
// 1 = 13, padded to 16; the 127 limit allows names of at most 117 bytes.
Bytes dir_data(const std::vector<std::tuple<std::string, std::uint32_t, std::uint8_t>>& entries) {
    Bytes d(4);
    for (const auto& [name, fsid, type] : entries) {
        std::size_t len = (6 + name.size() + 1 + 3) & ~std::size_t{3};
        if (len > 127)
            throw std::runtime_error("directory entry name too long: " + name);
        std::size_t at = d.size();
        d.resize(at + len);
        be32(d, at, fsid);
        d[at + 4] = static_cast<std::uint8_t>(len);
        d[at + 5] = type;
        std::copy(name.begin(), name.end(), d.begin() + static_cast<std::ptrdiff_t>(at + 6));
    }
    // Filled last, once all entries exist; the total includes the 4-byte length itself.
    be32(d, 0, static_cast<std::uint32_t>(d.size()));
    return d;
}

// --- zone maps ----------------------------------------------------------

struct Bitmaps {
    // marked[k] lists the indexes of free blocks of 2^k chunks.
    std::vector<std::vector<std::uint32_t>> marked;  // per level, the free block indexes
    std::uint64_t free_chunks = 0;
};

// Buddy bitmaps: a block is marked free when all its chunks exist and are
// free and its parent block is not wholly free. Within a run of free chunks
// those are the largest aligned blocks taken from left to right.
Bitmaps make_bitmaps(const ZonePlan& z) {
    const std::uint32_t n = order_of(z.chunks);
    Bitmaps b;
    b.marked.resize(n + 1);
    std::uint64_t j = 0;
    while (j < z.chunks) {
        if (z.used[j]) {
            ++j;
            continue;
        }
        std::uint64_t end = j;
        while (end < z.chunks && !z.used[end])
            ++end;
        b.free_chunks += end - j;
        // With 8 chunks and only chunk 0 used, the run 1..7 marks chunk 1 at level 0, block 1
        // (chunks 2-3) at level 1 and block 1 (chunks 4-7) at level 2, with 7 free chunks.
        while (j < end) {
            std::uint32_t level = 0;
            // A block doubles while it stays aligned to the doubled size and the doubled block
            // ends inside the run; level n is the cap.
            while (level < n && j % (std::uint64_t{2} << level) == 0 &&
                   j + (std::uint64_t{2} << level) <= end)
                ++level;
            b.marked[level].push_back(static_cast<std::uint32_t>(j >> level));
            j += std::uint64_t{1} << level;
        }
    }
    return b;
}

// Builds one map of map_size sectors: a header with this zone's and the next zone's positions, one
// pointer word per level, the level records, then the checksum. Pointers are computed from base,
// and fact receives the same figures.
Bytes build_map(const ImageRecipe& recipe, const ZonePlan& z, const ZonePlan* next, std::uint32_t base,
                ZoneFact& fact) {
    const bool is64 = recipe.is64;
    Bytes m(std::size_t{z.map_size} * 512);
    // Bytes the header and records do not use keep this fill.
    for (std::size_t i = 0; i < m.size(); i += 4)
        be32(m, i, 0xAAAAAAAA);
    Bitmaps bm = make_bitmaps(z);
    const std::uint32_t nb = static_cast<std::uint32_t>(bm.marked.size());
    const std::uint64_t free = bm.free_chunks * z.chunk;
    const std::uint64_t zone_last = z.zone_first + z.zone_size() - 1;
    const std::uint64_t next_start = next ? next->map_start : 0;
    // The last zone points to no next map; its backup field carries the recipe's chain end marker
    // instead.
    const std::uint64_t next_backup = next ? next->backup : recipe.chain_end_marker;
    const std::uint32_t next_size = next ? next->map_size : 0;
    const std::uint64_t next_zone = next ? next->zone_size() : 0;
    const std::uint32_t next_chunk = next ? next->chunk : 0;
    std::size_t header;
    // 32-bit layout: bytes 40..43 are left for the checksum, word 10, and sector counts are cut to
    // 32 bits.
    if (!is64) {
        be32(m, 0, static_cast<std::uint32_t>(z.map_start));
        be32(m, 4, static_cast<std::uint32_t>(z.backup));
        be32(m, 8, z.map_size);
        be32(m, 12, static_cast<std::uint32_t>(next_start));
        be32(m, 16, static_cast<std::uint32_t>(next_backup));
        be32(m, 20, next_size);
        be32(m, 24, static_cast<std::uint32_t>(next_zone));
        be32(m, 28, next_chunk);
        be32(m, 32, z.type);
        be32(m, 36, recipe.log_stamp);
        be32(m, 44, static_cast<std::uint32_t>(z.zone_first));
        be32(m, 48, static_cast<std::uint32_t>(zone_last));
        be32(m, 52, static_cast<std::uint32_t>(z.zone_size()));
        be32(m, 56, z.chunk);
        be32(m, 60, static_cast<std::uint32_t>(free));
        be32(m, 64, 0);
        be32(m, 68, nb);
        header = 72;
    } else {
        be64(m, 0, z.map_start);
        be64(m, 8, z.backup);
        be64(m, 16, next_start);
        be64(m, 24, next_backup);
        be64(m, 32, next_zone);
        be64(m, 40, z.zone_first);
        be64(m, 48, zone_last);
        be64(m, 56, z.zone_size());
        be64(m, 64, free);
        be32(m, 72, next_size);
        be32(m, 76, z.map_size);
        be32(m, 80, z.chunk);
        be32(m, 84, next_chunk);
        be32(m, 88, recipe.log_stamp);
        be32(m, 92, z.type);
        be32(m, 100, 0);
        be32(m, 104, nb);
        header = 108;
    }
    // Records start after the header and nb pointer words; record i covers blocks of 2^i chunks
    // and has 2^(nb-1-i) bits, so record 0 is the single-chunk level.
    std::size_t off = header + 4ull * nb;
    for (std::uint32_t i = 0; i < nb; ++i) {
        const std::uint32_t bits = std::uint32_t{1} << (nb - 1 - i);
        const std::uint32_t ints = (bits + 31) / 32;
        be32(m, header + 4ull * i, base + static_cast<std::uint32_t>(off));
        const auto& level = bm.marked[i];
        const std::uint32_t set = static_cast<std::uint32_t>(level.size());
        const std::uint32_t last = level.empty() ? 0 : level.back();
        // Only the words this record's bits use are cleared; the fill elsewhere stays.
        std::fill(m.begin() + static_cast<std::ptrdiff_t>(off + 16),
                  m.begin() + static_cast<std::ptrdiff_t>(off + 16 + 4ull * ints), std::uint8_t{0});
        // Bits count from each byte's top bit: index 9 sets 0x40 in byte 1.
        for (std::uint32_t j : level)
            m[off + 16 + j / 8] |= static_cast<std::uint8_t>(0x80u >> (j % 8));
        // Record header: bit count, marked count, last marked index (0 when none) and word count.
        be32(m, off, bits);
        be32(m, off + 4, set);
        be32(m, off + 8, last);
        be32(m, off + 12, ints);
        // Records are spaced by (bits + 57) / 32 words, e.g. 28 bytes for 64 bits, although only
        // ints words carry bits.
        off += 16 + 4ull * ((bits + 57) / 32);
    }
    if (off > m.size())
        throw std::runtime_error("zone map bitmaps overflow the map");
    // The checksum covers the whole map, so it is taken once every field and bit is in place.
    store_record_checksum(m.data(), m.size(), is64 ? 24 : 10);

    fact.type = z.type;
    fact.map_start = z.map_start;
    fact.backup_map_start = z.backup;
    fact.map_size = z.map_size;
    fact.num_bitmap = nb;
    fact.zone_first = z.zone_first;
    fact.zone_last = zone_last;
    fact.zone_size = z.zone_size();
    fact.min_chunk = z.chunk;
    fact.free = free;
    // Equals the first pointer word, the address of record 0.
    fact.first_bitmap_address = base + static_cast<std::uint32_t>(header + 4ull * nb);
    return m;
}

// --- writing ------------------------------------------------------------

struct Writer {
    const ImageLayout& layout;
    Sink& sink;
    // Maps a volume sector to a drive and physical sector through the segment containing it: with
    // a segment at volume sector 2048 and physical sector 1000, volume sector 2050 goes to 1002.
    // The write must end inside the segment's rounded size.
    void put(std::uint64_t vs, Bytes bytes) {
        for (const SegmentFact& s : layout.segments) {
            if (vs >= s.first_volume_sector && vs < s.first_volume_sector + s.rounded_sectors) {
                if (vs + bytes.size() / 512 > s.first_volume_sector + s.rounded_sectors)
                    throw std::runtime_error("a write crosses a segment end");
                sink.put(s.drive, s.physical_start + (vs - s.first_volume_sector),
                         std::move(bytes));
                return;
            }
        }
        throw std::runtime_error("volume sector outside the volume: " + std::to_string(vs));
    }
};

// Byte 0 holds the entry size minus 2, and bytes 8..23 share one layout for every kind. Kind 1
// ends with 8-byte pairs of run values: two runs give 96 bytes and a length of 94.
Bytes log_entry(const LogEntryRecipe& e) {
    Bytes b;
    if (e.kind == 0) {
        b.resize(44);
        be16(b, 0, 42);
        be32(b, 28, e.free ? 1 : 0);
        be32(b, 32, e.sector);
        be32(b, 36, e.count);
    } else if (e.kind == 1) {
        b.resize(80 + 8 * e.runs.size());
        be16(b, 0, static_cast<std::uint16_t>(78 + 8 * e.runs.size()));
        be32(b, 28, e.fsid);
        be32(b, 52, e.blocks);
        be32(b, 56, e.block_size);
        be32(b, 60, e.blocks_used);
        b[68] = e.inode_type;
        be32(b, 76, static_cast<std::uint32_t>(8 * e.runs.size()));
        for (std::size_t i = 0; i < e.runs.size(); ++i) {
            be32(b, 80 + 8 * i, e.runs[i].first);
            be32(b, 84 + 8 * i, e.runs[i].second);
        }
    } else {
        b.resize(24);
        be16(b, 0, 22);
    }
    be32(b, 8, 1);
    be32(b, 12, 0x100);
    be32(b, 16, e.fsid);
    be32(b, 20, e.kind);
    return b;
}

}  // namespace

// Runs the same planning as build_volume, so the sizes match what it will lay out.
VolumeSizes resolve_volume_sizes(const ImageRecipe& recipe) {
    return make_plan(recipe).sizes;
}

// The order matters: segments first so Writer can map sectors, then objects, their data and
// streams, which mark chunks used, then inode images, which mark inode chunks, and only then the
// zone maps that turn used into bitmaps, followed by the super header and the log.
void build_volume(const ImageRecipe& recipe, ImageLayout& layout, Sink& sink) {
    Plan plan = make_plan(recipe);
    const bool is64 = recipe.is64;
    layout.segments = plan.segments;
    for (SegmentFact& s : layout.segments) {
        const DriveLayout& d = s.drive == 0 ? layout.a : layout.b;
        // Each segment takes its partition's start from layout.a or layout.b, so those partitions
        // must be laid out before this call.
        s.physical_start = d.find(s.partition)->start;
    }
    for (std::size_t i = 0; i < layout.segments.size(); ++i) {
        // Names are joined by single spaces in segment order, e.g. "/dev/hda10 /dev/hda11";
        // total_secs sums the rounded sizes.
        layout.devlist += (i ? " " : "") + layout.segments[i].name;
        layout.total_secs += layout.segments[i].rounded_sectors;
    }
    layout.inode_count = plan.n;
    layout.second_inode_zone_first = plan.f;
    layout.super_copy_volume_sector = plan.super_copy;
    layout.log_start = plan.log_start;
    layout.log_size = plan.log_size;
    // Without a log the stamp recorded is 0.
    layout.log_stamp = plan.log_size ? recipe.log_stamp : 0;
    Writer out{layout, sink};

    // Objects and the directory tree.
    InodeTable table(plan.n);
    // Data is held back until all tree objects exist, then placed in this order.
    struct Pending {
        std::size_t index;
        Bytes data;
    };
    std::vector<Pending> with_data;
    auto add_dir =
        [&](std::uint32_t fsid, const std::string& path,
            const std::vector<std::tuple<std::string, std::uint32_t, std::uint8_t>>& entries) {
            InodeFact& f = table.add(fsid, kTyDir, 1, std::nullopt);
            f.path = path;
            with_data.push_back({table.facts.size() - 1, dir_data(entries)});
        };
    auto add_object = [&](std::uint32_t fsid, std::uint8_t type, std::uint32_t refcount,
                          const std::string& path, Bytes data, std::optional<std::uint32_t> slot) {
        InodeFact& f = table.add(fsid, type, refcount, slot);
        f.path = path;
        with_data.push_back({table.facts.size() - 1, std::move(data)});
    };
    auto text = [](const std::string& s) { return Bytes(s.begin(), s.end()); };

    // Fixed fsids: 1 root, 2 Config, 3 Resource, 4 SwSystem, 5 ModelInformation, 6 LoopSet, 7
    // DiskConfigurations. The order of adds decides which object keeps its home slot when two
    // collide.
    std::vector<std::tuple<std::string, std::uint32_t, std::uint8_t>> root, config, resource;
    if (recipe.with_model || recipe.with_disk_config)
        root.emplace_back("Config", 2, kTyDir);
    if (recipe.with_loop_set)
        root.emplace_back("Resource", 3, kTyDir);
    if (recipe.with_software)
        root.emplace_back("SwSystem", 4, kTyDir);
    if (recipe.with_disk_config)
        config.emplace_back("DiskConfigurations", 7, kTyDir);
    if (recipe.with_model)
        config.emplace_back("ModelInformation", 5, kTyDir);
    if (recipe.with_loop_set)
        resource.emplace_back("LoopSet", 6, kTyDir);
    add_dir(1, "/", root);
    if (!config.empty())
        add_dir(2, "/Config", config);
    if (!resource.empty())
        add_dir(3, "/Resource", resource);
    if (recipe.with_software) {
        // ACTIVE and the named software entry both refer to fsid 20.
        std::vector<std::tuple<std::string, std::uint32_t, std::uint8_t>> sw = {
            {"ACTIVE", 20, kTyDb}, {recipe.software, 20, kTyDb}};
        for (std::size_t i = 0; i < recipe.older_software.size(); ++i)
            sw.emplace_back(recipe.older_software[i],
                            kOlderSoftwareFsid + static_cast<std::uint32_t>(i), kTyDb);
        add_dir(4, "/SwSystem", sw);
        add_object(20, kTyDb, 1, "/SwSystem/ACTIVE", text(recipe.software), std::nullopt);
        for (std::size_t i = 0; i < recipe.older_software.size(); ++i)
            add_object(kOlderSoftwareFsid + static_cast<std::uint32_t>(i), kTyDb, 1,
                       "/SwSystem/" + recipe.older_software[i], text(recipe.older_software[i]),
                       std::nullopt);
    }
    if (recipe.with_model) {
        add_dir(5, "/Config/ModelInformation",
                {{"Active", 30, kTyDb}, {recipe.model + recipe.model_suffix, 30, kTyDb}});
        add_object(30, kTyDb, 1, "/Config/ModelInformation/Active", text(recipe.model), std::nullopt);
    }
    if (recipe.with_loop_set) {
        std::vector<std::tuple<std::string, std::uint32_t, std::uint8_t>> ls;
        // loop_set above 8 adds Base as fsid 8; loop_set 0 leaves the directory empty; loop_set 8
        // gives Current fsid 8 and no Base.
        if (recipe.loop_set > 8)
            ls.emplace_back("Base", 8, kTyDb);
        if (recipe.loop_set != 0)
            ls.emplace_back("Current", recipe.loop_set, kTyDb);
        add_dir(6, "/Resource/LoopSet", ls);
        if (recipe.loop_set > 8)
            add_object(8, kTyDb, 1, "/Resource/LoopSet/Base", text("base"), std::nullopt);
        if (recipe.loop_set != 0)
            add_object(recipe.loop_set, kTyDb, 1, "/Resource/LoopSet/Current", text("current"),
                       std::nullopt);
    }
    if (recipe.with_disk_config) {
        add_dir(7, "/Config/DiskConfigurations", {{"Active", 40, kTyDb}});
        add_object(40, kTyDb, recipe.supersize_on ? 0 : 3, "/Config/DiskConfigurations/Active",
                   text("disk"), std::nullopt);
    }
    // Recipe objects come after the tree, so they probe past tree objects on collision; a forced
    // slot already taken throws.
    for (const ObjectRecipe& o : recipe.objects)
        add_object(o.fsid, o.type, o.refcount, "", o.data, o.slot);

    // Inline data, or runs in the first application zone.
    ZonePlan& app = plan.zones[static_cast<std::size_t>(plan.app1)];
    for (Pending& p : with_data) {
        InodeFact& f = table.facts[p.index];
        f.size = static_cast<std::uint32_t>(p.data.size());
        f.data = p.data;
        // Shorter than 452 bytes fits in the inode after its 60-byte header and gets no run.
        if (p.data.size() < 452)
            continue;
        // 1000 bytes make 2 sectors; with 4-sector application chunks that is 1 chunk, a 4-sector
        // run, and data zero-padded to 1024 bytes.
        const std::uint64_t sectors = (p.data.size() + 511) / 512;
        const std::uint64_t chunks = (sectors + app.chunk - 1) / app.chunk;
        if (app.cursor + chunks > app.chunks)
            throw std::runtime_error("application zone full");
        const std::uint64_t start = app.zone_first + app.cursor * app.chunk;
        for (std::uint64_t c = 0; c < chunks; ++c)
            app.used[app.cursor + c] = true;
        app.cursor += chunks;
        f.runs.push_back({start, static_cast<std::uint32_t>(chunks * app.chunk)});
        table.zone_no[p.index] = static_cast<std::uint32_t>(plan.app1);
        Bytes padded = p.data;
        padded.resize(sectors * 512);
        out.put(start, std::move(padded));
    }

    // Streams: system streams, then recordings.
    std::vector<StreamRecipe> streams = recipe.system_streams;
    // Defaults apply only when no recordings are listed; the second goes to drive B if married,
    // else to the second pair if present, else to the first media zone.
    if (recipe.recordings.empty() && recipe.default_recordings) {
        streams.push_back(make_stream(recipe.loop_set + 100, 2));
        MediaPlace second = recipe.married
                                ? MediaPlace::kDriveB
                                : (recipe.second_pair ? MediaPlace::kSecond : MediaPlace::kFirst);
        streams.push_back(make_stream(recipe.loop_set + 101, 1, 1, second));
    }
    streams.insert(streams.end(), recipe.recordings.begin(), recipe.recordings.end());
    for (const StreamRecipe& s : streams) {
        int zi = s.place == MediaPlace::kFirst    ? plan.media1
                 : s.place == MediaPlace::kSecond ? plan.media2
                                                  : plan.bmedia;
        // An index of -1 means the volume has no such zone.
        if (zi < 0)
            throw std::runtime_error("stream placed in a media zone this volume lacks");
        if (s.runs == 0 || s.runs > s.chunks)
            throw std::runtime_error("stream runs must be 1..chunks");
        // f stays valid through this loop, since no other add happens before it ends.
        InodeFact& f = table.add(s.fsid, kTyStream, s.refcount, s.slot);
        const std::size_t idx = table.facts.size() - 1;
        std::uint64_t index = 0;
        for (std::uint32_t r = 0; r < s.runs; ++r) {
            // Only the last of several runs may move to last_run_place.
            if (r + 1 == s.runs && s.runs > 1 && s.last_run_place) {
                const int last = *s.last_run_place == MediaPlace::kFirst    ? plan.media1
                                 : *s.last_run_place == MediaPlace::kSecond ? plan.media2
                                                                            : plan.bmedia;
                if (last < 0)
                    throw std::runtime_error("stream placed in a media zone this volume lacks");
                zi = last;
            }
            ZonePlan& z = plan.zones[static_cast<std::size_t>(zi)];
            // Chunks split as evenly as possible with earlier runs taking the remainder: 7 chunks
            // in 3 runs give 3, 2, 2.
            const std::uint64_t part = s.chunks / s.runs + (r < s.chunks % s.runs ? 1 : 0);
            if (z.cursor + part > z.chunks)
                throw std::runtime_error("media zone full");
            const std::uint64_t start = z.zone_first + z.cursor * z.chunk;
            for (std::uint64_t c = 0; c < part; ++c)
                z.used[z.cursor + c] = true;
            // The skipped chunk keeps consecutive runs apart, so the bitmaps show a free gap
            // between them.
            z.cursor += part + 1;  // leave one free chunk between runs
            const std::uint64_t count = part * z.chunk;
            f.runs.push_back({start, static_cast<std::uint32_t>(count)});
            // index counts the stream's sectors so far; only sectors below stream_content_cap get
            // pattern content, and the rest of the run is not written.
            const std::uint64_t written =
                index >= recipe.stream_content_cap
                    ? 0
                    : std::min<std::uint64_t>(count, recipe.stream_content_cap - index);
            if (written > 0) {
                Bytes data;
                data.reserve(written * 512);
                for (std::uint64_t i = 0; i < written; ++i) {
                    Bytes sec = stream_sector_pattern(s.fsid, index + i);
                    data.insert(data.end(), sec.begin(), sec.end());
                }
                out.put(start, std::move(data));
            }
            index += count;
        }
        // After the loop zi is the last run's zone, so a moved last run decides the block size and
        // zone number recorded.
        const ZonePlan& z = plan.zones[static_cast<std::size_t>(zi)];
        // For streams size holds the chunk count.
        f.size = s.chunks;
        table.bytes_per_block[idx] = z.chunk * 512;
        table.blocks_used[idx] = s.blocks_used.value_or(s.chunks);
        table.zone_no[idx] = static_cast<std::uint32_t>(zi);
    }

    // Inode images, both sectors of each slot.
    auto slot_sector = [&](std::uint32_t slot) {
        // Slots below h0 are in the first inode zone, the others in the second from f: with h0 =
        // 8, slot 10 is at f + 4.
        return slot < plan.h0 ? kFirstInodeSector + 2ull * slot : plan.f + 2ull * (slot - plan.h0);
    };
    for (std::size_t i = 0; i < table.facts.size(); ++i) {
        InodeFact& f = table.facts[i];
        f.volume_sector = slot_sector(f.slot);
        Bytes img(512);
        be32(img, 0, f.fsid);
        be32(img, 4, f.refcount);
        be32(img, 8, 1);
        be32(img, 12, 3600 + f.fsid);
        be32(img, 16, f.slot);
        be32(img, 20, table.bytes_per_block[i]);
        be32(img, 24, f.size);
        be32(img, 28, table.bytes_per_block[i]);
        be32(img, 32, table.blocks_used[i]);
        be32(img, 36, 0x5F000000u + f.fsid);
        img[40] = f.type;
        // The zone index is stored in a single byte.
        img[41] = static_cast<std::uint8_t>(table.zone_no[i]);
        be32(img, 44, kInodeSignature);
        // Top bit set when a later inode had to probe past this one.
        be32(img, 52, f.chained ? 0x80000000u : 0);
        be32(img, 56, static_cast<std::uint32_t>(f.runs.size()));
        // Inline data is below 452 bytes, so from byte 60 it fits the sector; streams without runs
        // store nothing here.
        if (f.runs.empty()) {
            if (f.type != kTyStream)
                std::copy(f.data.begin(), f.data.end(), img.begin() + 60);
        } else {
            // Runs are 8 bytes (32-bit start, count) or 12 (64-bit start, count) from byte 60, so
            // at most 56 or 37 fit.
            const std::size_t step = is64 ? 12 : 8;
            if (60 + step * f.runs.size() > 512)
                throw std::runtime_error("too many data runs for one inode");
            for (std::size_t r = 0; r < f.runs.size(); ++r) {
                const std::size_t at = 60 + step * r;
                if (is64) {
                    be64(img, at, f.runs[r].start);
                    be32(img, at + 8, f.runs[r].count);
                } else {
                    be32(img, at, static_cast<std::uint32_t>(f.runs[r].start));
                    be32(img, at + 4, f.runs[r].count);
                }
            }
        }
        // Checksum in bytes 48..51, taken before duplicating so both copies carry it.
        store_record_checksum(img.data(), 512, 12);
        Bytes both = img;
        both.insert(both.end(), img.begin(), img.end());
        out.put(f.volume_sector, std::move(both));
        // The inode zone's chunk for this slot is in use.
        ZonePlan& iz =
            plan.zones[static_cast<std::size_t>(f.slot < plan.h0 ? plan.inode0 : plan.inode1)];
        // Inode zones have two-sector chunks, one per slot, so the slot's offset in its zone is
        // its chunk index.
        iz.used[f.slot < plan.h0 ? f.slot : f.slot - plan.h0] = true;
    }
    layout.inodes = table.facts;

    // Zone maps, primary and backup, chained in order.
    std::uint32_t base = 0x00400000;
    for (std::size_t i = 0; i < plan.zones.size(); ++i) {
        const ZonePlan& z = plan.zones[i];
        // next is the following zone in plan order, so the maps chain in the order zones were
        // added.
        const ZonePlan* next = i + 1 < plan.zones.size() ? &plan.zones[i + 1] : nullptr;
        ZoneFact fact;
        Bytes m = build_map(recipe, z, next, base, fact);
        // Each map moves base on by its byte size plus 520, so pointer values of different maps do
        // not overlap.
        base += 512 * z.map_size + 520;
        // Primary and backup get identical bytes.
        out.put(z.map_start, m);
        out.put(z.backup, std::move(m));
        layout.zones.push_back(fact);
        if (z.type == kZoneInode)
            layout.inode_sectors += static_cast<std::uint32_t>(fact.zone_size);
        if (z.type == kZoneMedia) {
            layout.media_sectors += fact.zone_size;
            layout.media_free += fact.free;
        }
    }

    // Super header and its copy.
    const ZonePlan& first = plan.zones.front();
    Bytes sh(512);
    be32(sh, 0, recipe.state);
    be32(sh, 4, is64 ? kMagic64 : kMagic32);
    // The 32-bit header has a 128-byte device list field from byte 36 and a checksum in bytes
    // 8..11 over its first 232 bytes; the 64-bit one allows 132 bytes and covers 280.
    if (!is64) {
        put_text(sh, 36, layout.devlist, 128);
        be32(sh, 164, static_cast<std::uint32_t>(layout.total_secs));
        be32(sh, 172, static_cast<std::uint32_t>(plan.log_start));
        be32(sh, 176, plan.log_size);
        be32(sh, 180, layout.log_stamp);
        be32(sh, 196, static_cast<std::uint32_t>(first.map_start));
        be32(sh, 200, static_cast<std::uint32_t>(first.backup));
        be32(sh, 204, first.map_size);
        store_record_checksum(sh.data(), 232, 2);
    } else {
        put_text(sh, 36, layout.devlist, 132);
        be64(sh, 168, layout.total_secs);
        be64(sh, 208, first.map_start);
        be64(sh, 216, first.backup);
        be64(sh, 224, first.map_size);
        store_record_checksum(sh.data(), 280, 2);
    }
    out.put(0, sh);
    // The copy is byte-identical and sits in the last sector of the first application region.
    out.put(plan.super_copy, std::move(sh));

    // Transaction log: valid sectors from the current stamp on.
    if (plan.log_size > 0 && recipe.log_entries_packed) {
        // Packed mode joins all entries into one stream cut into 496-byte slices, one per valid
        // sector after its 16-byte header, so an entry can span sectors.
        Bytes stream;
        std::vector<std::size_t> starts;
        for (const LogEntryRecipe& e : recipe.log_entries) {
            starts.push_back(stream.size());
            Bytes entry = log_entry(e);
            stream.insert(stream.end(), entry.begin(), entry.end());
        }
        if (stream.size() > std::size_t{496} * recipe.log_valid_sectors)
            throw std::runtime_error("packed log entries exceed the valid sectors");
        for (std::uint32_t i = 0; i < recipe.log_valid_sectors; ++i) {
            const std::uint32_t stamp = recipe.log_stamp + i;
            const std::size_t begin = std::size_t{496} * i;
            const std::size_t used =
                stream.size() > begin ? std::min<std::size_t>(496, stream.size() - begin) : 0;
            // Bytes 8..11 count the bytes at the sector's start that continue an earlier entry.
            // Two 300-byte entries give sector 0 with 496 used and 0 continued, and sector 1 with
            // 104 used and 104 continued, since no entry starts there.
            std::size_t continued = used;
            for (std::size_t at : starts)
                if (at >= begin) {
                    continued = std::min(at - begin, used);
                    break;
                }
            Bytes ls(512);
            be32(ls, 0, stamp);
            std::copy(stream.begin() + static_cast<std::ptrdiff_t>(begin),
                      stream.begin() + static_cast<std::ptrdiff_t>(begin + used),
                      ls.begin() + 16);
            be32(ls, 8, static_cast<std::uint32_t>(continued));
            be32(ls, 12, static_cast<std::uint32_t>(used));
            // Checksum in bytes 4..7 over the whole sector, after header and payload are in place.
            store_record_checksum(ls.data(), 512, 1);
            // Stamps wrap around the log: with log_size 8, stamp 10 goes to log_start + 2.
            out.put(plan.log_start + stamp % plan.log_size, std::move(ls));
        }
    } else if (plan.log_size > 0) {
        // Unpacked mode puts each entry whole in the sector of its stamp_offset; entries whose
        // offset is not below log_valid_sectors are never written, and sectors without entries get
        // a used count of 0.
        for (std::uint32_t i = 0; i < recipe.log_valid_sectors; ++i) {
            const std::uint32_t stamp = recipe.log_stamp + i;
            Bytes ls(512);
            be32(ls, 0, stamp);
            std::size_t used = 0;
            for (const LogEntryRecipe& e : recipe.log_entries) {
                if (e.stamp_offset != i)
                    continue;
                Bytes entry = log_entry(e);
                if (used + entry.size() > 496)
                    throw std::runtime_error("log entries exceed one sector");
                std::copy(entry.begin(), entry.end(),
                          ls.begin() + static_cast<std::ptrdiff_t>(16 + used));
                used += entry.size();
            }
            be32(ls, 8, 0);
            be32(ls, 12, static_cast<std::uint32_t>(used));
            store_record_checksum(ls.data(), 512, 1);
            out.put(plan.log_start + stamp % plan.log_size, std::move(ls));
        }
    }
}

}  // namespace drovik::testimg::detail
