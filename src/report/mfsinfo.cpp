/*
 * Builds the Mfsinfo report of an opened volume from a VolumeContext in two forms: a CR LF text
 * report, which mfsinfo_write_text saves to a file, and the pieces of the dialog. Both walk the
 * same sections in the same order (boot page, super header, zone maps, partition maps, capacity)
 * and choose the 32-bit or 64-bit header views by ctx.is_64bit. The helpers in the anonymous
 * namespace do the printf formatting, boot-page decoding, size scaling and partition-count
 * clamping for both forms, so the two agree on those values. Nothing here changes the context.
 */
#include "report/mfsinfo.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "mfs/volume.h"
#include "platform/drive_io.h"

namespace drovik {
namespace {

// Media sectors per hour of recording at each rate; mfsinfo_capacity divides by them, so 3747840
// media sectors give 2 SA hours and 1 DTV hour (3747840 / 2146596 truncates to 1).
constexpr std::uint64_t kSectorsPerSaHour = 1873920;
constexpr std::uint64_t kSectorsPerDtvHour = 2146596;

// Measures first with vsnprintf on a null buffer, then prints into a string of that length plus
// one for the terminator and trims the terminator off. The va_copy is needed because the first
// call consumes args, and reusing them would be undefined. A zero or negative count (empty output
// or a format error) yields an empty string.
__attribute__((format(printf, 1, 2))) std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(nullptr, 0, pattern, args);
    va_end(args);
    std::string out;
    if (needed > 0) {
        out.resize(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(out.data(), out.size(), pattern, again);
        out.resize(static_cast<std::size_t>(needed));
    }
    va_end(again);
    return out;
}

// 64-bit fields print through a signed conversion, as the report has always shown them.
std::int64_t s64(std::uint64_t v) {
    // A value at or above 2^63 comes out negative, so 0xFFFFFFFFFFFFFFFF prints as -1.
    return static_cast<std::int64_t>(v);
}
// The same for 32-bit fields printed with %d: 0xFFFFFFFF shows as -1.
std::int32_t s32(std::uint32_t v) {
    return static_cast<std::int32_t>(v);
}

// Boot-page values used by both report forms; the root partition numbers are not stored but
// printed as each boot number plus one.
struct BootFacts {
    std::string parameters;
    int active = 0;
    int backup = 0;
};

BootFacts boot_facts(const VolumeContext& ctx) {
    BootFacts b;
    // The boot parameters text starts at byte 4 of the boot page and is read by get_text with a
    // length of 128.
    b.parameters = get_text(&ctx.bootpage[4], 128);
    // The partition numbers are single bytes read as signed numbers.
    b.active = static_cast<std::int8_t>(ctx.bootpage[2]);
    // The backup number works the same way: a byte of 0xFF gives -1, and the printed backup root
    // partition is then 0.
    b.backup = static_cast<std::int8_t>(ctx.bootpage[3]);
    return b;
}

// The size of a partition as a value and a unit letter: bytes, K, M, G or T.
struct ScaledSize {
    double value = 0;
    char unit = ' ';
};

// Starts from bytes (sectors times 512) and divides by 1024 until the value is below 1024 or the
// unit is T, so larger sizes stay in T. For example, 2097152 sectors are 1073741824 bytes, which
// steps through K and M to 1.0 G, while a single sector stays at 512 with the blank unit.
ScaledSize scaled_size(std::uint32_t sectors) {
    static constexpr char kUnits[] = {' ', 'K', 'M', 'G', 'T'};
    ScaledSize s;
    s.value = static_cast<double>(sectors) * 512.0;
    std::size_t u = 0;
    while (s.value >= 1024.0 && u + 1 < sizeof(kUnits)) {
        s.value *= 1.0 / 1024.0;
        ++u;
    }
    s.unit = kUnits[u];
    return s;
}

std::string devlist_text(const VolumeContext& ctx) {
    // Both report forms print the device list from the super header that matches the volume's
    // width.
    return ctx.is_64bit != 0 ? ctx.super64.devlist() : ctx.super32.devlist();
}

std::size_t listed_partitions(const VolumeContext& ctx) {
    // The two counts are summed in size_t, and the total is clamped to the records actually held,
    // so the loops that index records never run past them.
    const auto n = static_cast<std::size_t>(ctx.partitions.count_a) +
                   static_cast<std::size_t>(ctx.partitions.count_b);
    return std::min(n, ctx.partitions.records.size());
}

}  // namespace

MfsinfoCapacity mfsinfo_capacity(const VolumeContext& ctx) {
    MfsinfoCapacity c;
    // Integer division truncates to whole hours before the cast to 32 bits.
    c.sa_hours = static_cast<std::int32_t>(ctx.media_sectors / kSectorsPerSaHour);
    c.dtv_hours = static_cast<std::int32_t>(ctx.media_sectors / kSectorsPerDtvHour);
    // A volume without media zones has nothing free to speak of.
    if (ctx.media_sectors != 0) {
        // For example, 500 free out of 2000 media sectors gives 25.0.
        c.free_percent =
            static_cast<double>(ctx.media_free) / static_cast<double>(ctx.media_sectors) * 100.0;
    }
    return c;
}

std::string mfsinfo_hours_line(const VolumeContext& ctx) {
    const MfsinfoCapacity cap = mfsinfo_capacity(ctx);
    return format("Total SA SD Hours: %d\tTotal DTV SD Hours: %d\t%3.0f %% Free", cap.sa_hours,
                  cap.dtv_hours, cap.free_percent);
}

// Appends the sections in a fixed order with CR LF endings, and uses the single-drive title when
// drive_b is negative. Zone maps are labelled Z0, Z1 and so on in the order of ctx.zone_maps.
std::string mfsinfo_text(const VolumeContext& ctx) {
    std::string out;
    if (ctx.drive_b < 0) {
        out += format("Mfsinfo (Drive %d)\r\n\r\n", ctx.drive_a);
    } else {
        out += format("Mfsinfo (Drive A: %d, Drive B: %d)\r\n\r\n", ctx.drive_a, ctx.drive_b);
    }

    const BootFacts boot = boot_facts(ctx);
    out += format(
        "Boot Page%s\r\n\tBoot Page: %s\r\n\tActive Boot Partition: %d  Active Root Partition: "
        "%d\r\n\tBackup Boot Partition: %d  Backup Root Partition: %d\r\n",
        ctx.byte_swapped != 0 ? " (Byte Swapped)" : "", boot.parameters.c_str(), boot.active,
        boot.active + 1, boot.backup, boot.backup + 1);

    const std::string devlist = devlist_text(ctx);
    // The 64-bit header prints its wide fields through s64 and PRId64; the 32-bit header prints
    // them unsigned with %u.
    if (ctx.is_64bit != 0) {
        const SuperHeader64& h = ctx.super64;
        out += format(
            "\r\nMFS Super Header\r\n\tstate=%x magic=%x\r\ndevlist=%s\r\nzonemap_ptr=%" PRId64
            " total_secs=%" PRId64 "\r\n",
            h.state(), h.magic(), devlist.c_str(), s64(h.zonemap_ptr()), s64(h.total_secs()));
    } else {
        const SuperHeader32& h = ctx.super32;
        out += format(
            "\r\nMFS Super Header\r\n\tstate=%x magic=%x\r\ndevlist=%s\r\nzonemap_ptr=%u "
            "total_secs=%u\r\n",
            h.state(), h.magic(), devlist.c_str(), h.zonemap_ptr(), h.total_secs());
    }

    out += "\r\nZone Maps\r\n";
    int z = 0;
    for (const ZoneMapRecord& rec : ctx.zone_maps) {
        if (ctx.is_64bit != 0) {
            const ZoneMapHeader64& h = rec.h64;
            out += format("Z%d:\ttype=%d\r\n\tmap_start=%" PRId64
                          " map_size=%u backup_map_start=%" PRId64 "\r\n",
                          z, s32(h.type()), s64(h.map_start()), h.map_size(),
                          s64(h.backup_map_start()));
            out +=
                format("\tnext_map_start=%" PRId64
                       " next_map_size=%u next_backup_map_start=%" PRId64 "\r\n",
                       s64(h.next_map_start()), h.next_map_size(), s64(h.next_backup_map_start()));
            out +=
                format("\tzone_first=%" PRId64 " zone_last=%" PRId64 " zone_size=%" PRId64
                       " min(chunk)=%u\r\n",
                       s64(h.zone_first()), s64(h.zone_last()), s64(h.zone_size()), h.min_chunk());
            out += format("\tfree=%" PRId64 " checksum=%x logstamp=%u num_bitmap=%d\r\n",
                          s64(h.free()), h.checksum(), h.logstamp(), s32(h.num_bitmap()));
        } else {
            const ZoneMapHeader32& h = rec.h32;
            out += format("Z%d:\ttype=%d\r\n\tmap_start=%u map_size=%u backup_map_start=%u\r\n", z,
                          s32(h.type()), h.map_start(), h.map_size(), h.backup_map_start());
            out += format("\tnext_map_start=%u next_map_size=%u next_backup_map_start=%u\r\n",
                          h.next_map_start(), h.next_map_size(), h.next_backup_map_start());
            out += format("\tzone_first=%u zone_last=%u zone_size=%u min(chunk)=%u\r\n",
                          h.zone_first(), h.zone_last(), h.zone_size(), h.min_chunk());
            out += format("\tfree=%u checksum=%x logstamp=%u num_bitmap=%d\r\n", h.free(),
                          h.checksum(), h.logstamp(), s32(h.num_bitmap()));
        }
        ++z;
    }

    out += "\r\nPartition Maps\r\n";
    // The column headings are formatted apart from the row format below, so changing a width in
    // one means changing it in the other to keep the columns aligned.
    out += format(" #:%22s %-28s %9s %-9s %s\r\n", "type", "name", "length", "base", "( size  )");
    // previous_drive starts at 0, so records on drive 0 get no heading. Each change of drive
    // number inserts a B-drive heading and restarts the numbering at 1, so drives 0, 0, 1, 1 print
    // as 1, 2, heading, 1, 2.
    int previous_drive = 0;
    int number = 1;
    for (std::size_t i = 0; i < listed_partitions(ctx); ++i) {
        const PartitionRecord& rec = ctx.partitions.records[i];
        if (rec.drive != previous_drive) {
            out += "\r\nTivo B drive \r\n";
            number = 1;
            previous_drive = rec.drive;
        }
        const ScaledSize size = scaled_size(rec.entry.data_count());
        // The size column scales the same data_count as the length column to one decimal place
        // followed by its unit letter; the blank unit prints as a space.
        out += format("%3d %21s %-28s%10u@%-10u(%6.1f%-c)\r\n", number, rec.entry.type().c_str(),
                      rec.entry.name().c_str(), rec.entry.data_count(), rec.entry.physical_start(),
                      size.value, size.unit);
        ++number;
    }

    // Reusing mfsinfo_hours_line keeps this line identical to the one callers get alone; the
    // report ends after the model with no line end.
    out += "\r\n" + mfsinfo_hours_line(ctx);
    out += format("\r\nSoftware: %s\tTivo Model: %s", ctx.software.c_str(), ctx.model.c_str());
    return out;
}

// The whole text is built before the file is created, so a null context leaves no file behind.
int mfsinfo_write_text(const VolumeContext* ctx, const std::string& path) {
    if (ctx == nullptr) {
        return -1;
    }
    const std::string text = mfsinfo_text(*ctx);
    DriveHandle file = create_file(path);
    if (!file.valid()) {
        return -1;
    }
    // A report that did not reach the file is a failure, not a success.
    const bool written = write_drive(
        file, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    // Flushes only after a full write, and closes in every case, so the handle is released even
    // when writing failed. Any of the three steps failing gives -1.
    const bool flushed = written && flush_drive(file);
    const bool closed = close_checked(file);
    return written && flushed && closed ? 1 : -1;
}

MfsinfoDialogContent mfsinfo_dialog_content(const VolumeContext& ctx, const std::string& model_a,
                                            const std::string& model_b) {
    MfsinfoDialogContent c;
    // A nonzero result only selects the longer B-drive label used in the partition rows.
    const int b_mention = devlist_mentions_drive_b(ctx);

    if (ctx.drive_b < 0) {
        c.title = format("Mfsinfo (Drive %d - %s)", ctx.drive_a, model_a.c_str());
    } else {
        c.title = format("Mfsinfo (Drive A: %d - %s, Drive B: %d - %s)", ctx.drive_a,
                         model_a.c_str(), ctx.drive_b, model_b.c_str());
    }
    c.bootpage_caption = ctx.byte_swapped != 0 ? "Bootpage (Byte Swapped)" : "Boot Page";

    const BootFacts boot = boot_facts(ctx);
    c.bootpage_text = format(
        "Boot Page: %s\nActive Boot Partition: %d  Active Root Partition: %d  Backup Boot "
        "Partition: %d  Backup Root Partition: %d  ",
        boot.parameters.c_str(), boot.active, boot.active + 1, boot.backup, boot.backup + 1);

    const std::string devlist = devlist_text(ctx);
    if (ctx.is_64bit != 0) {
        const SuperHeader64& h = ctx.super64;
        c.super_text = format(
            "state=%x   magic=%x\ndevlist=%s\nzonemap_ptr=%" PRId64 "   total_secs=%" PRId64 "\n",
            h.state(), h.magic(), devlist.c_str(), s64(h.zonemap_ptr()), s64(h.total_secs()));
    } else {
        const SuperHeader32& h = ctx.super32;
        c.super_text =
            format("state=%x   magic=%x\ndevlist=%s\nzonemap_ptr=%u   total_secs=%u\n", h.state(),
                   h.magic(), devlist.c_str(), h.zonemap_ptr(), h.total_secs());
    }

    // An opened volume always has its zone-map list, even when no map could be read.
    c.has_zone_maps = ctx.opened != 0 || !ctx.zone_maps.empty();
    // Returning here leaves zone_lines, partition_rows and misc_text empty.
    if (!c.has_zone_maps) {
        return c;
    }

    int z = 0;
    for (const ZoneMapRecord& rec : ctx.zone_maps) {
        if (ctx.is_64bit != 0) {
            const ZoneMapHeader64& h = rec.h64;
            // Each zone map adds four entries to zone_lines; the continuation lines are indented
            // with spaces.
            c.zone_lines.push_back(format(
                "Zone %d:  type=%u map_start=%" PRId64 "  map_size=%u backup_map_start=%" PRId64, z,
                h.type(), s64(h.map_start()), h.map_size(), s64(h.backup_map_start())));
            c.zone_lines.push_back(format("              next_map_start=%" PRId64
                                          "  next_map_size=%u  next_backup_map_start=%" PRId64,
                                          s64(h.next_map_start()), h.next_map_size(),
                                          s64(h.next_backup_map_start())));
            c.zone_lines.push_back(format("              zone_first=%" PRId64 "  zone_last=%" PRId64
                                          "  zone_size=%" PRId64 "  min(chunk)=%u",
                                          s64(h.zone_first()), s64(h.zone_last()),
                                          s64(h.zone_size()), h.min_chunk()));
            c.zone_lines.push_back(
                format("              free=%" PRId64 "  checksum=%x  logstamp=%u  num_bitmap=%u",
                       s64(h.free()), h.checksum(), h.logstamp(), h.num_bitmap()));
        } else {
            const ZoneMapHeader32& h = rec.h32;
            c.zone_lines.push_back(
                format("Zone %d:  type=%d map_start=%u  map_size=%u backup_map_start=%u", z,
                       s32(h.type()), h.map_start(), h.map_size(), h.backup_map_start()));
            c.zone_lines.push_back(format(
                "              next_map_start=%u  next_map_size=%u  next_backup_map_start=%u",
                h.next_map_start(), h.next_map_size(), h.next_backup_map_start()));
            c.zone_lines.push_back(
                format("              zone_first=%u  zone_last=%u  zone_size=%u  min(chunk)=%u",
                       h.zone_first(), h.zone_last(), h.zone_size(), h.min_chunk()));
            c.zone_lines.push_back(
                format("              free=%u  checksum=%x  logstamp=%u  num_bitmap=%d", h.free(),
                       h.checksum(), h.logstamp(), s32(h.num_bitmap())));
        }
        ++z;
    }

    const std::string b_label =
        b_mention != 0 ? "Tivo B Drive (A & B are not married)" : "Tivo B Drive";
    int previous_drive = 0;
    int number = 1;
    for (std::size_t i = 0; i < listed_partitions(ctx); ++i) {
        const PartitionRecord& rec = ctx.partitions.records[i];
        if (rec.drive != previous_drive) {
            // A change of drive adds three rows: a blank one, a marker row with the B-drive label
            // in the name column, and another blank one. The numbering then restarts at 1.
            c.partition_rows.push_back({});
            c.partition_rows.push_back({"*", "*******", b_label, "*******", "", ""});
            c.partition_rows.push_back({});
            number = 1;
            previous_drive = rec.drive;
        }
        const ScaledSize size = scaled_size(rec.entry.data_count());
        // Each cell holds a bare value; the size cell keeps the %6.1f padding but has none after
        // the unit letter.
        c.partition_rows.push_back({format("%d", number), rec.entry.type(), rec.entry.name(),
                                    format("%u", rec.entry.data_count()),
                                    format("%u", rec.entry.physical_start()),
                                    format("%6.1f%c", size.value, size.unit)});
        ++number;
    }

    const MfsinfoCapacity cap = mfsinfo_capacity(ctx);
    // Uses the same capacity values as the text report, with the software and model on the same
    // line.
    c.misc_text = format(
        "Total SA SD Hours: %d\tTotal DTV SD Hours: %d\t   %3.0f %% Free\tSoftware: %s\tTivo "
        "Model: %s",
        cap.sa_hours, cap.dtv_hours, cap.free_percent, ctx.software.c_str(), ctx.model.c_str());
    return c;
}

}  // namespace drovik
